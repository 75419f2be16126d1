// Loading libvips on first use and starting it once.

#include "vips_library.hpp"

#include <cstdio>

#include "kovra/base/lazy_library.hpp"

namespace kovra::tools_files::image_read {

namespace {

constinit LazyLibrary vips_shared_object("libvips.so.42");

template <class F>
bool load_entry(F& slot, const char* name) {
  slot = vips_shared_object.entry<F>(name);
  if (slot == nullptr) std::fprintf(stderr, "libvips lacks %s\n", name);
  return slot != nullptr;
}

bool load(VipsLibrary& v) {
  bool all = true;
#define KOVRA_VIPS_LOAD(name) all = load_entry(v.name, #name) && all
  KOVRA_VIPS_LOAD(vips_init);
  KOVRA_VIPS_LOAD(vips_version);
  KOVRA_VIPS_LOAD(vips_cache_set_max);
  KOVRA_VIPS_LOAD(vips_error_buffer);
  KOVRA_VIPS_LOAD(vips_error_clear);
  KOVRA_VIPS_LOAD(vips_jpegload_buffer);
  KOVRA_VIPS_LOAD(vips_pngload_buffer);
  KOVRA_VIPS_LOAD(vips_webpload_buffer);
  KOVRA_VIPS_LOAD(vips_image_copy_memory);
  KOVRA_VIPS_LOAD(vips_image_remove);
  KOVRA_VIPS_LOAD(vips_image_get_width);
  KOVRA_VIPS_LOAD(vips_image_get_height);
  KOVRA_VIPS_LOAD(vips_image_get_bands);
  KOVRA_VIPS_LOAD(vips_image_get_format);
  KOVRA_VIPS_LOAD(vips_image_hasalpha);
  KOVRA_VIPS_LOAD(vips_format_sizeof);
  KOVRA_VIPS_LOAD(vips_reduce);
  KOVRA_VIPS_LOAD(vips_colourspace);
  KOVRA_VIPS_LOAD(vips_extract_band);
  KOVRA_VIPS_LOAD(vips_cast_uchar);
  KOVRA_VIPS_LOAD(vips_target_custom_new);
  KOVRA_VIPS_LOAD(vips_pngsave_target);
  KOVRA_VIPS_LOAD(vips_jpegsave_target);
  KOVRA_VIPS_LOAD(g_object_ref);
  KOVRA_VIPS_LOAD(g_object_unref);
  KOVRA_VIPS_LOAD(g_signal_connect_data);
  KOVRA_VIPS_LOAD(g_log_set_handler);
#undef KOVRA_VIPS_LOAD
  return all;
}

// The check VIPS_INIT makes: the loaded library has the ABI these headers describe.
bool same_abi(const VipsLibrary& v) {
  return v.vips_version(3) - v.vips_version(5) == VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE;
}

bool start(const VipsLibrary& v) {
  if (!same_abi(v)) {
    std::fprintf(stderr, "libvips has another ABI version than the program was built for\n");
    return false;
  }
  if (v.vips_init("kovra") != 0) return false;
  v.vips_cache_set_max(0);  // every image is used once; keep nothing
  // An encode stopped at the byte limit leaves its pipeline warning about missing data; what
  // matters comes back through the error buffer, so warnings are not written to stderr.
  v.g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
                      nullptr);
  return true;
}

}  // namespace

const VipsLibrary* vips_library() {
  static const VipsLibrary* const library = []() -> const VipsLibrary* {
    static VipsLibrary loaded;
    if (!load(loaded) || !start(loaded)) return nullptr;
    return &loaded;
  }();
  return library;
}

}  // namespace kovra::tools_files::image_read
