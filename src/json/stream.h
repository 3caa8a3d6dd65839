// Reading a large document without holding all of it as a tree: the elements
// of chosen arrays are handed over one at a time, as soon as each is
// complete, and are not kept in the tree that the parse returns.
//
// The chosen arrays are those under member `inner` of every object that is an
// element of the array under member `outer` of the top-level object (for the
// instance configuration: the devices of every table). Member names match
// `outer` and `inner` without regard to ASCII letter case, so every spelling
// is handed over; the reader decides later which member counts, as it would
// on the whole tree (json::Member). Everything else is kept in the returned
// tree, where the chosen arrays stay empty.
//
// The text is checked exactly as a whole-tree parse checks it (the same
// grammar, strict: nothing may follow the document), and a failure carries
// the same text and byte position.
//
// Thread-safety: stateless; the sink is called on the calling thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/status.h"

namespace json {

// Receives the elements of the chosen arrays. `array` is the array's node in
// the returned tree: its address identifies the member for the tree's whole
// life. When a member name occurs twice in one object the later value
// replaces the earlier at the same node, so `Begin` tells the sink to forget
// what it was handed for that node before.
class ElementSink {
 public:
  virtual ~ElementSink() = default;
  virtual void Begin(const nlohmann::json* array) = 0;
  // `index` counts the array's elements from 0.
  virtual void Element(const nlohmann::json* array, size_t index, nlohmann::json&& element) = 0;
};

struct DetachedArrays {
  std::string_view outer;
  std::string_view inner;
  // Hand elements over with their nested objects and arrays left empty, for
  // a reader that needs only the elements' own scalar members: nothing below
  // them is built.
  bool shallow = false;
};

// Why a text is not a document: the parser's text and the byte offset at
// which it gave up.
struct SyntaxError {
  std::string what;
  size_t byte = 0;
};

// Parses `text`; on success the tree without the chosen arrays' elements. On
// failure `syntax` (when given) tells the parser's text and position; the
// status carries the text.
core::Result<nlohmann::json> ParseDetached(std::string_view text, DetachedArrays arrays, ElementSink& sink,
                                           SyntaxError* syntax = nullptr);

}  // namespace json
