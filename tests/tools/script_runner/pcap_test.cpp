/*
 * Builds capture files in memory and checks what ReadPcap takes out of them. The helpers nest from
 * the inside out: a payload goes into UdpSegment, that into Ipv4 or Ipv6Udp, that into a
 * link-layer frame, and the frames into PcapFile. The tests then compare addresses, payloads,
 * packet numbers, notes and error texts.
 */
#include "script_runner/pcap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scriptrunner {
namespace {

using Bytes = std::vector<uint8_t>;

// High byte first, as network headers need it: 0x0800 becomes 08 00. It must not be used for
// fields of the capture file itself, whose byte order varies.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Writes in the byte order of the capture file. For the first byte the shift is 24 when big-endian
// and 0 otherwise, so the value 1 becomes 00 00 00 01 or 01 00 00 00.
void Put32(Bytes& b, uint32_t v, bool bigEndian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = bigEndian ? 24 - 8 * i : 8 * i;
    b.push_back(static_cast<uint8_t>(v >> shift));
  }
}

Bytes UdpSegment(uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes u;
  Put16(u, sport);
  Put16(u, dport);
  // The UDP length includes its own 8-byte header, so the 6-byte reading gives 14.
  Put16(u, static_cast<uint16_t>(8 + payload.size()));
  // A checksum of zero; the tests expect such datagrams to be accepted.
  Put16(u, 0);
  u.insert(u.end(), payload.begin(), payload.end());
  return u;
}

