// device-sim: a field device for the demo. Sends a reading to the driver at a
// fixed interval and prints every datagram it receives (commands, answers).
//
//   device-sim --driver 127.0.0.1:9100 [--listen 127.0.0.1:9101] [--id M1] [--interval-ms 1000]
//
// A reading is: the device's id (ASCII, 2 bytes), temperature in 0.1 °C
// (int16, big endian), humidity raw 0..4095 (uint16, big endian).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool ParseAddr(const std::string& hostPort, sockaddr_in* out) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  return inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string driver = "127.0.0.1:9100", listen = "127.0.0.1:9101", id = "M1";
  int interval = 1000;
  constexpr const char* kUsage =
      "usage: device-sim [--driver host:port] [--listen host:port] [--id XY] [--interval-ms N]\n"
      "  --driver       where to send readings (default 127.0.0.1:9100)\n"
      "  --listen       where to receive commands and polls (default 127.0.0.1:9101)\n"
      "  --id           the meter's two-letter custom id (default M1)\n"
      "  --interval-ms  time between readings (default 1000)\n";
  // Options come as name and value pairs, hence the step of two. Help is tested first because it
  // takes no value.
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--help" || k == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "device-sim: %s needs a value\n%s", k.c_str(), kUsage);
      return 2;
    }
    const std::string v = argv[i + 1];
    if (k == "--driver")
      driver = v;
    else if (k == "--listen")
      listen = v;
    else if (k == "--id")
      id = v;
    else if (k == "--interval-ms")
      interval = std::stoi(v);
    else {
      std::fprintf(stderr, "device-sim: unknown option %s\n%s", k.c_str(), kUsage);
      return 2;
    }
  }
  sockaddr_in to{}, local{};
  // The id must be exactly two bytes, since it fills the first two bytes of each reading.
  if (!ParseAddr(driver, &to) || !ParseAddr(listen, &local) || id.size() != 2) {
    std::fprintf(stderr, "device-sim: bad address or id\n");
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The same socket sends the readings, so they leave from the listen address and an answer to
  // their source arrives here.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("device-sim: bind");
    return 1;
  }
  std::printf("[device %s] sending to %s every %d ms, listening on %s\n", id.c_str(), driver.c_str(), interval,
              listen.c_str());
  std::fflush(stdout);
  // The first reading is due at once, not after one interval.
  auto next = std::chrono::steady_clock::now();
  for (int n = 0;; ++n) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      // Swings between 195 and 235, that is 19.5 to 23.5 °C: n = 0 gives 215 and n = 8 gives 235.
      const int16_t temp = static_cast<int16_t>(215 + std::lround(20 * std::sin(n / 5.0)));
      const uint16_t hum = static_cast<uint16_t>(2048 + (n * 37) % 400);
      uint8_t d[6] = {static_cast<uint8_t>(id[0]), static_cast<uint8_t>(id[1])};
      // A temperature of 215 goes out as the bytes 0 and 215. The cast keeps the bit pattern of a
      // negative value.
      const uint16_t t = htons(static_cast<uint16_t>(temp)), h = htons(hum);
      std::memcpy(d + 2, &t, 2);
      std::memcpy(d + 4, &h, 2);
      ::sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // Counting from the due time, not from now, keeps small delays from adding up.
      next += std::chrono::milliseconds(interval);
    }
    const int wait = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    // An overdue reading makes the wait negative, which poll would take as no time limit, so it
    // becomes 0.
    if (::poll(&p, 1, wait < 0 ? 0 : wait) > 0) {
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t r = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      std::string bytes;
      // Bytes are shown in decimal: "M1" prints as 77 49.
      for (ssize_t i = 0; i < r; ++i) bytes += (i ? " " : "") + std::to_string(buf[i]);
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      std::printf("[device %s] received %zd bytes from %s:%d: [%s]\n", id.c_str(), r, ip, ntohs(from.sin_port),
                  bytes.c_str());
      std::fflush(stdout);
    }
  }
}
