#pragma once
// A shared library opened on its first use instead of at program start. Libraries that pull in
// many others (the HTTP client's, the image codec's) would otherwise be mapped and relocated by
// every start of a program, most of which never need them; opened lazily they cost that once,
// and only in the processes that use them.

#include <mutex>

namespace kovra {

class LazyLibrary {
 public:
  // `soname` must outlive the object (a string literal).
  explicit constexpr LazyLibrary(const char* soname) noexcept : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The library's handle, opened on the first call; null when it cannot be loaded (the loader's
  // reason is written to stderr once).
  void* handle() noexcept;

  // An entry point of the library, or null when the library or the name is missing.
  template <class F>
  F entry(const char* name) noexcept {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  void* symbol(const char* name) noexcept;

  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
};

}  // namespace kovra

// For a program that defines a library's entry points itself and forwards each to the library
// opened on first use: inside the definition of `name`, declares `real`, the library's own entry
// point of that name (null when the library or the name is missing), looked up once.
#define KOVRA_LAZY_ENTRY(library, name) static const auto real = (library).entry<decltype(&name)>(#name)
