/*
 * Builds the reply envelope by appending to one string; a result that fails to encode discards it
 * and recurses once with null.
 */
#include "sdk/driver/envelope.h"

#include <fmt/format.h>

#include "json/encode.h"

namespace sdk {

std::string GrpcResult(int code, const std::string& error, const nlohmann::json& result) {
  std::string out = fmt::format("{{\"code\":{},\"error\":", code);
  json::AppendString(out, error);
  out += ",\"result\":";
  if (!json::AppendValue(out, result)) return GrpcResult(400, kNoJsonForm, nullptr);
  out.push_back('}');
  return out;
}

}  // namespace sdk