// Builds a 20-byte header without options: 0x45 is version 4 and five 32-bit words. The total
// length covers header and body. The frag argument fills the flags and offset field, where 0x2000
// means that more fragments follow.
Bytes Ipv4(const uint8_t (&src)[4], const uint8_t (&dst)[4], uint8_t proto, const Bytes& body, uint16_t frag = 0) {
  Bytes p = {0x45, 0};
  Put16(p, static_cast<uint16_t>(20 + body.size()));
  Put16(p, 1);
  Put16(p, frag);
  p.push_back(64);
  p.push_back(proto);
  Put16(p, 0);
  p.insert(p.end(), src, src + 4);
  p.insert(p.end(), dst, dst + 4);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

Bytes Ipv6Udp(const Bytes& udp) {
  Bytes p = {0x60, 0, 0, 0};
  // Unlike the IPv4 total length, this one leaves out the 40-byte header and counts only what
  // follows it.
  Put16(p, static_cast<uint16_t>(udp.size()));
  p.push_back(17);
  p.push_back(64);
  for (int i = 0; i < 15; ++i) p.push_back(0);
  p.push_back(1);  // ::1
  for (int i = 0; i < 15; ++i) p.push_back(i == 0 ? 0xfe : i == 1 ? 0x80 : 0);
  p.push_back(2);  // fe80::2
  p.insert(p.end(), udp.begin(), udp.end());
  return p;
}

// The 12 filler bytes stand for both MAC addresses. A VLAN tag is four bytes, 0x8100 and the id 7,
// put before the real type, so the IP header begins at 18 instead of 14.
Bytes Ethernet(uint16_t type, const Bytes& ip, bool vlan = false) {
  Bytes f(12, 0xaa);
  if (vlan) {
    Put16(f, 0x8100);
    Put16(f, 7);
  }
  Put16(f, type);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

struct Frame {
  Bytes data;
  uint32_t extraOrig = 0;  // captured length shorter than on the wire by this much
};

// Writes the 24-byte file header, then a 16-byte header before each packet. The magic number tells
// a reader both the byte order and whether the fractions of a second are micro- or nanoseconds.
Bytes PcapFile(uint32_t link, const std::vector<Frame>& frames, bool bigEndian = false, bool nano = false) {
  Bytes f;
  Put32(f, nano ? 0xa1b23c4d : 0xa1b2c3d4, bigEndian);
  f.push_back(0);
  f.push_back(0);
  f.push_back(0);
  f.push_back(0);
  // Version 2.4 as two 16-bit numbers in file order. They are placed by hand because Put16 writes
  // only the big-endian form.
  f[4] = bigEndian ? 0 : 2;
  f[5] = bigEndian ? 2 : 0;
  f[6] = bigEndian ? 0 : 4;
  f[7] = bigEndian ? 4 : 0;
  Put32(f, 0, bigEndian);
  Put32(f, 0, bigEndian);
  Put32(f, 65535, bigEndian);
  Put32(f, link, bigEndian);
  for (const Frame& fr : frames) {
    Put32(f, 1700000000, bigEndian);
    Put32(f, 5, bigEndian);
    Put32(f, static_cast<uint32_t>(fr.data.size()), bigEndian);
    // The length on the wire; it exceeds the captured length above when a frame is marked as cut
    // by extraOrig.
    Put32(f, static_cast<uint32_t>(fr.data.size()) + fr.extraOrig, bigEndian);
    f.insert(f.end(), fr.data.begin(), fr.data.end());
  }
  return f;
}

constexpr uint8_t kDevice[4] = {192, 168, 2, 150};
constexpr uint8_t kDriver[4] = {192, 168, 2, 1};
const Bytes kReading = {0x4d, 0x31, 0x00, 0xd7, 0x08, 0x00};

TEST(ReadPcap, EthernetCaptureGivesTheUdpDatagramsInOrderAndSkipsOtherTraffic) {
  const Bytes tcp = Ipv4(kDevice, kDriver, 6, Bytes(20, 0));
  const Bytes file =
      PcapFile(1, {{Ethernet(0x0800, Ipv4(kDevice, kDriver, 17, UdpSegment(32567, 9100, kReading)))},
                   {Ethernet(0x0800, tcp)},
                   {Ethernet(0x0806, Bytes(28, 0))},  // ARP
                   {Ethernet(0x0800, Ipv4(kDriver, kDevice, 17, UdpSegment(9100, 32567, {0x15})), true)}});
  auto cap = ReadPcap(file);
  ASSERT_TRUE(cap.ok()) << cap.status().message();
  ASSERT_EQ(cap->datagrams.size(), 2u);
  const CapturedDatagram& d = cap->datagrams[0];
  EXPECT_EQ(d.packet, 1u);
  EXPECT_EQ(d.srcIp, "192.168.2.150");
  EXPECT_EQ(d.srcPort, 32567);
  EXPECT_EQ(d.dstIp, "192.168.2.1");
  EXPECT_EQ(d.dstPort, 9100);
  EXPECT_EQ(d.payload, kReading);
  // Packets are numbered from 1 across the whole file, so the skipped TCP and ARP packets, the two
  // in otherPackets, still take numbers 2 and 3.
  EXPECT_EQ(cap->datagrams[1].packet, 4u);  // behind a VLAN tag
  EXPECT_EQ(cap->datagrams[1].payload, Bytes{0x15});
  EXPECT_EQ(cap->otherPackets, 2u);
  EXPECT_TRUE(cap->notes.empty());
}

TEST(ReadPcap, EveryLinkLayerAndHeaderFormGivesTheSameDatagram) {
  const Bytes ip = Ipv4(kDevice, kDriver, 17, UdpSegment(32567, 9100, kReading));
  // The cooked header has 16 bytes with the protocol type in the last two; version 2 below has 20
  // bytes with the type in the first two, so its padding comes afterwards.
  Bytes cooked(14, 0);
  Put16(cooked, 0x0800);
  cooked.insert(cooked.end(), ip.begin(), ip.end());
  Bytes cooked2;
  Put16(cooked2, 0x0800);
  cooked2.resize(20, 0);
  cooked2.insert(cooked2.end(), ip.begin(), ip.end());
  Bytes loop = {2, 0, 0, 0};  // AF_INET, little endian
  loop.insert(loop.end(), ip.begin(), ip.end());
  // The loopback header holds the address family in the byte order of the capturing machine, so
  // both forms have to be recognised whatever the file's own order is.
  Bytes loopBe = {0, 0, 0, 2};
  loopBe.insert(loopBe.end(), ip.begin(), ip.end());
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"linux cooked", PcapFile(113, {{cooked}})},
      {"linux cooked v2", PcapFile(276, {{cooked2}})},
      {"loopback", PcapFile(0, {{loop}})},
      {"loopback from a big-endian machine", PcapFile(0, {{loopBe}})},
      {"raw ip", PcapFile(101, {{ip}})},
      {"ipv4 link", PcapFile(228, {{ip}})},
      {"big-endian file", PcapFile(1, {{Ethernet(0x0800, ip)}}, true)},
      {"nanosecond file", PcapFile(1, {{Ethernet(0x0800, ip)}}, false, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = ReadPcap(c.file);
    ASSERT_TRUE(cap.ok()) << cap.status().message();
    ASSERT_EQ(cap->datagrams.size(), 1u);
    EXPECT_EQ(cap->datagrams[0].srcIp, "192.168.2.150");
    EXPECT_EQ(cap->datagrams[0].dstPort, 9100);
    EXPECT_EQ(cap->datagrams[0].payload, kReading);
  }
}

TEST(ReadPcap, Ipv6Datagram) {
  auto cap = ReadPcap(PcapFile(1, {{Ethernet(0x86dd, Ipv6Udp(UdpSegment(5000, 9100, kReading)))}}));
  ASSERT_TRUE(cap.ok()) << cap.status().message();
  ASSERT_EQ(cap->datagrams.size(), 1u);
  EXPECT_EQ(cap->datagrams[0].srcIp, "::1");
  EXPECT_EQ(cap->datagrams[0].dstIp, "fe80::2");
  EXPECT_EQ(cap->datagrams[0].srcPort, 5000);
  EXPECT_EQ(cap->datagrams[0].payload, kReading);
}

// A partial payload must not reach a script as if it were a whole datagram. Both skipped packets
// leave a note with their number, and the complete one keeps number 3.
TEST(ReadPcap, IncompleteDatagramsAreSkippedWithANoteNeverHalfRead) {
  const Bytes whole = Ipv4(kDevice, kDriver, 17, UdpSegment(1, 2, kReading));
  const Bytes fragment = Ipv4(kDevice, kDriver, 17, UdpSegment(1, 2, kReading), 0x2000);  // more fragments
  Bytes cut = Ethernet(0x0800, whole);
  // Drops two payload bytes while the IP and UDP lengths still promise them; the 2 passed with
  // this frame below records the same loss in the packet header.
  cut.resize(cut.size() - 2);  // the capture kept less than was sent
  auto cap = ReadPcap(PcapFile(1, {{Ethernet(0x0800, fragment)}, {cut, 2}, {Ethernet(0x0800, whole)}}));
  ASSERT_TRUE(cap.ok()) << cap.status().message();
  ASSERT_EQ(cap->datagrams.size(), 1u);
  EXPECT_EQ(cap->datagrams[0].packet, 3u);
  ASSERT_EQ(cap->notes.size(), 2u);
  EXPECT_EQ(cap->notes[0], "packet 1: fragment of a datagram 192.168.2.150 -> 192.168.2.1 (fragments are not joined)");
  EXPECT_EQ(cap->notes[1], "packet 2: datagram 192.168.2.150:1 -> 192.168.2.1:2 was captured only in part");
}

TEST(ReadPcap, FilesThatAreNotReadableCapturesFail) {
  const Bytes good = PcapFile(1, {{Ethernet(0x0800, Ipv4(kDevice, kDriver, 17, UdpSegment(1, 2, kReading)))}});
  Bytes cutInPacket = good;
  cutInPacket.resize(good.size() - 3);
  Bytes cutInHeader = good;
  // The file header is complete, but only 10 of the 16 bytes of the first packet header remain.
  cutInHeader.resize(24 + 10);
  Bytes block = good;
  block[0] = 0x0a;
  block[1] = 0x0d;
  block[2] = 0x0d;
  block[3] = 0x0a;
  struct Case {
    const char* name;
    Bytes file;
    const char* error;
  };
  // The entries fail at successive stages: file size, magic number, link type, packet header,
  // packet data. The text entry has 30 bytes to get past the size check, and the letter a is 0x61.
  // The unknown link type is refused even though the file holds no packets.
  const Case cases[] = {
      {"short", Bytes(10, 0), "not a capture file: shorter than its 24-byte header"},
      {"text", Bytes(30, 'a'), "not a capture file: unknown magic number 0x61616161"},
      {"block format", block,
       "capture files in the newer block format are not read: save the capture in the classic pcap format"},
      {"ends inside a packet", cutInPacket, "capture file ends inside packet 1"},
      {"ends inside a record header", cutInHeader, "capture file ends inside the header of packet 1"},
      {"unknown link", PcapFile(147, {}),
       "capture of link type 147 is not read (Ethernet, Linux cooked, loopback and raw IP are)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = ReadPcap(c.file);
    ASSERT_FALSE(cap.ok());
    EXPECT_EQ(cap.status().message(), c.error);
  }
}

}  // namespace
}  // namespace scriptrunner
