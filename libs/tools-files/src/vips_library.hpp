#pragma once
// libvips, opened on the first image that needs scaling instead of at program start: with the
// hundred libraries it brings it is most of a start's loading time and resident memory, and most
// runs of the program never prepare an image. The entry points keep libvips's (and GLib's) own
// signatures; variadic ones are called with their option lists as usual.

#include <vips/vips.h>

namespace kovra::tools_files::image_read {

struct VipsLibrary {
#define KOVRA_VIPS_ENTRY(name) decltype(&::name) name = nullptr
  KOVRA_VIPS_ENTRY(vips_init);
  KOVRA_VIPS_ENTRY(vips_version);
  KOVRA_VIPS_ENTRY(vips_cache_set_max);
  KOVRA_VIPS_ENTRY(vips_error_buffer);
  KOVRA_VIPS_ENTRY(vips_error_clear);
  KOVRA_VIPS_ENTRY(vips_jpegload_buffer);
  KOVRA_VIPS_ENTRY(vips_pngload_buffer);
  KOVRA_VIPS_ENTRY(vips_webpload_buffer);
  KOVRA_VIPS_ENTRY(vips_image_copy_memory);
  KOVRA_VIPS_ENTRY(vips_image_remove);
  KOVRA_VIPS_ENTRY(vips_image_get_width);
  KOVRA_VIPS_ENTRY(vips_image_get_height);
  KOVRA_VIPS_ENTRY(vips_image_get_bands);
  KOVRA_VIPS_ENTRY(vips_image_get_format);
  KOVRA_VIPS_ENTRY(vips_image_hasalpha);
  KOVRA_VIPS_ENTRY(vips_format_sizeof);
  KOVRA_VIPS_ENTRY(vips_reduce);
  KOVRA_VIPS_ENTRY(vips_colourspace);
  KOVRA_VIPS_ENTRY(vips_extract_band);
  KOVRA_VIPS_ENTRY(vips_cast_uchar);
  KOVRA_VIPS_ENTRY(vips_target_custom_new);
  KOVRA_VIPS_ENTRY(vips_pngsave_target);
  KOVRA_VIPS_ENTRY(vips_jpegsave_target);
  KOVRA_VIPS_ENTRY(g_object_ref);
  KOVRA_VIPS_ENTRY(g_object_unref);
  KOVRA_VIPS_ENTRY(g_signal_connect_data);
  KOVRA_VIPS_ENTRY(g_log_set_handler);
#undef KOVRA_VIPS_ENTRY
};

// The entry points, loaded and libvips started on the first call; null when the library cannot
// be loaded, lacks an entry point, is of another ABI or does not start.
const VipsLibrary* vips_library();

}  // namespace kovra::tools_files::image_read
