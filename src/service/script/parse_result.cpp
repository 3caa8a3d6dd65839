/*
 * Turns what a parse script returned into ParseResult records, or into text to show. ConvertResult
 * first lets Exporter copy the whole script value into native data and then reads the record
 * fields from that copy, so script getters can run only during the first step. ValuePrinter walks
 * the same kinds of value but tolerates failures: where Exporter ends with the script's exception,
 * it drops the exception and prints a mark. ParseReturn holds the script value and passes it to
 * either walk.
 */
#include "service/script/parse_result.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/assign_or_return.h"
#include "core/text.h"
#include "scriptenv/inspect.h"
#include "service/net/log_limit.h"

namespace service {
namespace {

using scriptenv::Ref;
using scriptenv::Value;

// A failure raised by the script while its result is read (a getter or a
// proxy trap that throws, the run's deadline): the conversion fails with it.
core::Status PendingError(scriptenv::Realm realm) { return core::Error(realm.TakeExceptionWithStack()); }

// Used for error texts only. Whatever matches no test is called an object, including null,
// undefined and a value whose array test itself fails.
const char* Kind(Ref v) {
  if (v.IsString()) return "string";
  if (v.IsNumber()) return "number";
  if (v.IsBool()) return "boolean";
  if (v.IsArray().value_or(false)) return "array";
  return "object";
}

bool EqualFold(std::string_view a, std::string_view b) { return core::AsciiLower(a) == core::AsciiLower(b); }

// Own enumerable string keys, sorted as a map's keys are when encoded.
core::Result<scriptenv::Members> Keys(Ref obj) {
  auto members = obj.OwnMembers();
  // PendingError takes the exception out of the realm, so callers that get this failure have
  // nothing left to clear.
  if (!members) return PendingError(obj.realm());
  members->SortByName();
  return std::move(*members);
}

// A script value as a native value, failing where JSON could not encode it,
// where reading it raises a script failure, or where it holds more than
// kMaxResultValues values in all (an array whose length was set to 2^32-1
// must not make the driver allocate until it dies).
class Exporter {
 public:
  // Good for one conversion: count_ is never reset and adds up over the whole value.
  explicit Exporter(scriptenv::Realm realm) : realm_(realm) {}

  core::Result<entity::AnyValue> Export(Ref v) {
    // Counts containers and nulls as well as plain values: [1, [2]] costs 4, two arrays and two
    // numbers.
    if (++count_ > kMaxResultValues) return TooLarge();
    // Object passes the results of At and Get straight in, so a getter that threw is noticed here.
    if (v.IsException()) return PendingError(realm_);
    if (v.IsUndefined() || v.IsNull()) return entity::AnyValue();
    if (v.IsBool()) return entity::AnyValue(v.Bool());
    if (v.IsNumber()) {
      const double d = v.Number();
      if (!std::isfinite(d))
        return core::Errorf("{} has no JSON number form", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      return entity::AnyValue(d);
    }
    if (v.IsString()) return Text(v);
    // Has to come before the object test, because functions are objects too and would otherwise be
    // exported by their members.
    if (v.IsFunction()) return core::Error("a function has no JSON form");
    if (!v.IsObject()) return Text(v);  // symbols, big integers: their text
    const void* key = v.Identity();
    // path_ holds only the containers being exported right now. One object used twice side by
    // side, as in {a: x, b: x}, passes because x is erased in between; an x that holds itself is
    // still in the set and fails.
    if (!path_.insert(key).second) return core::Error("a value that contains itself has no JSON form");
    core::Result<entity::AnyValue> out = Object(v);
    path_.erase(key);
    return out;
  }

 private:
  core::Status TooLarge() const { return core::Errorf("数据处理脚本返回结果过大, 超过 {} 个值", kMaxResultValues); }

  core::Result<entity::AnyValue> Text(Ref v) {
    auto s = v.ToText();
    if (!s) return PendingError(realm_);
    return entity::AnyValue(std::move(*s));
  }

  core::Result<entity::AnyValue> Object(Ref v) {
    // Export has already added this container to path_, so 1000 nested levels pass and the next
    // one fails. This bounds the recursion between Export and Object.
    if (path_.size() > 1000) return core::Error("the parse result nests objects or arrays more than 1000 levels deep");
    const auto is_array = v.IsArray();
    if (!is_array) return PendingError(realm_);  // a revoked proxy
    if (*is_array) {
      auto length = v.Length();
      if (!length) return PendingError(realm_);
      const int64_t len = std::max<int64_t>(*length, 0);
      // Tested before reserve, so a huge length allocates nothing. The subtraction cannot wrap,
      // since Export let count_ through only up to kMaxResultValues.
      if (static_cast<uint64_t>(len) > kMaxResultValues - count_) return TooLarge();
      entity::List list;
      list.reserve(static_cast<size_t>(len));
      for (int64_t i = 0; i < len; ++i) {
        ASSIGN_OR_RETURN(entity::AnyValue x, Export(v.At(static_cast<uint32_t>(i))));
        list.push_back(std::move(x));
      }
      return entity::AnyValue(std::move(list));
    }
    ASSIGN_OR_RETURN(scriptenv::Members keys, Keys(v));
    if (keys.size() > kMaxResultValues - count_) return TooLarge();
    entity::Map map;
    map.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSIGN_OR_RETURN(entity::AnyValue x, Export(v.Get(keys, i)));
      // The name is moved out only after Get has used the same keys to read member i.
      map.emplace_back(keys.TakeName(i), std::move(x));
    }
    return entity::AnyValue(std::move(map));
  }

