// Opening a library on first use through the dynamic loader.

#include "kovra/base/lazy_library.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace kovra {

void* LazyLibrary::handle() noexcept {
  std::call_once(once_, [this] {
    // Local binding: the library's symbols never take the place of a same-named one of ours.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) std::fprintf(stderr, "%s could not be loaded: %s\n", soname_, ::dlerror());
  });
  return handle_;
}

void* LazyLibrary::symbol(const char* name) noexcept {
  void* lib = handle();
  return lib == nullptr ? nullptr : ::dlsym(lib, name);
}

}  // namespace kovra
