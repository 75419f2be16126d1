// libcurl, loaded on the first transfer instead of at program start. The library and the two
// dozen libraries it needs would otherwise be mapped and relocated by every start of the runtime,
// most of which never reach a provider; on the first call they cost that once.
//
// The entry points below keep libcurl's own names and signatures, hidden inside this program, and
// forward to the library opened with dlopen.

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>

// Only libcurl's own declarations are hidden: the system headers it includes were read above.
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include "kovra/base/lazy_library.hpp"

namespace {

constinit kovra::LazyLibrary curl_library("libcurl.so.4");

#define KOVRA_CURL_ENTRY(name) KOVRA_LAZY_ENTRY(curl_library, name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  KOVRA_CURL_ENTRY(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  KOVRA_CURL_ENTRY(curl_easy_init);
  return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  KOVRA_CURL_ENTRY(curl_easy_cleanup);
  if (real) real(curl);
}

// The third argument's type follows from the option's number range, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  KOVRA_CURL_ENTRY(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real(curl, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    code = real(curl, option, va_arg(args, curl_off_t));
  } else {
    code = real(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every information item is read through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  KOVRA_CURL_ENTRY(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode code = real(curl, info, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
  KOVRA_CURL_ENTRY(curl_easy_pause);
  return real ? real(curl, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  KOVRA_CURL_ENTRY(curl_easy_strerror);
  return real ? real(code) : "libcurl is not available";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  KOVRA_CURL_ENTRY(curl_slist_append);
  return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  KOVRA_CURL_ENTRY(curl_slist_free_all);
  if (real) real(list);
}

CURLM* curl_multi_init() {
  KOVRA_CURL_ENTRY(curl_multi_init);
  return real ? real() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  KOVRA_CURL_ENTRY(curl_multi_cleanup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  KOVRA_CURL_ENTRY(curl_multi_add_handle);
  return real ? real(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  KOVRA_CURL_ENTRY(curl_multi_remove_handle);
  return real ? real(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  KOVRA_CURL_ENTRY(curl_multi_perform);
  return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms, int* ready) {
  KOVRA_CURL_ENTRY(curl_multi_poll);
  return real ? real(multi, extra, count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  KOVRA_CURL_ENTRY(curl_multi_wakeup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  KOVRA_CURL_ENTRY(curl_multi_info_read);
  return real ? real(multi, left) : nullptr;
}

}  // extern "C"