  scriptenv::Realm realm_;
  std::set<const void*> path_;
  size_t count_ = 0;
};

// A script value in its plain printed form (texts as they are, arrays as
// [a b], objects as {k:v} with sorted keys, null and undefined by name),
// cut at kShownText bytes; a member that cannot be read shows as "?".
class ValuePrinter {
 public:
  explicit ValuePrinter(scriptenv::Realm realm) : realm_(realm) {}

  std::string Print(Ref v) {
    Add(v, 0);
    if (cut_) out_ += "...";
    // Gives the text away, so a printer serves a single Print; the dots come on top of the
    // kShownText bytes.
    return std::move(out_);
  }

 private:
  // Once the text reaches kShownText, cut_ stays set, every later Put does nothing and the loops
  // in Add end early.
  bool Full() {
    if (out_.size() >= kShownText) cut_ = true;
    return cut_;
  }
  void Put(std::string_view s) {
    if (Full()) return;
    out_.append(s.substr(0, kShownText - out_.size()));
    Full();
  }
  void Text(Ref v) {
    const auto s = v.ToText();
    if (!s) {
      // The failure is dropped here, otherwise it would stay pending in the realm while printing
      // goes on.
      realm_.ClearException();
      Put("?");
      return;
    }
    Put(*s);
  }
  void Add(Ref v, int depth) {
    if (Full()) return;
    if (v.IsException()) {
      realm_.ClearException();
      Put("?");
      return;
    }
    if (v.IsUndefined()) return Put("undefined");
    if (v.IsNull()) return Put("null");
    if (!v.IsObject() || v.IsFunction() || v.IsError()) return Text(v);
    // Containers at depths 0 to 8 are opened and a deeper one shows as dots. This also ends the
    // walk through a value that contains itself, as no path is kept here.
    if (depth > 8) return Put("...");
    const auto is_array = v.IsArray();
    if (!is_array) {
      realm_.ClearException();
      return Put("?");
    }
    if (*is_array) {
      const auto length = v.Length();
      if (!length) realm_.ClearException();
      const int64_t len = length.value_or(0);
      Put("[");
      // An unreadable length counts as 0 and prints []. For a huge length, Full ends the loop,
      // since each further element adds at least a space.
      for (int64_t i = 0; i < len && !Full(); ++i) {
        if (i > 0) Put(" ");
        Add(v.At(static_cast<uint32_t>(i)), depth + 1);
      }
      return Put("]");
    }
    auto keys = Keys(v);
    // No exception to clear: Keys has already taken it into its status.
    if (!keys.ok()) return Put("?");
    Put("{");
    for (size_t i = 0; i < keys->size(); ++i) {
      if (Full()) break;
      if (i > 0) Put(" ");
      Put(keys->Name(i));
      Put(":");
      Add(v.Get(*keys, i), depth + 1);
    }
    Put("}");
  }

