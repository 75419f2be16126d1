// Title requests, the reading of the model's answer and the normalisation of title text.
// Character counts are Unicode scalar values; white space is Unicode White_Space.
#include "kovra/agent_core/titles.hpp"

#include <array>

#include "kovra/base/unicode.hpp"

namespace kovra::agent_core::titles {

// The 60 characters asked for match kTitleCharacters, but normalize enforces the limit whatever
// the model sends.
const std::string_view kPrompt =
    "Create one concise semantic title for this conversation. Use the same language and writing system as the "
    "user's message. This applies to every language. Capture the user's intent or topic instead of copying a "
    "greeting or the first message verbatim. Keep it a short complete phrase of at most 60 characters. Do not "
    "add quotation marks, prefixes, labels, or ending punctuation.";

namespace {

constexpr std::size_t kMessageCharacters = 600;
constexpr std::size_t kTitleCharacters = 60;
constexpr std::string_view kEllipsis = "\u2026";

// Every run of white space as one space, none at either end. Other bytes are copied as they are.
std::string collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // White space is only remembered here and written before the next visible character, so a run at
  // the end leaves nothing behind.
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = unicode::next(text, i);
    if (unicode::is_white_space(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// The text without the characters of `set` at its start.
std::string_view strip_start(std::string_view text, std::u32string_view set, bool white_space = false) {
  std::size_t i = 0;
  while (i < text.size()) {
    // `next` reads ahead and `i` follows only once the character is to be dropped, so the first
    // one kept stays whole.
    std::size_t next = i;
    const char32_t c = unicode::next(text, next);
    if (!in(c, set) && !(white_space && unicode::is_white_space(c))) break;
    i = next;
  }
  return text.substr(i);
}

// The byte offset where the last character of text[0, end) starts.
std::size_t last_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view strip_end(std::string_view text, std::u32string_view set) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = last_start(text, end), probe = start;
    if (!in(unicode::next(text, probe), set)) break;
    end = start;
  }
  return text.substr(0, end);
}

// Cuts at the last space within the first 60 characters and drops punctuation left hanging there.
// Text with no such space, such as one long word, keeps 59 characters. The ellipsis brings either
// form to at most 60. Looking for a plain space is enough because normalize has already collapsed
// the white space.
std::string shorten(std::string_view text) {
  const std::string_view head = text.substr(0, unicode::prefix_bytes(text, kTitleCharacters));
  if (const std::size_t space = head.rfind(' '); space != std::string_view::npos) {
    const std::string_view kept = strip_end(head.substr(0, space), U" ,.;:-\u2013\u2014");
    if (!kept.empty()) return std::string(kept) + std::string(kEllipsis);
  }
  const std::string_view first = text.substr(0, unicode::prefix_bytes(text, kTitleCharacters - 1));
  return std::string(unicode::trim_end(first)) + std::string(kEllipsis);
}

// The first line that holds more than white space; a carriage return before the line feed is not
// part of the line.
std::string_view first_line(std::string_view text) {
  while (true) {
    const std::size_t feed = text.find('\n');
    // Without a line feed `feed` is npos and substr takes all that is left, which makes the last
    // line go through the same test.
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!unicode::is_blank(line)) return line;
    if (feed == std::string_view::npos) return {};
    text.remove_prefix(feed + 1);
  }
}

// Removes one label at most, whatever its letter case. The comparison takes as many bytes as the
// label has, which works because the capital forms of these letters are as long in UTF-8 as the
// small ones. "Title: Trip" leaves " Trip", and normalize removes the space.
std::string_view without_label(std::string_view line) {
  constexpr std::array<std::string_view, 4> labels = {"title:", "title\uFF1A", "ti\u00EAu \u0111\u1EC1:",
                                                      "ti\u00EAu \u0111\u1EC1\uFF1A"};
  for (std::string_view label : labels) {
    if (line.size() >= label.size() && unicode::to_lower(line.substr(0, label.size())) == label) {
      return line.substr(label.size());
    }
  }
  return line;
}

}  // namespace

// The schema allows one member, the string `title`, which is the key that read looks up.
json::Value output() {
  json::Object title;
  title["type"] = "string";
  json::Object properties;
  properties["title"] = std::move(title);
  json::Object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = json::Array{json::Value("title")};
  schema["additionalProperties"] = false;
  json::Object format;
  format["name"] = "conversation_title";
  format["schema"] = std::move(schema);
  return format;
}

ports::ModelRequest request(agent_types::settings::Settings settings, std::string_view text, bool structured) {
  settings.web_search.reset();
  settings.image_generation.reset();
  settings.supports_tools = false;
  settings.max_output_tokens = 2048;
  // Collapsed before it is cut, so runs of white space do not use up the 600 characters. The cut
  // falls on a character boundary, and the resize can only shorten.
  std::string message = collapse(text);
  message.resize(unicode::prefix_bytes(message, kMessageCharacters));
  ports::ModelRequest r;
  r.settings = std::move(settings);
  r.system = std::string(kPrompt);
  r.messages.push_back(agent_types::context::Message::from_text("user", std::move(message)));
  // The output format is the only difference between the structured and the plain request.
  if (structured) r.output_format = output();
  return r;
}

// The order matters: outer quotes go first, which uncovers Markdown marks at the start and
// punctuation at the end. "## Trip plan." inside double quotes becomes Trip plan. Text made only
// of such characters, like "***", gives no title.
std::optional<std::string> normalize(std::string_view text) {
  const std::string collapsed = collapse(text);
  std::string_view t = collapsed;
  t = strip_start(t, U"\"'` ");
  t = strip_end(t, U"\"'` ");
  // The set is a list of single characters, so the hyphen stands for itself and not for a range.
  t = strip_start(t, U"#*->_", /*white_space=*/true);
  t = strip_end(t, U".\u3002!\uFF01?\uFF1F:\uFF1A;\uFF1B,\uFF0C");
  t = unicode::trim(t);
  if (t.empty()) return std::nullopt;
  if (unicode::count_scalars(t) <= kTitleCharacters) return std::string(t);
  return shorten(t);
}

// Reads both kinds of answer, with or without a code fence. The longer fence is tested first, or
// the word json would stay at the front of the text.
std::optional<std::string> read(std::string_view answer) {
  std::string_view t = unicode::trim(answer);
  if (t.starts_with("```json")) {
    t.remove_prefix(7);
  } else if (t.starts_with("```")) {
    t.remove_prefix(3);
  }
  if (t.ends_with("```")) t.remove_suffix(3);
  t = unicode::trim(t);
  if (!t.empty() && t.front() == '{') {
    if (auto parsed = json::parse(t); parsed && parsed->is_object()) {
      const json::Value* title = parsed->get_object().if_contains("title");
      // An object without a string title gives nothing, so raw JSON does not end up as the title.
      // Text that starts with a brace but does not parse as an object is read as a plain line.
      if (title == nullptr || !title->is_string()) return std::nullopt;
      return normalize(std::string_view(title->get_string()));
    }
  }
  return normalize(without_label(first_line(t)));
}

}  // namespace kovra::agent_core::titles
