/*
 * Reads, compares, hashes and writes tag records. DecodeTag goes through DecodeTagAt, which hands
 * nested objects down to DecodeTagValue, DecodeRange and DecodeCondition; the first error ends the
 * decoding. AppendTagMembers writes the same member names back. SameTag and HashTag both work on
 * the bits of a float, so tags that compare equal hash equal. A new field of Tag has to go into
 * decoding, writing and SameTag, while HashTag may leave it out.
 */
#include "sdk/entity/tag.h"

#include <cmath>
#include <cstring>
#include <functional>

#include "json/decode.h"
#include "json/encode.h"

namespace entity {
namespace {

// Field paths for errors. Decoding runs first without them (`w` null: no
// path text is built for each field of each tag of a large configuration);
// only a tag that fails is decoded again with them, giving the same error
// with its path.
std::string At(const std::string* w, const char* field) { return w == nullptr ? std::string() : *w + field; }

// Relies on DecodeTagAt having checked that j is an object.
core::Status DecodeTagValue(const nlohmann::json& j, const std::string* w, TagValue* out) {
  RETURN_IF_ERROR(json::ReadFloat(j, "minValue", At(w, ".minValue"), &out->MinValue));
  RETURN_IF_ERROR(json::ReadFloat(j, "maxValue", At(w, ".maxValue"), &out->MaxValue));
  RETURN_IF_ERROR(json::ReadFloat(j, "minRaw", At(w, ".minRaw"), &out->MinRaw));
  RETURN_IF_ERROR(json::ReadFloat(j, "maxRaw", At(w, ".maxRaw"), &out->MaxRaw));
  return core::Status::Ok();
}

core::Status DecodeCondition(const nlohmann::json& j, const std::string* w, RangeCondition* c) {
  // DecodeRange checks only that the list is an array, so each element's type is checked here.
  if (!j.is_object()) return json::TypeError(j, At(w, ""), "an object");
  RETURN_IF_ERROR(json::ReadText(j, "mode", At(w, ".mode"), &c->Mode));
  RETURN_IF_ERROR(json::ReadText(j, "condition", At(w, ".condition"), &c->Condition));
  RETURN_IF_ERROR(json::ReadFloat(j, "minValue", At(w, ".minValue"), &c->MinValue));
  RETURN_IF_ERROR(json::ReadFloat(j, "maxValue", At(w, ".maxValue"), &c->MaxValue));
  RETURN_IF_ERROR(json::ReadFloat(j, "value", At(w, ".value"), &c->Value));
  RETURN_IF_ERROR(json::ReadBool(j, "defaultCondition", At(w, ".defaultCondition"), &c->DefaultCondition));
  RETURN_IF_ERROR(json::ReadText(j, "invalidType", At(w, ".invalidType"), &c->InvalidType));
  return core::Status::Ok();
}

core::Status DecodeRange(const nlohmann::json& j, const std::string* w, Range* r) {
  RETURN_IF_ERROR(json::ReadText(j, "method", At(w, ".method"), &r->Method));
  RETURN_IF_ERROR(json::ReadFloat(j, "minValue", At(w, ".minValue"), &r->MinValue));
  RETURN_IF_ERROR(json::ReadFloat(j, "maxValue", At(w, ".maxValue"), &r->MaxValue));
  if (const nlohmann::json* c = json::Member(j, "conditions"); c != nullptr) {
    // Null and an empty array stay apart: null gives nullopt, [] gives a present but empty list,
    // and AppendTagMembers writes each back in its own form.
    if (c->is_null()) {
      r->Conditions.reset();
    } else if (!c->is_array()) {
      return json::TypeError(*c, At(w, ".conditions"), "an array");
    } else {
      // Filled aside and moved in at the end, so a bad element leaves r->Conditions as it was.
      std::vector<RangeCondition> list(c->size());
      const std::string cw = At(w, ".conditions");
      for (size_t i = 0; i < c->size(); ++i) {
        // In the first pass cw is an empty string; passing its address would make At build path
        // texts again, so the null is passed on instead. With "Tag" as the start, an error in a
        // mode reads "Tag.range.conditions.mode", without the element's index.
        RETURN_IF_ERROR(DecodeCondition((*c)[i], w == nullptr ? nullptr : &cw, &list[i]));
      }
      r->Conditions = std::move(list);
    }
  }
  RETURN_IF_ERROR(json::ReadText(j, "active", At(w, ".active"), &r->Active));
  RETURN_IF_ERROR(json::ReadFloat(j, "fixedValue", At(w, ".fixedValue"), &r->FixedValue));
  RETURN_IF_ERROR(json::ReadText(j, "invalidAction", At(w, ".invalidAction"), &r->InvalidAction));
  return core::Status::Ok();
}

core::Status DecodeTagAt(const nlohmann::json& j, const std::string* w, Tag* t) {
  if (!j.is_object()) return json::TypeError(j, At(w, ""), "an object");
  RETURN_IF_ERROR(json::ReadText(j, "id", At(w, ".id"), &t->ID));
  RETURN_IF_ERROR(json::ReadText(j, "name", At(w, ".name"), &t->Name));
  if (const nlohmann::json* v = json::Member(j, "tagValue"); v != nullptr) {
    if (v->is_null()) {
      t->TagValue.reset();
    } else if (!v->is_object()) {
      return json::TypeError(*v, At(w, ".tagValue"), "an object");
    } else {
      // Starts from an empty record, so bounds missing from the object end up absent rather than
      // keeping those of an earlier value.
      TagValue tv;
      const std::string vw = At(w, ".tagValue");
      RETURN_IF_ERROR(DecodeTagValue(*v, w == nullptr ? nullptr : &vw, &tv));
      t->TagValue = tv;
    }
  }
  RETURN_IF_ERROR(json::ReadInt32(j, "fixed", At(w, ".fixed"), &t->Fixed));
  RETURN_IF_ERROR(json::ReadFloat(j, "mod", At(w, ".mod"), &t->Mod));
  if (const nlohmann::json* r = json::Member(j, "range"); r != nullptr) {
    if (r->is_null()) {
      t->Range.reset();
    } else if (!r->is_object()) {
      return json::TypeError(*r, At(w, ".range"), "an object");
    } else {
      Range range;
      const std::string rw = At(w, ".range");
      RETURN_IF_ERROR(DecodeRange(*r, w == nullptr ? nullptr : &rw, &range));
      t->Range = std::move(range);
    }
  }
  return core::Status::Ok();
}

// Returns false, with nothing appended, for NaN and infinities; an absent value is fine and
// becomes null.
bool AppendOptFloat(std::string& out, const std::optional<double>& v) {
  if (!v) {
    out += "null";
    return true;
  }
  if (!std::isfinite(*v)) return false;
  json::AppendFloat64(out, *v);
  return true;
}

// The caller passes first = true for the opening member of each object, which leaves out the
// comma. The key is copied without escaping, so it must be plain text such as the literals used
// here.
void Key(std::string& out, const char* k, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += k;
  out += "\":";
}

// Copies the bytes with memcpy because reading a double through an integer pointer would be
// undefined behaviour.
uint64_t Bits(double d) {
  uint64_t b = 0;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Comparing bits tells 0 from -0 and lets a NaN equal a NaN of the same bits, which == on doubles
// would not do. Once presence agrees, !a means both are absent.
bool Same(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || Bits(*a) == Bits(*b));
}

bool Same(const RangeCondition& a, const RangeCondition& b) {
  return a.Mode == b.Mode && a.Condition == b.Condition && Same(a.MinValue, b.MinValue) &&
         Same(a.MaxValue, b.MaxValue) && Same(a.Value, b.Value) && a.DefaultCondition == b.DefaultCondition &&
         a.InvalidType == b.InvalidType;
}

bool Same(const Range& a, const Range& b) {
  if (a.Method != b.Method || !Same(a.MinValue, b.MinValue) || !Same(a.MaxValue, b.MaxValue) || a.Active != b.Active ||
      !Same(a.FixedValue, b.FixedValue) || a.InvalidAction != b.InvalidAction ||
      a.Conditions.has_value() != b.Conditions.has_value()) {
    return false;
  }
  // Presence was compared above, so here both lists are missing.
  if (!a.Conditions) return true;
  if (a.Conditions->size() != b.Conditions->size()) return false;
  // Order counts: the same conditions in another order make a different range.
  for (size_t i = 0; i < a.Conditions->size(); ++i) {
    if (!Same((*a.Conditions)[i], (*b.Conditions)[i])) return false;
  }
  return true;
}

// Each step depends on the hash so far, so swapping two values, such as MinValue and MaxValue,
// normally changes the result.
void Mix(size_t* h, size_t v) { *h ^= v + 0x9e3779b97f4a7c15ULL + (*h << 6) + (*h >> 2); }

// Absent gets a constant of its own, so that it normally hashes apart from a present 0.
void Mix(size_t* h, const std::optional<double>& v) { Mix(h, v ? std::hash<uint64_t>{}(Bits(*v)) : 0x51ed27u); }

}  // namespace

bool SameTag(const Tag& a, const Tag& b) {
  if (a.ID != b.ID || a.Name != b.Name || a.Fixed != b.Fixed || !Same(a.Mod, b.Mod) ||
      a.TagValue.has_value() != b.TagValue.has_value() || a.Range.has_value() != b.Range.has_value()) {
    return false;
  }
  if (a.TagValue &&
      !(Same(a.TagValue->MinValue, b.TagValue->MinValue) && Same(a.TagValue->MaxValue, b.TagValue->MaxValue) &&
        Same(a.TagValue->MinRaw, b.TagValue->MinRaw) && Same(a.TagValue->MaxRaw, b.TagValue->MaxRaw))) {
    return false;
  }
  return !a.Range || Same(*a.Range, *b.Range);
}

// Covers only part of the record: the range's method, fixed value, invalid action and the contents
// of its conditions are left out, the list adding just its length. Tags differing only there share
// a hash and are told apart by SameTag. Nothing may be mixed in that SameTag ignores, or equal
// tags could hash differently.
size_t HashTag(const Tag& t) {
  size_t h = std::hash<std::string>{}(t.ID);
  Mix(&h, std::hash<std::string>{}(t.Name));
  // Going through uint32_t stops sign extension, so -1 is mixed as 4294967295. A Fixed of 32586
  // (0x7f4a) mixes like an absent one, which is a mere collision.
  Mix(&h, t.Fixed ? static_cast<size_t>(static_cast<uint32_t>(*t.Fixed)) : 0x7f4au);
  Mix(&h, t.Mod);
  if (t.TagValue) {
    Mix(&h, t.TagValue->MinValue);
    Mix(&h, t.TagValue->MaxValue);
    Mix(&h, t.TagValue->MinRaw);
    Mix(&h, t.TagValue->MaxRaw);
  }
  if (t.Range) {
    Mix(&h, std::hash<std::string>{}(t.Range->Active));
    Mix(&h, t.Range->MinValue);
    Mix(&h, t.Range->MaxValue);
    Mix(&h, t.Range->Conditions ? t.Range->Conditions->size() : 0x3c1u);
  }
  return h;
}

// On success *t is replaced as a whole, so members missing from j take their defaults. On failure
// the second pass writes straight into *t and may leave the fields before the bad one set; the
// content is then not to be used.
core::Status DecodeTag(const nlohmann::json& j, const std::string& w, Tag* t) {
  Tag tag;
  if (DecodeTagAt(j, nullptr, &tag).ok()) {
    *t = std::move(tag);
    return core::Status::Ok();
  }
  return DecodeTagAt(j, &w, t);
}

// Leaves the braces to the caller, who can add members of its own, as AppendWarnTags does with the
// value. When it returns false, out already holds part of the tag and has to be thrown away.
bool AppendTagMembers(std::string& out, const Tag& t) {
  Key(out, "id", true);
  json::AppendString(out, t.ID);
  Key(out, "name");
  json::AppendString(out, t.Name);
  Key(out, "tagValue");
  if (!t.TagValue) {
    out += "null";
  } else {
    const auto& v = *t.TagValue;
    out.push_back('{');
    Key(out, "minValue", true);
    if (!AppendOptFloat(out, v.MinValue)) return false;
    Key(out, "maxValue");
    if (!AppendOptFloat(out, v.MaxValue)) return false;
    Key(out, "minRaw");
    if (!AppendOptFloat(out, v.MinRaw)) return false;
    Key(out, "maxRaw");
    if (!AppendOptFloat(out, v.MaxRaw)) return false;
    out.push_back('}');
  }
  Key(out, "fixed");
  out += t.Fixed ? std::to_string(*t.Fixed) : "null";
  Key(out, "mod");
  if (!AppendOptFloat(out, t.Mod)) return false;
  Key(out, "range");
  if (!t.Range) {
    out += "null";
    return true;
  }
  const Range& r = *t.Range;
  out.push_back('{');
  Key(out, "method", true);
  json::AppendString(out, r.Method);
  Key(out, "minValue");
  if (!AppendOptFloat(out, r.MinValue)) return false;
  Key(out, "maxValue");
  if (!AppendOptFloat(out, r.MaxValue)) return false;
  Key(out, "conditions");
  if (!r.Conditions) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < r.Conditions->size(); ++i) {
      const RangeCondition& c = (*r.Conditions)[i];
      if (i > 0) out.push_back(',');
      out.push_back('{');
      Key(out, "mode", true);
      json::AppendString(out, c.Mode);
      Key(out, "condition");
      json::AppendString(out, c.Condition);
      Key(out, "minValue");
      if (!AppendOptFloat(out, c.MinValue)) return false;
      Key(out, "maxValue");
      if (!AppendOptFloat(out, c.MaxValue)) return false;
      Key(out, "value");
      if (!AppendOptFloat(out, c.Value)) return false;
      Key(out, "defaultCondition");
      out += c.DefaultCondition ? "true" : "false";
      Key(out, "invalidType");
      json::AppendString(out, c.InvalidType);
      out.push_back('}');
    }
    out.push_back(']');
  }
  Key(out, "active");
  json::AppendString(out, r.Active);
  Key(out, "fixedValue");
  if (!AppendOptFloat(out, r.FixedValue)) return false;
  Key(out, "invalidAction");
  json::AppendString(out, r.InvalidAction);
  out.push_back('}');
  return true;
}

}  // namespace entity
