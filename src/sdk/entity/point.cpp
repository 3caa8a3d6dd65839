/*
 * Writes a WritePoint as one JSON object in a fixed member order. Encode appends to a local
 * string, so a field that cannot be written yields an error and no partial body. Field types go
 * through AppendTextMap, whose std::map already iterates in key order, while the fields are a
 * plain vector and need sorting first.
 */
#include "sdk/entity/point.h"

#include <algorithm>
#include <cmath>

#include "json/encode.h"

namespace entity {
namespace {

void AppendTextMap(std::string& out, const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) {
    out += "null";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : *m) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, k);
    out.push_back(':');
    json::AppendString(out, v);
  }
  out.push_back('}');
}

std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

core::Result<std::string> Encode(const WritePoint& p) {
  std::string out;
  out.reserve(96 + p.Fields.size() * 32);
  out += "{\"id\":";
  json::AppendString(out, p.ID);
  out += ",\"cid\":";
  json::AppendString(out, p.CID);
  out += ",\"source\":";
  json::AppendString(out, p.Source);
  out += ",\"fields\":{";
  std::vector<const std::pair<std::string, FieldValue>*> order;
  order.reserve(p.Fields.size());
  for (const auto& f : p.Fields) order.push_back(&f);
  // Stability keeps equal keys in stored order, so the last of a run is the latest: a=1, b=2, a=3
  // sorts to a=1, a=3, b=2 and writes a as 3. Sorting pointers leaves p untouched.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  bool first = true;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;  // a later one wins
    const auto& [k, v] = *order[i];
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, k);
    out.push_back(':');
    if (const double* d = std::get_if<double>(&v)) {
      // Checked after the duplicate skip, so a NaN replaced by a later value of the same key does
      // not fail the point.
      if (!std::isfinite(*d)) return core::Errorf("{} has no JSON number form", NonFiniteText(*d));
      json::AppendFloat64(out, *d);
    } else {
      json::AppendString(out, std::get<std::string>(v));
    }
  }
  out += "},\"time\":";
  out += std::to_string(p.UnixTime);
  out += ",\"fieldTypes\":";
  AppendTextMap(out, p.FieldTypes);
  out.push_back('}');
  return out;
}

}  // namespace entity
