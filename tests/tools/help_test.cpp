// Every program of the project answers --help with its usage on standard
// output and status 0, without starting anything, and refuses an unknown
// option with status 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace {

TEST(HelpTest, EveryToolPrintsItsUsageAndExitsZero) {
  const struct {
    const char* binary;
    std::string usage;
  } tools[] = {
      {DM_EMULATOR_BINARY, "usage: dm-emulator [--listen host:port] [--config file] [--health STATUS]"},
      {DEVICE_SIM_BINARY, "usage: device-sim [--driver host:port]"},
      {KAFKA_MOCK_BINARY, "usage: kafka-mock [--brokers N] [--topic NAME:PARTITIONS]..."},
      {SCRIPT_RUNNER_BINARY, "udp-driver-script parse --config instance.json"},
  };
  for (const auto& t : tools) {
    for (const char* flag : {"--help", "-h"}) {
      const auto r = testsupport::Run({t.binary, flag}, {}, std::chrono::seconds(30));
      EXPECT_EQ(r.code, 0) << t.binary << " " << flag << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find(t.usage), std::string::npos) << t.binary << "\n" << r.out;
    }
    const auto bad = testsupport::Run({t.binary, "--no-such-option", "1"}, {}, std::chrono::seconds(30));
    EXPECT_EQ(bad.code, 2) << t.binary << "\n" << bad.out << bad.err;
  }
  // The emulator documents its flags and its commands.
  const auto dm = testsupport::Run({DM_EMULATOR_BINARY, "--help"}, {}, std::chrono::seconds(30));
  for (const char* part : {"--listen", "--config", "--health", "run <table> <device> <serialNo> <json>", "streams"}) {
    EXPECT_NE(dm.out.find(part), std::string::npos) << part;
  }
}

}  // namespace
