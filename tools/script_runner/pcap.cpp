/*
 * Extracts UDP datagrams from a classic pcap file held in memory. ReadPcap settles the byte order
 * from the magic number, then walks the packet records; LinkPayload finds the IP packet in a
 * frame, Ipv4 or Ipv6 finds the UDP segment, and Udp checks it and copies the payload. A packet
 * ends as a datagram, as a note on why it was skipped, or in the otherPackets count. Damage to the
 * file's own structure fails the whole read, while a damaged packet does not.
 */
#include "script_runner/pcap.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <optional>

namespace scriptrunner {
namespace {

constexpr uint32_t kMagicMicro = 0xa1b2c3d4;
// Differs from the magic above in the unit of the packet times, which are not read here, so both
// are handled alike.
constexpr uint32_t kMagicNano = 0xa1b23c4d;
constexpr uint32_t kMagicBlockSection = 0x0a0d0d0a;

// Link-layer header types of the pcap file header.
constexpr uint32_t kLinkNull = 0;
constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kLinkRawOld = 12;
constexpr uint32_t kLinkLoop = 108;
constexpr uint32_t kLinkRaw = 101;
constexpr uint32_t kLinkLinuxCooked = 113;
constexpr uint32_t kLinkIpv4 = 228;
constexpr uint32_t kLinkIpv6 = 229;
constexpr uint32_t kLinkLinuxCooked2 = 276;

constexpr uint8_t kProtoUdp = 17;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Without swap the bytes are taken as little-endian whatever the host is: d4 c3 b2 a1 gives
// 0xa1b2c3d4.
uint32_t Read32(const uint8_t* p, bool swap) {
  const uint32_t le = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  const uint32_t be = uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
  return swap ? be : le;
}

enum class Net { kNone, kIpv4, kIpv6 };

Net FromEtherType(uint16_t type) {
  if (type == 0x0800) return Net::kIpv4;
  if (type == 0x86dd) return Net::kIpv6;
  return Net::kNone;
}

// Where the network packet starts in a link-layer frame, and its kind.
struct NetStart {
  Net net = Net::kNone;
  size_t offset = 0;
};

// Returns kNone for a frame too short for its link header or carrying another protocol, which
// ReadPcap counts in otherPackets.
NetStart LinkPayload(uint32_t link, std::span<const uint8_t> f) {
  switch (link) {
    case kLinkEthernet: {
      if (f.size() < 14) return {};
      size_t off = 12;
      uint16_t type = Be16(&f[off]);
      // The type sits at 12, after two 6-byte addresses, and a tag moves it by 4: with one tag it
      // is read at 16 and the packet starts at 18. The test against off + 6 covers the two bytes
      // read after the step.
      while ((type == 0x8100 || type == 0x88a8 || type == 0x9100) && f.size() >= off + 6) {
        off += 4;  // a VLAN tag
        type = Be16(&f[off]);
      }
      return {FromEtherType(type), off + 2};
    }
    case kLinkLinuxCooked:
      if (f.size() < 16) return {};
      return {FromEtherType(Be16(&f[14])), 16};
    case kLinkLinuxCooked2:
      if (f.size() < 20) return {};
      return {FromEtherType(Be16(&f[0])), 20};
    case kLinkNull:
    case kLinkLoop: {
      if (f.size() < 4) return {};
      // The address family, in the byte order of the capturing machine.
      const uint32_t le = uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24;
      const uint32_t be = uint32_t(f[3]) | uint32_t(f[2]) << 8 | uint32_t(f[1]) << 16 | uint32_t(f[0]) << 24;
      // Family numbers are small, so the wrong order gives a large value: 2 reads as 0x02000000.
      // The value below 256 is the right one.
      const uint32_t family = le < 256 ? le : be;
      if (family == 2) return {Net::kIpv4, 4};
      if (family == 10 || family == 24 || family == 28 || family == 30) return {Net::kIpv6, 4};
      return {};
    }
    case kLinkRaw:
    case kLinkRawOld:
      if (f.empty()) return {};
      return {(f[0] >> 4) == 4 ? Net::kIpv4 : (f[0] >> 4) == 6 ? Net::kIpv6 : Net::kNone, 0};
    case kLinkIpv4:
      return {Net::kIpv4, 0};
    case kLinkIpv6:
      return {Net::kIpv6, 0};
    default:
      return {};
  }
}

// Has to list the same types as LinkPayload: one missing here makes ReadPcap refuse the file, one
// missing there turns its packets into otherPackets.
bool KnownLink(uint32_t link) {
  switch (link) {
    case kLinkNull:
    case kLinkEthernet:
    case kLinkRawOld:
    case kLinkLoop:
    case kLinkRaw:
    case kLinkLinuxCooked:
    case kLinkIpv4:
    case kLinkIpv6:
    case kLinkLinuxCooked2:
      return true;
    default:
      return false;
  }
}

std::string IpText(int family, const uint8_t* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, addr, buf, sizeof buf) == nullptr) return "?";
  return buf;
}

