// The quick read behind DecodeStartRequest (decode.h): it goes over the text
// with a vectorised parser that builds no tree and answers only for a text
// that is well-formed JSON whose members the SDK acts on have the kinds it
// wants; every other text is left to the full read, which builds the tables'
// tree and names what is wrong. A text the quick read answers for gets the
// same answer from the full read.
//
// Thread-safety: free functions without state.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "sdk/driver/start_info.h"

namespace sdk {

// The configuration's info, or nullopt when the quick read cannot vouch for
// it: the text is not JSON, a member has the wrong kind, or it is nested
// deeper than this reader follows. `readable` as for DecodeStartRequest.
std::optional<StartRequestInfo> QuickReadStartRequest(std::string_view config, size_t readable = 0);

}  // namespace sdk
