// The reply envelope every request of the driver manager is answered with,
// and the text of a value that has no JSON form.
//
// Thread-safety: functions without state.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace sdk {

// The error of a result or record holding NaN or an infinity, which JSON
// cannot carry.
inline constexpr const char* kNoJsonForm = "结果无法编码为 JSON: 含有 NaN 或无穷大的数";

// The reply envelope {"code":..,"error":"..","result":..}; `result` null
// writes null. A result with no JSON form gives code 400 and kNoJsonForm.
std::string GrpcResult(int code, const std::string& error, const nlohmann::json& result);

}  // namespace sdk