// One packet: a datagram, nothing (not UDP), or a note why a UDP packet was skipped.
struct PacketOutcome {
  std::optional<CapturedDatagram> datagram;
  std::string note;
};

// Takes d with packet number and addresses already set and adds ports and payload. seg starts at
// the UDP header; truncated says that the packet was longer than what was captured.
PacketOutcome Udp(CapturedDatagram d, std::span<const uint8_t> seg, bool truncated) {
  PacketOutcome out;
  if (seg.size() < 8) {
    out.note = fmt::format("packet {}: UDP header cut short", d.packet);
    return out;
  }
  d.srcPort = Be16(&seg[0]);
  d.dstPort = Be16(&seg[2]);
  const size_t len = Be16(&seg[4]);
  // The length includes the 8-byte header, so 8 is a valid datagram with an empty payload.
  if (len < 8) {
    out.note = fmt::format("packet {}: UDP length {} is too small", d.packet, len);
    return out;
  }
  if (len > seg.size() || truncated) {
    out.note = fmt::format("packet {}: datagram {}:{} -> {}:{} was captured only in part", d.packet, d.srcIp, d.srcPort,
                           d.dstIp, d.dstPort);
    return out;
  }
  d.payload.assign(seg.begin() + 8, seg.begin() + static_cast<std::ptrdiff_t>(len));
  out.datagram = std::move(d);
  return out;
}

PacketOutcome Ipv4(size_t packet, std::span<const uint8_t> p, bool truncated) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return {};
  const size_t ihl = size_t(p[0] & 0x0f) * 4;
  const size_t total = Be16(&p[2]);
  if (ihl < 20 || p.size() < ihl || p[9] != kProtoUdp) return {};
  CapturedDatagram d;
  d.packet = packet;
  d.srcIp = IpText(AF_INET, &p[12]);
  d.dstIp = IpText(AF_INET, &p[16]);
  const uint16_t frag = Be16(&p[6]);
  // 0x2000 says that more fragments follow and 0x1fff is the offset, so the first fragment is
  // caught by one and the last by the other.
  if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) {
    return {std::nullopt, fmt::format("packet {}: fragment of a datagram {} -> {} (fragments are not joined)", packet,
                                      d.srcIp, d.dstIp)};
  }
  // The total length cuts off link padding: a 33-byte packet in a 46-byte Ethernet payload ends at
  // 33. A total below the header length cannot be used, so all captured bytes are taken.
  size_t end = total >= ihl && total <= p.size() ? total : p.size();
  if (total > p.size()) truncated = true;
  return Udp(std::move(d), p.subspan(ihl, end - ihl), truncated);
}

