// libpng, loaded on the first PNG screenshot instead of at program start: with zlib it would
// otherwise be mapped and relocated by every start of every program that links the computer
// tools, most of which never encode an image.
//
// The entry points below keep libpng's own names and signatures, hidden inside this program, and
// forward to the library opened with dlopen. Without the library no write structure is made, so
// every encoding fails at its first call.

#include <limits.h>
#include <setjmp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

// Only libpng's own declarations are hidden: the system headers it includes were read above.
#pragma GCC visibility push(hidden)
#include <png.h>
#pragma GCC visibility pop

#include "kovra/base/lazy_library.hpp"

namespace {

constinit kovra::LazyLibrary png_shared_object("libpng16.so.16");

#define KOVRA_PNG_ENTRY(name) KOVRA_LAZY_ENTRY(png_shared_object, name)

}  // namespace

extern "C" {

png_structp png_create_write_struct(png_const_charp version, png_voidp error, png_error_ptr error_fn,
                                    png_error_ptr warn_fn) {
  KOVRA_PNG_ENTRY(png_create_write_struct);
  return real ? real(version, error, error_fn, warn_fn) : nullptr;
}

png_infop png_create_info_struct(png_const_structrp png) {
  KOVRA_PNG_ENTRY(png_create_info_struct);
  return real ? real(png) : nullptr;
}

void png_destroy_write_struct(png_structpp png, png_infopp info) {
  KOVRA_PNG_ENTRY(png_destroy_write_struct);
  if (real) real(png, info);
}

// Past this point a write structure exists, so the library is loaded.

jmp_buf* png_set_longjmp_fn(png_structrp png, png_longjmp_ptr jump, size_t size) {
  KOVRA_PNG_ENTRY(png_set_longjmp_fn);
  return real ? real(png, jump, size) : nullptr;
}

void png_set_write_fn(png_structrp png, png_voidp io, png_rw_ptr write_fn, png_flush_ptr flush_fn) {
  KOVRA_PNG_ENTRY(png_set_write_fn);
  if (real) real(png, io, write_fn, flush_fn);
}

png_voidp png_get_io_ptr(png_const_structrp png) {
  KOVRA_PNG_ENTRY(png_get_io_ptr);
  return real ? real(png) : nullptr;
}

void png_set_compression_level(png_structrp png, int level) {
  KOVRA_PNG_ENTRY(png_set_compression_level);
  if (real) real(png, level);
}

void png_set_filter(png_structrp png, int method, int filters) {
  KOVRA_PNG_ENTRY(png_set_filter);
  if (real) real(png, method, filters);
}

void png_set_IHDR(png_const_structrp png, png_inforp info, png_uint_32 width, png_uint_32 height, int bit_depth,
                  int color_type, int interlace, int compression, int filter) {
  KOVRA_PNG_ENTRY(png_set_IHDR);
  if (real) real(png, info, width, height, bit_depth, color_type, interlace, compression, filter);
}

void png_set_rows(png_const_structrp png, png_inforp info, png_bytepp rows) {
  KOVRA_PNG_ENTRY(png_set_rows);
  if (real) real(png, info, rows);
}

void png_write_png(png_structrp png, png_inforp info, int transforms, png_voidp params) {
  KOVRA_PNG_ENTRY(png_write_png);
  if (real) real(png, info, transforms, params);
}

}  // extern "C"
