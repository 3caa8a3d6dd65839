// JSON text in the platform's conventions: strings with <, > and & escaped
// as \u003c, \u003e, \u0026; floats in their shortest round-trip form,
// without ".0" when integral, positional from 1e-6 up to below 1e21 and in
// exponent form outside (1e-7, 1e+21).
//
// Thread-safety: stateless.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace json {

void AppendString(std::string& out, std::string_view s);
// `v` must be finite.
void AppendFloat64(std::string& out, double v);
// A 32-bit float in its own shortest form (0.1f gives 0.1).
void AppendFloat32(std::string& out, float v);

// The shortest round-trip digits laid out positionally, never with an
// exponent: 1e21 gives "1000000000000000000000", 2^60 "1152921504606847000".
// `v` must be finite.
void AppendShortestFixed(std::string& out, double v);
void AppendShortestFixed32(std::string& out, float v);

// Any decoded JSON value in these conventions (object members sorted by key).
// Fails (false) only for a float that is not finite.
bool AppendValue(std::string& out, const nlohmann::json& v);

}  // namespace json