PacketOutcome Ipv6(size_t packet, std::span<const uint8_t> p, bool truncated) {
  if (p.size() < 40 || (p[0] >> 4) != 6) return {};
  CapturedDatagram d;
  d.packet = packet;
  d.srcIp = IpText(AF_INET6, &p[8]);
  d.dstIp = IpText(AF_INET6, &p[24]);
  const size_t payloadLen = Be16(&p[4]);
  // Unlike the IPv4 total, this length leaves out the 40-byte fixed header.
  if (40 + payloadLen > p.size()) truncated = true;
  uint8_t next = p[6];
  size_t off = 40;
  // Extension headers before the transport header.
  for (int guard = 0; guard < 16; ++guard) {
    if (next == kProtoUdp) {
      const size_t end = std::min(p.size(), 40 + payloadLen);
      if (off > end) return {};
      return Udp(std::move(d), p.subspan(off, end - off), truncated);
    }
    if (next == 44) {
      return {std::nullopt, fmt::format("packet {}: fragment of a datagram {} -> {} (fragments are not joined)", packet,
                                        d.srcIp, d.dstIp)};
    }
    // Hop-by-hop options, routing and destination options share one layout: the next type, then
    // the length in 8-byte units without the first.
    if (next != 0 && next != 43 && next != 60) return {};
    if (p.size() < off + 8) return {};
    next = p[off];
    // A length byte of 0 means 8 bytes, 1 means 16. The next type has to be read before off moves.
    off += (size_t(p[off + 1]) + 1) * 8;
  }
  return {};
}

}  // namespace

core::Result<Capture> ReadPcap(std::span<const uint8_t> file) {
  if (file.size() < 24) return core::Error("not a capture file: shorter than its 24-byte header");
  const uint32_t magicLe = Read32(file.data(), false);
  bool swap = false;
  if (magicLe == kMagicMicro || magicLe == kMagicNano) {
    swap = false;
  } else if (Read32(file.data(), true) == kMagicMicro || Read32(file.data(), true) == kMagicNano) {
    swap = true;
  } else if (magicLe == kMagicBlockSection) {
    return core::Error(
        "capture files in the newer block format are not read: save the capture in the classic pcap format");
  } else {
    return core::Errorf("not a capture file: unknown magic number {:#010x}", magicLe);
  }
  const uint32_t link = Read32(file.data() + 20, swap) & 0x0fffffff;
  if (!KnownLink(link)) {
    return core::Errorf("capture of link type {} is not read (Ethernet, Linux cooked, loopback and raw IP are)", link);
  }
  Capture out;
  size_t pos = 24;
  // packet counts every record from 1, skipped ones too, so notes and labels match positions in
  // the file.
  for (size_t packet = 1; pos < file.size(); ++packet) {
    if (file.size() - pos < 16) return core::Errorf("capture file ends inside the header of packet {}", packet);
    const uint32_t incl = Read32(file.data() + pos + 8, swap);
    const uint32_t orig = Read32(file.data() + pos + 12, swap);
    pos += 16;
    // Compared with the bytes left rather than added to pos, so a huge incl cannot wrap the sum.
    if (incl > file.size() - pos) return core::Errorf("capture file ends inside packet {}", packet);
    const std::span<const uint8_t> frame = file.subspan(pos, incl);
    pos += incl;
    const NetStart ns = LinkPayload(link, frame);
    if (ns.net == Net::kNone || ns.offset > frame.size()) {
      ++out.otherPackets;
      continue;
    }
    const bool truncated = orig > incl;
    const std::span<const uint8_t> ip = frame.subspan(ns.offset);
    PacketOutcome r = ns.net == Net::kIpv4 ? Ipv4(packet, ip, truncated) : Ipv6(packet, ip, truncated);
    if (r.datagram) {
      out.datagrams.push_back(std::move(*r.datagram));
    } else if (!r.note.empty()) {
      out.notes.push_back(std::move(r.note));
    } else {
      ++out.otherPackets;
    }
  }
  return out;
}

}  // namespace scriptrunner