  scriptenv::Realm realm_;
  std::string out_;
  bool cut_ = false;
};

// A number is shown with its value, for example "ParseResult.time: expected a 64-bit integer,
// found number 1.5". Callers deal with null first, so it does not end up reported as an object
// here.
core::Status FieldError(const entity::AnyValue& v, const char* field, const char* type) {
  const char* kind = v.get_if<std::string>()    ? "string"
                     : v.get_if<double>()       ? "number"
                     : v.get_if<bool>()         ? "boolean"
                     : v.get_if<entity::List>() ? "array"
                                                : "object";
  std::string k = kind;
  if (const double* d = v.get_if<double>()) k += " " + fmt::format("{}", *d);
  return core::Errorf("ParseResult.{}: expected {}, found {}", field, type, k);
}

}  // namespace

std::string ResultText(Ref v) { return ValuePrinter(v.realm()).Print(v); }

core::Result<std::vector<ParseResult>> ConvertResult(Ref v) {
  if (!v.IsArray().value_or(false)) return core::Errorf("expected an array of records, found {}", Kind(v));
  // The whole value must be encodable before any record is looked at.
  Exporter ex(v.realm());
  ASSIGN_OR_RETURN(const entity::AnyValue native, ex.Export(v));
  std::vector<ParseResult> out;
  // Dereferenced without a check because v passed the array test and Export turns an array into a
  // List.
  for (const entity::AnyValue& e : *native.get_if<entity::List>()) {
    ParseResult r;
    // A null or undefined element still yields a record, with default fields, so the output keeps
    // one entry per element.
    if (e.is_null()) {
      out.push_back(std::move(r));
      continue;
    }
    const entity::Map* m = e.get_if<entity::Map>();
    if (m == nullptr) {
      return core::Errorf("a record: expected an object, found {}", e.get_if<std::string>()    ? "string"
                                                                    : e.get_if<entity::List>() ? "array"
                                                                    : e.get_if<bool>()         ? "boolean"
                                                                                               : "number");
    }
    // Keys that match no field are ignored, but they went through Export too, so a NaN or a
    // function under such a key has already failed the whole result.
    for (const auto& [key, val] : *m) {  // sorted keys; a later spelling wins
      if (EqualFold(key, "ID") || EqualFold(key, "table")) {
        const bool is_id = EqualFold(key, "ID");
        std::string& dst = is_id ? r.ID : r.Table;
        // Null leaves the field as it is: with {ID: "a", id: null} the record keeps "a". Null
        // under a spelling of values, by contrast, clears what an earlier spelling set.
        if (val.is_null()) continue;
        const std::string* s = val.get_if<std::string>();
        if (s == nullptr) return FieldError(val, is_id ? "ID" : "table", "a string");
        dst = *s;
      } else if (EqualFold(key, "time")) {
        if (val.is_null()) continue;
        const double* d = val.get_if<double>();
        // The bounds are -2^63, allowed, and 2^63, refused; both are exact as doubles, whereas
        // 2^63-1 is not. Casting a double outside them would be undefined behaviour. The trunc
        // test refuses fractions such as 1.5.
        if (d == nullptr || std::trunc(*d) != *d || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0) {
          return FieldError(val, "time", "a 64-bit integer");
        }
        r.Time = static_cast<int64_t>(*d);
      } else if (EqualFold(key, "values")) {
        if (val.is_null()) {
          r.Values.reset();
          continue;
        }
        const entity::Map* vm = val.get_if<entity::Map>();
        if (vm == nullptr) return FieldError(val, "values", "an object");
        std::map<std::string, entity::AnyValue> values;
        for (const auto& [k, x] : *vm) values[k] = x;
        r.Values = std::move(values);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

ParseReturn::ParseReturn(scriptenv::Value v) : v_(std::move(v)) {}

// An empty array is not nothing: it converts to an empty list of records.
bool ParseReturn::Nothing() const { return v_.IsUndefined() || v_.IsNull() || v_.IsNaN(); }

// Converts afresh on each call, so getters in the value may run again.
core::Result<std::vector<ParseResult>> ParseReturn::Records() const { return ConvertResult(v_); }

std::string ParseReturn::Shown() const { return ResultText(v_); }

std::string ParseReturn::Plain() const { return scriptenv::PlainText(v_); }

}  // namespace service
