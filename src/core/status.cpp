/*
 * Builds error chains out of three immutable node kinds: a plain text, a node that adds a stack,
 * and a node that adds a text prefix. Text is assembled by recursing through the causes, while
 * Detailed walks the same chain in a loop to pick one stack. For example,
 * Wrapf(WithStack(Error("b")), "a:") reads "a:b", and Detailed appends the stack held by the
 * middle node.
 */
#include "core/status.h"

namespace core {
namespace {

class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class StackError final : public ErrorImpl {
 public:
  StackError(Status cause, StackTrace stack) : cause_(std::move(cause)), stack_(std::move(stack)) {}
  std::string Text() const override { return cause_.message(); }
  const Status* Cause() const override { return &cause_; }
  const StackTrace* Stack() const override { return &stack_; }

 private:
  Status cause_;
  StackTrace stack_;
};

class WrapError final : public ErrorImpl {
 public:
  WrapError(Status cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string Text() const override { return text_ + cause_.message(); }
  const Status* Cause() const override { return &cause_; }

 private:
  Status cause_;
  std::string text_;
};

}  // namespace

std::string Status::message() const { return impl_ ? impl_->Text() : std::string(); }

std::string Status::Detailed() const {
  if (!impl_) return {};
  std::string out = impl_->Text();
  // The innermost stack tells where the failure came from; print that one.
  const StackTrace* deepest = nullptr;
  // Each later hit lies closer to the root cause and overwrites the earlier one; the ok() test
  // keeps impl_ from being dereferenced when null.
  for (const Status* s = this; s != nullptr && !s->ok(); s = s->impl_->Cause()) {
    if (const StackTrace* st = s->impl_->Stack(); st != nullptr && !st->empty()) deepest = st;
  }
  if (deepest != nullptr) out += deepest->Format();
  return out;
}

Status Error(std::string text) { return Status(std::make_shared<TextError>(std::move(text))); }

Status WithStack(Status err) {
  if (err.ok()) return err;
  // Skipping one frame drops WithStack itself, so the trace starts at its caller.
  return Status(std::make_shared<StackError>(std::move(err), StackTrace::Capture(1)));
}

Status Wrapf(Status cause, std::string text) {
  // Unlike WithStack, an OK cause still yields an error here, made of the text alone.
  if (cause.ok()) return Error(std::move(text));
  return Status(std::make_shared<WrapError>(std::move(cause), std::move(text)));
}

}  // namespace core
