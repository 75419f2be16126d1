// The compiled-in encodings and the model names that use them (js-tiktoken's list, exact names).
#include "kovra/tokenizer/registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>

#include "encoding_data.hpp"

extern "C" {
// Only the addresses of these symbols matter: each pair marks a table's first byte and the
// position just past its last, so the size comes from subtraction and no terminating zero is
// needed.
extern const char kovra_table_o200k_base[];
extern const char kovra_table_o200k_base_end[];
extern const char kovra_table_cl100k_base[];
extern const char kovra_table_cl100k_base_end[];
}

namespace kovra::tokenizer {
namespace {

// A table that does not read is a broken build, never bad input: stop with its name.
std::unique_ptr<Encoding> build(std::string_view name, const char* begin, const char* end) {
  // The view covers static data, so the texts and tokens that the result keeps pointing into stay
  // valid for the whole process.
  auto data = read_table(std::string_view(begin, static_cast<std::size_t>(end - begin)));
  if (!data) {
    // A string_view need not end in a zero byte, so the name is printed with an explicit length.
    std::fprintf(stderr, "compiled-in rank table %.*s: %s\n", static_cast<int>(name.size()),
                 name.data(), data.error().message.c_str());
    std::abort();
  }
  return std::make_unique<Encoding>(name, std::move(*data));
}

// Dated names need entries of their own, since no prefix is tried: "gpt-4-0613" is found here,
// "gpt-4-0614" would not be.
constexpr std::string_view cl100k_models[] = {
    "gpt-3.5-turbo-instruct-0914", "gpt-3.5-turbo-instruct", "gpt-3.5-turbo-16k-0613",
    "gpt-3.5-turbo-16k",           "gpt-3.5-turbo-0613",     "gpt-3.5-turbo-0301",
    "gpt-3.5-turbo",               "gpt-4-32k-0613",         "gpt-4-32k-0314",
    "gpt-4-32k",                   "gpt-4-0613",             "gpt-4-0314",
    "gpt-4",                       "gpt-3.5-turbo-1106",     "gpt-35-turbo",
    "gpt-4-1106-preview",          "gpt-4-vision-preview",   "gpt-3.5-turbo-0125",
    "gpt-4-turbo",                 "gpt-4-turbo-2024-04-09", "gpt-4-turbo-preview",
    "gpt-4-0125-preview",          "text-embedding-ada-002", "text-embedding-3-small",
    "text-embedding-3-large"};


constexpr std::string_view o200k_models[] = {
    "gpt-4o",
    "gpt-4o-2024-05-13",
    "gpt-4o-2024-08-06",
    "gpt-4o-2024-11-20",
    "gpt-4o-mini-2024-07-18",
    "gpt-4o-mini",
    "gpt-4o-search-preview",
    "gpt-4o-search-preview-2025-03-11",
    "gpt-4o-mini-search-preview",
    "gpt-4o-mini-search-preview-2025-03-11",
    "gpt-4o-audio-preview",
    "gpt-4o-audio-preview-2024-12-17",
    "gpt-4o-audio-preview-2024-10-01",
    "gpt-4o-mini-audio-preview",
    "gpt-4o-mini-audio-preview-2024-12-17",
    "o1",
    "o1-2024-12-17",
    "o1-mini",
    "o1-mini-2024-09-12",
    "o1-preview",
    "o1-preview-2024-09-12",
    "o1-pro",
    "o1-pro-2025-03-19",
    "o3",
    "o3-2025-04-16",
    "o3-mini",
    "o3-mini-2025-01-31",
    "o4-mini",
    "o4-mini-2025-04-16",
    "chatgpt-4o-latest",
    "gpt-4o-realtime",
    "gpt-4o-realtime-preview-2024-10-01",
    "gpt-4o-realtime-preview-2024-12-17",
    "gpt-4o-mini-realtime-preview",
    "gpt-4o-mini-realtime-preview-2024-12-17",
    "gpt-4.1",
    "gpt-4.1-2025-04-14",
    "gpt-4.1-mini",
    "gpt-4.1-mini-2025-04-14",
    "gpt-4.1-nano",
    "gpt-4.1-nano-2025-04-14",
    "gpt-4.5-preview",
    "gpt-4.5-preview-2025-02-27",
    "gpt-5",
    "gpt-5-2025-08-07",
    "gpt-5-nano",
    "gpt-5-nano-2025-08-07",
    "gpt-5-mini",
    "gpt-5-mini-2025-08-07",
    "gpt-5-chat-latest"};

bool listed(std::span<const std::string_view> names, std::string_view model) {
  for (std::string_view name : names) {
    if (name == model) return true;
  }
  return false;
}

}  // namespace

// Each static is built when its own branch is first reached, so a process that uses one encoding
// never pays for the other. The language lets one thread build while others arriving at the same
// time wait, and later calls just return the same pointer. The caller must not delete it.
const Encoding* encoding(std::string_view name) {
  if (name == "o200k_base") {
    // The literal is passed rather than `name` because Encoding stores only a view, and the
    // caller's buffer may not outlive this call.
    static const auto o200k = build("o200k_base", kovra_table_o200k_base, kovra_table_o200k_base_end);
    return o200k.get();
  }
  if (name == "cl100k_base") {
    static const auto cl100k =
        build("cl100k_base", kovra_table_cl100k_base, kovra_table_cl100k_base_end);
    return cl100k.get();
  }
  return nullptr;
}

// No model stands in both lists, so the order of the two checks does not affect the answer. The
// returned views are of literals and never dangle.
std::optional<std::string_view> encoding_name_for_model(std::string_view model) {
  if (listed(o200k_models, model)) return "o200k_base";
  if (listed(cl100k_models, model)) return "cl100k_base";
  return std::nullopt;
}

// Both names the lookup can return are known to `encoding`, so null here means the model is
// unlisted. The first call for an encoding also bears the cost of building it.
const Encoding* encoding_for_model(std::string_view model) {
  const auto name = encoding_name_for_model(model);
  return name ? encoding(*name) : nullptr;
}

}  // namespace kovra::tokenizer
