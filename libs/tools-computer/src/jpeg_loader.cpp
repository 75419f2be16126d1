// libjpeg, loaded on the first JPEG screenshot instead of at program start: it would otherwise
// be mapped and relocated by every start of every program that links the computer tools, most of
// which never encode an image.
//
// The entry points below keep libjpeg's own names and signatures, hidden inside this program, and
// forward to the library opened with dlopen. Without the library the compression object is never
// made: the first call reports the failure through the caller's error handler, as libjpeg does.

#include <stddef.h>
#include <stdio.h>
#include <string.h>

// Only libjpeg's own declarations are hidden: the system headers it includes were read above.
#pragma GCC visibility push(hidden)
#include <jpeglib.h>
#pragma GCC visibility pop

#include "kovra/base/lazy_library.hpp"

namespace {

constinit kovra::LazyLibrary jpeg_shared_object("libjpeg.so.62");

#define KOVRA_JPEG_ENTRY(name) KOVRA_LAZY_ENTRY(jpeg_shared_object, name)

// The caller's error handler, which does not return.
void fail_without_library(j_compress_ptr info) { info->err->error_exit(reinterpret_cast<j_common_ptr>(info)); }

}  // namespace

extern "C" {

// The caller replaces the handler it cares about (`error_exit`) after this call.
jpeg_error_mgr* jpeg_std_error(jpeg_error_mgr* err) {
  KOVRA_JPEG_ENTRY(jpeg_std_error);
  if (real) return real(err);
  memset(err, 0, sizeof *err);
  return err;
}

void jpeg_CreateCompress(j_compress_ptr info, int version, size_t size) {
  KOVRA_JPEG_ENTRY(jpeg_CreateCompress);
  if (!real) return fail_without_library(info);
  real(info, version, size);
}

void jpeg_destroy_compress(j_compress_ptr info) {
  KOVRA_JPEG_ENTRY(jpeg_destroy_compress);
  if (real) real(info);
}

// Past this point the compression object exists, so the library is loaded.

void jpeg_mem_dest(j_compress_ptr info, unsigned char** buffer, unsigned long* size) {
  KOVRA_JPEG_ENTRY(jpeg_mem_dest);
  if (!real) return fail_without_library(info);
  real(info, buffer, size);
}

void jpeg_set_defaults(j_compress_ptr info) {
  KOVRA_JPEG_ENTRY(jpeg_set_defaults);
  if (!real) return fail_without_library(info);
  real(info);
}

void jpeg_set_quality(j_compress_ptr info, int quality, boolean baseline) {
  KOVRA_JPEG_ENTRY(jpeg_set_quality);
  if (!real) return fail_without_library(info);
  real(info, quality, baseline);
}

void jpeg_start_compress(j_compress_ptr info, boolean all_tables) {
  KOVRA_JPEG_ENTRY(jpeg_start_compress);
  if (!real) return fail_without_library(info);
  real(info, all_tables);
}

JDIMENSION jpeg_write_scanlines(j_compress_ptr info, JSAMPARRAY lines, JDIMENSION count) {
  KOVRA_JPEG_ENTRY(jpeg_write_scanlines);
  if (!real) {
    fail_without_library(info);
    return 0;
  }
  return real(info, lines, count);
}

void jpeg_finish_compress(j_compress_ptr info) {
  KOVRA_JPEG_ENTRY(jpeg_finish_compress);
  if (!real) return fail_without_library(info);
  real(info);
}

}  // extern "C"
