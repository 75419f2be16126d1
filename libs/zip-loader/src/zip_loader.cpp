// libzip, loaded on the first archive instead of at program start: only the Studio and skill
// packages and the files tools use it, and with its own dependencies it would otherwise be mapped and relocated by
// every start of every program that links the files tools.
//
// The entry points below keep libzip's own names and signatures, hidden inside this program, and
// forward to the library opened with dlopen. Without the library every archive fails as libzip
// reports a failure: at the first call that could.

#include <inttypes.h>
#include <limits.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

// Only libzip's own declarations are hidden: the system headers it includes were read above, and
// its export marker would make them visible again.
#pragma GCC visibility push(hidden)
#define ZIP_EXTERN
#include <zip.h>
#pragma GCC visibility pop

#include "kovra/base/lazy_library.hpp"

namespace {

constinit kovra::LazyLibrary zip_shared_object("libzip.so.4");

#define KOVRA_ZIP_ENTRY(name) KOVRA_LAZY_ENTRY(zip_shared_object, name)

constexpr const char* kZipMissing = "libzip could not be loaded";

}  // namespace

extern "C" {

void zip_error_init(zip_error_t* error) {
  KOVRA_ZIP_ENTRY(zip_error_init);
  if (real) return real(error);
  error->zip_err = ZIP_ER_OK;
  error->sys_err = 0;
  error->str = nullptr;
}

void zip_error_fini(zip_error_t* error) {
  KOVRA_ZIP_ENTRY(zip_error_fini);
  if (real) real(error);
}

const char* zip_error_strerror(zip_error_t* error) {
  KOVRA_ZIP_ENTRY(zip_error_strerror);
  return real ? real(error) : kZipMissing;
}

zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t size, int free_data, zip_error_t* error) {
  KOVRA_ZIP_ENTRY(zip_source_buffer_create);
  if (real) return real(data, size, free_data, error);
  if (error != nullptr) error->zip_err = ZIP_ER_INTERNAL;
  return nullptr;
}

void zip_error_init_with_code(zip_error_t* error, int code) {
  KOVRA_ZIP_ENTRY(zip_error_init_with_code);
  if (real) return real(error, code);
  error->zip_err = code;
  error->sys_err = 0;
  error->str = nullptr;
}

zip_t* zip_fdopen(int fd, int flags, int* error) {
  KOVRA_ZIP_ENTRY(zip_fdopen);
  if (real) return real(fd, flags, error);
  if (error != nullptr) *error = ZIP_ER_INTERNAL;
  return nullptr;
}

void zip_stat_init(zip_stat_t* stat) {
  KOVRA_ZIP_ENTRY(zip_stat_init);
  if (real) return real(stat);
  *stat = zip_stat_t{};
}

// Past this point a source or an archive exists, so the library is loaded.

void zip_source_keep(zip_source_t* source) {
  KOVRA_ZIP_ENTRY(zip_source_keep);
  if (real) real(source);
}

void zip_source_free(zip_source_t* source) {
  KOVRA_ZIP_ENTRY(zip_source_free);
  if (real) real(source);
}

int zip_source_stat(zip_source_t* source, zip_stat_t* stat) {
  KOVRA_ZIP_ENTRY(zip_source_stat);
  return real ? real(source, stat) : -1;
}

int zip_source_open(zip_source_t* source) {
  KOVRA_ZIP_ENTRY(zip_source_open);
  return real ? real(source) : -1;
}

zip_error_t* zip_source_error(zip_source_t* source) {
  KOVRA_ZIP_ENTRY(zip_source_error);
  static zip_error_t missing{ZIP_ER_INTERNAL, 0, nullptr};
  return real ? real(source) : &missing;
}

zip_int64_t zip_source_read(zip_source_t* source, void* data, zip_uint64_t size) {
  KOVRA_ZIP_ENTRY(zip_source_read);
  return real ? real(source, data, size) : -1;
}

int zip_source_close(zip_source_t* source) {
  KOVRA_ZIP_ENTRY(zip_source_close);
  return real ? real(source) : -1;
}

zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
  KOVRA_ZIP_ENTRY(zip_open_from_source);
  return real ? real(source, flags, error) : nullptr;
}

zip_source_t* zip_source_buffer(zip_t* archive, const void* data, zip_uint64_t size, int free_data) {
  KOVRA_ZIP_ENTRY(zip_source_buffer);
  return real ? real(archive, data, size, free_data) : nullptr;
}

zip_int64_t zip_file_add(zip_t* archive, const char* name, zip_source_t* source, zip_flags_t flags) {
  KOVRA_ZIP_ENTRY(zip_file_add);
  return real ? real(archive, name, source, flags) : -1;
}

int zip_set_file_compression(zip_t* archive, zip_uint64_t index, zip_int32_t method, zip_uint32_t level) {
  KOVRA_ZIP_ENTRY(zip_set_file_compression);
  return real ? real(archive, index, method, level) : -1;
}

int zip_file_set_dostime(zip_t* archive, zip_uint64_t index, zip_uint16_t time, zip_uint16_t date,
                         zip_flags_t flags) {
  KOVRA_ZIP_ENTRY(zip_file_set_dostime);
  return real ? real(archive, index, time, date, flags) : -1;
}

const char* zip_strerror(zip_t* archive) {
  KOVRA_ZIP_ENTRY(zip_strerror);
  return real ? real(archive) : kZipMissing;
}

void zip_discard(zip_t* archive) {
  KOVRA_ZIP_ENTRY(zip_discard);
  if (real) real(archive);
}

int zip_close(zip_t* archive) {
  KOVRA_ZIP_ENTRY(zip_close);
  return real ? real(archive) : -1;
}

zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
  KOVRA_ZIP_ENTRY(zip_get_num_entries);
  return real ? real(archive, flags) : -1;
}

int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat) {
  KOVRA_ZIP_ENTRY(zip_stat_index);
  return real ? real(archive, index, flags, stat) : -1;
}

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  KOVRA_ZIP_ENTRY(zip_fopen_index);
  return real ? real(archive, index, flags) : nullptr;
}

zip_int64_t zip_fread(zip_file_t* file, void* data, zip_uint64_t size) {
  KOVRA_ZIP_ENTRY(zip_fread);
  return real ? real(file, data, size) : -1;
}

const char* zip_file_strerror(zip_file_t* file) {
  KOVRA_ZIP_ENTRY(zip_file_strerror);
  return real ? real(file) : kZipMissing;
}

int zip_fclose(zip_file_t* file) {
  KOVRA_ZIP_ENTRY(zip_fclose);
  return real ? real(file) : -1;
}

const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  KOVRA_ZIP_ENTRY(zip_get_name);
  return real ? real(archive, index, flags) : nullptr;
}

int zip_file_get_external_attributes(zip_t* archive, zip_uint64_t index, zip_flags_t flags,
                                     zip_uint8_t* opsys, zip_uint32_t* attributes) {
  KOVRA_ZIP_ENTRY(zip_file_get_external_attributes);
  return real ? real(archive, index, flags, opsys, attributes) : -1;
}

zip_error_t* zip_get_error(zip_t* archive) {
  KOVRA_ZIP_ENTRY(zip_get_error);
  static zip_error_t missing{ZIP_ER_INTERNAL, 0, nullptr};
  return real ? real(archive) : &missing;
}

}  // extern "C"
