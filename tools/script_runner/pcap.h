// Reading UDP datagrams out of a capture file in the classic pcap format
// (microsecond or nanosecond timestamps, either byte order). Link layers:
// Ethernet (with VLAN tags), Linux cooked (v1 and v2), BSD loopback and raw
// IPv4/IPv6. Packets that are not UDP are skipped; fragmented or truncated
// UDP packets are skipped with a note, since their payload is incomplete.
//
// Thread-safety: pure functions over the bytes given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"

namespace scriptrunner {

struct CapturedDatagram {
  size_t packet = 0;  // 1-based number of the packet in the file
  std::string srcIp;  // text form; IPv6 without brackets
  uint16_t srcPort = 0;
  std::string dstIp;
  uint16_t dstPort = 0;
  std::vector<uint8_t> payload;
};

struct Capture {
  std::vector<CapturedDatagram> datagrams;
  size_t otherPackets = 0;         // not UDP over IP
  std::vector<std::string> notes;  // incomplete UDP packets that were skipped
};

// The UDP datagrams of a whole capture file. Fails on a file that is not a
// classic pcap file or whose records run past its end.
core::Result<Capture> ReadPcap(std::span<const uint8_t> file);

}  // namespace scriptrunner
