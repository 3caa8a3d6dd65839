// Pure decoders of the request data the SDK reads itself: the parts of a
// start request's configuration it acts on before the driver runs, and the
// header map of a proxy request. No state, no logging: text in, value or
// error out. Member names match without regard to letter case; unknown
// members are ignored; a null member counts as absent.
//
// Thread-safety: free functions without state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/start_info.h"

namespace sdk {

// Fails with "JSON 格式错误: ..." for text that is not JSON and with
// "<where> 应为<kind>, 实际为<kind>" for a member of the wrong kind.
// `readable`: how many bytes from config.data() on may be read (the text's
// buffer, e.g. a string's capacity); with a little room after the text the
// read needs no copy of it. Less than the text's size counts as none.
// `driver_read`, when given, is handed the devices and the document (see
// StartReader) by the same parse of the text; the answer is the same.
core::Result<StartRequestInfo> DecodeStartRequest(std::string_view config, size_t readable = 0,
                                                  StartReader* driver_read = nullptr);

// The full read behind DecodeStartRequest: builds the tables' tree and names
// what is wrong; the quick read (quick_read.h) is tried first. `driver_read`
// as for DecodeStartRequest.
core::Result<StartRequestInfo> FullReadStartRequest(std::string_view config, StartReader* driver_read = nullptr);

// Header name -> values; empty text gives an empty map, a null value an
// empty list. Errors as above.
core::Result<HttpHeaders> DecodeProxyHeaders(std::string_view headers);

}  // namespace sdk
