// Any bytes: the scan, the whole-text check and the streaming check fed in two pieces agree; the
// bytes before the scan's stop are well-formed, and a fault's length leaves them ill-formed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kovra/base/unicode.hpp"
#include "kovra/base/utf8_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace unicode = kovra::unicode;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const unicode::Utf8Scan scan = unicode::scan_utf8(bytes);
  if (scan.valid != unicode::is_valid_utf8(bytes) || scan.valid != (scan.valid_up_to == size)) std::abort();
  if (!unicode::is_valid_utf8(bytes.substr(0, scan.valid_up_to))) std::abort();
  if (scan.error_len && unicode::is_valid_utf8(bytes.substr(scan.valid_up_to, *scan.error_len))) std::abort();
  unicode::Utf8Check stream;
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const bool fed = stream.feed(bytes.substr(0, cut)) && stream.feed(bytes.substr(cut));
  if ((fed && stream.finish()) != scan.valid) std::abort();
  return 0;
}
