// An owned handle of a C library: a std::unique_ptr whose deleter calls the
// library's own release function, so that each kind of handle is one alias:
//
//   using ConfHandle = core::UniqueHandle<lib_conf_t, lib_conf_destroy>;
//
// The release function is called once, with the held pointer, when the holder
// goes out of scope or is reset; never with a null pointer.
//
// Thread-safety: as std::unique_ptr (one thread at a time per holder).
#pragma once

#include <memory>

namespace core {

// The deleter: calls `Release` on the pointer it is given.
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Release(p);
  }
};

template <class T, auto Release>
using UniqueHandle = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace core
