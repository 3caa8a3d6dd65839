#include "json/stream.h"

#include <utility>
#include <vector>

#include "json/decode.h"

namespace json {
namespace {

using Json = nlohmann::json;

// Builds the tree from the parser's events, handing the elements of the
// chosen arrays to the sink instead of keeping them.
class Builder {
 public:
  Builder(DetachedArrays arrays, ElementSink& sink) : arrays_(arrays), sink_(sink) {}

  bool null() { return skip_ > 0 || Scalar(Json(nullptr)); }
  bool boolean(bool v) { return skip_ > 0 || Scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return skip_ > 0 || Scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return skip_ > 0 || Scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return skip_ > 0 || Scalar(Json(v)); }
  bool string(Json::string_t& v) { return skip_ > 0 || Scalar(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return skip_ > 0 || Scalar(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return Open(Json::value_t::object); }
  bool start_array(std::size_t) { return Open(Json::value_t::array); }

  bool key(Json::string_t& k) {
    if (skip_ > 0) return true;
    Frame& f = stack_.back();
    f.slot_outer = f.role == Role::kRoot && EqualFold(k, arrays_.outer);
    f.slot_inner = f.role == Role::kTable && EqualFold(k, arrays_.inner);
    f.slot = &(*f.node)[std::move(k)];
    return true;
  }

  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_.what = ex.what();
    error_.byte = position;
    return false;
  }

  Json& root() { return root_; }
  SyntaxError& error() { return error_; }

 private:
  enum class Role {
    kPlain,
    kRoot,      // the top-level object
    kOuter,     // the array under `outer`
    kTable,     // an object element of that array
    kDetached,  // an array under `inner` of such an object: elements go to the sink
    kElement,   // a container element of a detached array, built on its own
  };
  struct Frame {
    Json* node;
    Role role;
    Json* slot = nullptr;  // objects: the member the next value fills
    bool slot_outer = false;
    bool slot_inner = false;
    size_t count = 0;  // detached arrays: elements handed over
  };

  // Where a new value goes, with the role it takes if it is a container;
  // nullptr when it went to the sink.
  Json* Place(Json&& v, Role* role) {
    *role = Role::kPlain;
    if (stack_.empty()) {
      root_ = std::move(v);
      if (root_.is_object()) *role = Role::kRoot;
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.role == Role::kDetached) {
      if (!v.is_structured()) {
        sink_.Element(f.node, f.count++, std::move(v));
        return nullptr;
      }
      element_ = std::move(v);
      *role = Role::kElement;
      return &element_;
    }
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      Json* p = &f.node->back();
      if (f.role == Role::kOuter && p->is_object()) *role = Role::kTable;
      return p;
    }
    *f.slot = std::move(v);
    if (f.slot->is_array() && f.slot_outer) *role = Role::kOuter;
    if (f.slot->is_array() && f.slot_inner) *role = Role::kDetached;
    return f.slot;
  }

  bool Scalar(Json&& v) {
    Role role;
    Place(std::move(v), &role);
    return true;
  }

  bool Open(Json::value_t type) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    Role role;
    Json* p = Place(Json(type), &role);
    if (arrays_.shallow && !stack_.empty() && stack_.back().role == Role::kElement) {
      skip_ = 1;  // left empty: what it holds is not built
      return true;
    }
    stack_.push_back(Frame{p, role});
    if (role == Role::kDetached) sink_.Begin(p);
    return true;
  }

  bool Close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    const Role role = stack_.back().role;
    stack_.pop_back();
    if (role == Role::kElement) {
      Frame& owner = stack_.back();
      sink_.Element(owner.node, owner.count++, std::move(element_));
      element_ = Json();
    }
    return true;
  }

  const DetachedArrays arrays_;
  ElementSink& sink_;
  Json root_;
  Json element_;
  std::vector<Frame> stack_;
  size_t skip_ = 0;  // depth inside a container that is not built
  SyntaxError error_;
};

}  // namespace

core::Result<nlohmann::json> ParseDetached(std::string_view text, DetachedArrays arrays, ElementSink& sink,
                                           SyntaxError* syntax) {
  Builder b(arrays, sink);
  if (!Json::sax_parse(text.begin(), text.end(), &b)) {
    if (syntax != nullptr) *syntax = b.error();
    return core::Error(b.error().what);
  }
  return std::move(b.root());
}

}  // namespace json
