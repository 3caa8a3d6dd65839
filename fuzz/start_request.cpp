// Fuzz target: the SDK's two reads of a start request's configuration. The
// quick read answers only for texts the full read accepts, and with the same
// answer, whether it reads the text in place or from a copy; what the SDK
// decodes is always the full read's answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "sdk/driver/decode.h"
#include "sdk/driver/quick_read.h"

namespace {

bool Same(const sdk::StartRequestInfo& a, const sdk::StartRequestInfo& b) {
  return a.debug == b.debug && a.groupId == b.groupId && a.tables == b.tables;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto full = sdk::FullReadStartRequest(text);

  const auto copied = sdk::QuickReadStartRequest(text);
  std::string roomy(text);
  roomy.reserve(size + 64);
  const auto in_place = sdk::QuickReadStartRequest(roomy, roomy.capacity());
  FUZZ_CHECK(copied.has_value() == in_place.has_value());
  if (copied) {
    FUZZ_CHECK(full.ok());
    FUZZ_CHECK(Same(*copied, *full));
    FUZZ_CHECK(Same(*in_place, *full));
  }

  const auto decoded = sdk::DecodeStartRequest(text);
  FUZZ_CHECK(decoded.ok() == full.ok());
  if (decoded.ok()) {
    FUZZ_CHECK(Same(*decoded, *full));
  } else {
    FUZZ_CHECK(decoded.status().message() == full.status().message());
  }
  return 0;
}
