// libwebp, loaded on the first WebP screenshot instead of at program start: it would otherwise be
// mapped and relocated by every start of every program that links the computer tools, most of
// which never encode an image.
//
// The entry points below keep libwebp's own names and signatures, hidden inside this program, and
// forward to the library opened with dlopen. Without the library nothing is encoded.

#include <inttypes.h>
#include <stddef.h>
#include <stdlib.h>

// Only libwebp's own declarations are hidden: the system headers it includes were read above, and
// its export marker would make them visible again.
#pragma GCC visibility push(hidden)
#define WEBP_EXTERN extern
#include <webp/encode.h>
#pragma GCC visibility pop

#include "kovra/base/lazy_library.hpp"

namespace {

constinit kovra::LazyLibrary webp_shared_object("libwebp.so.7");

#define KOVRA_WEBP_ENTRY(name) KOVRA_LAZY_ENTRY(webp_shared_object, name)

}  // namespace

extern "C" {

size_t WebPEncodeLosslessRGBA(const uint8_t* rgba, int width, int height, int stride, uint8_t** output) {
  KOVRA_WEBP_ENTRY(WebPEncodeLosslessRGBA);
  if (real) return real(rgba, width, height, stride, output);
  *output = nullptr;
  return 0;
}

void WebPFree(void* ptr) {
  KOVRA_WEBP_ENTRY(WebPFree);
  if (real) real(ptr);
}

}  // extern "C"
