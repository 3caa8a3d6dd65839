// Call stacks recorded into error values.
//
// Capturing stores raw return addresses only (cheap); symbols are resolved
// when the stack is printed. Thread-safety: immutable after capture.
#pragma once

#include <string>
#include <vector>

namespace core {

class StackTrace {
 public:
  // Records the caller's stack, leaving out `skip` innermost frames of our own.
  static StackTrace Capture(int skip = 1);
  // One frame a line: "\n<function>\n\t<module>+<offset>", the layout log readers expect.
  std::string Format() const;
  bool empty() const { return frames_.empty(); }

 private:
  std::vector<void*> frames_;
};

}  // namespace core
