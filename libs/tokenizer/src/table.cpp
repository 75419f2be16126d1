// Reading the compact rank tables that tools/rank_tables.py generates from js-tiktoken.
#include <cstring>

#include "encoding_data.hpp"

namespace kovra::tokenizer {
namespace {

// A cursor over the table. Every read checks the remaining length first, so a failed one moves
// nothing and leaves its output as it was.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool u8(std::uint32_t& v) {
    if (rest_.empty()) return false;
    v = static_cast<unsigned char>(rest_[0]);
    rest_.remove_prefix(1);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (rest_.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
    // Least significant byte first: 01 02 00 00 reads as 1 + 2 * 256 = 513. The top byte is
    // widened to unsigned before its shift, which could otherwise reach the sign bit of an int.
    v = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
    rest_.remove_prefix(4);
    return true;
  }
  bool bytes(std::uint32_t n, std::string_view& v) {
    if (rest_.size() < n) return false;
    v = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

Result<std::unique_ptr<const Encoding::Data>> read_table(std::string_view table) {
  Reader in(table);
  std::string_view magic, source;
  std::uint32_t version = 0, n = 0;
  if (!in.bytes(4, magic) || magic != "KVTK" || !in.u8(version) || version != 1) {
    return Error::coded("tokenizer_table", "not a rank table of version 1");
  }
  if (!in.u32(n) || !in.bytes(n, source)) return Error::coded("tokenizer_table", "truncated pattern");
  auto pattern = Pattern::compile(source);
  if (!pattern) return std::move(pattern).error();
  std::vector<Special> specials;
  if (!in.u32(n)) return Error::coded("tokenizer_table", "truncated special tokens");
  for (std::uint32_t i = 0; i < n; ++i) {
    Special s;
    std::uint32_t len = 0;
    // An empty text must be refused: the scan in `run` would find it at every position and never
    // advance.
    if (!in.u32(s.rank) || !in.u32(len) || !in.bytes(len, s.text) || s.text.empty()) {
      return Error::coded("tokenizer_table", "truncated special token");
    }
    specials.push_back(s);
  }
  std::vector<std::string_view> tokens;
  if (!in.u32(n)) return Error::coded("tokenizer_table", "truncated token count");
  tokens.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t len = 0;
    std::string_view token;
    // The length is one byte, so a token has 1 to 255 bytes. No rank is stored: a token's place in
    // the list is its rank, so the order must be kept.
    if (!in.u8(len) || len == 0 || !in.bytes(len, token)) return Error::coded("tokenizer_table", "truncated token");
    tokens.push_back(token);
  }
  // Leftover bytes mean the counts do not describe this table, so it is rejected whole.
  if (!in.at_end()) return Error::coded("tokenizer_table", "bytes after the last token");
  auto data = std::unique_ptr<Encoding::Data>(
      new Encoding::Data{std::move(*pattern), RankMap(std::move(tokens)), std::move(specials)});
  return std::unique_ptr<const Encoding::Data>(std::move(data));
}

}  // namespace kovra::tokenizer
