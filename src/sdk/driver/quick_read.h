// The two reads behind DecodeStartRequest. The quick one goes over the text
// with a vectorised parser that builds no tree and answers only for a text
// that is well-formed JSON whose members the SDK acts on have the kinds it
// wants; the full one builds the tables' tree and names what is wrong. A
// text the quick read answers for gets the same answer from the full read.
//
// Thread-safety: free functions without state.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/status.h"
#include "sdk/driver/decode.h"

namespace sdk {

// The configuration's info, or nullopt when the quick read cannot vouch for
// it: the text is not JSON, a member has the wrong kind, or it is nested
// deeper than this reader follows. `readable` as for DecodeStartRequest.
std::optional<StartRequestInfo> QuickReadStartRequest(std::string_view config, size_t readable = 0);

// Reads any text: the info, or the error that names the fault. `driver_read`
// as for DecodeStartRequest.
core::Result<StartRequestInfo> FullReadStartRequest(std::string_view config, StartReader* driver_read = nullptr);

}  // namespace sdk
