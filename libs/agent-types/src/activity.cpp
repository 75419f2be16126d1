#include "kovra/agent_types/activity.hpp"

#include <vector>

#include "kovra/agent_types/hosted.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_types::activity {

inline constexpr std::array<std::string_view, 2> kPhaseNames = {"running", "long"};
std::span<const std::string_view> enum_names(ActivityPhase) { return kPhaseNames; }

}  // namespace kovra::agent_types::activity

namespace kovra::json {

template <>
struct Codec<agent_types::activity::Activity> : Record<agent_types::activity::Activity> {
  using T = agent_types::activity::Activity;
  static constexpr std::string_view name = "Activity";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("kind", &T::kind), defaulted("phase", &T::phase),
                           defaulted("params", &T::params),
                           omit_absent("elapsed_seconds", &T::elapsed_seconds));
  }
};

}  // namespace kovra::json

namespace kovra::agent_types::activity {

namespace {

constexpr std::size_t kMaxParamChars = 60;
constexpr std::string_view kEllipsis = "\u2026";

bool is_separator(char32_t c) {
  return c == U' ' || c == U'-' || c == U'.' || c == U'/' || c == U':' || c == U'_';
}

bool is_acronym(std::string_view word) {
  if (word.size() <= 1) return false;
  for (std::size_t i = 0; i < word.size();) {
    char32_t c = unicode::next(word, i);
    if (!unicode::is_uppercase(c) && !(c >= U'0' && c <= U'9')) return false;
  }
  return true;
}

// Replaces every occurrence of `from` in `text`, scanning left to right; replaced text is not
// scanned again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  bool changed = false;
  while (true) {
    std::size_t found = text.find(from, at);
    if (found == std::string::npos) break;
    if (!changed) out.reserve(text.size());
    changed = true;
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  if (!changed) return;
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

const json::Value* member(const json::Value* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const json::Object* o = v->if_object();
  if (o == nullptr) return nullptr;
  return o->if_contains(boost::json::string_view(key.data(), key.size()));
}

}  // namespace

Activity Activity::thinking() {
  Activity a;
  a.kind = "thinking";
  return a;
}

Activity Activity::use_tool(std::string_view tool_name) {
  std::string name = readable_name(tool_name);
  return with_params("use_tool", {{"tool", name}});
}

Activity Activity::with_params(std::string_view kind,
                               std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  Activity a;
  a.kind = std::string(kind);
  for (const auto& [name, value] : params) a.params.insert_or_assign(std::string(name), cut(value));
  return a;
}

kovra::Result<Activity> Activity::from_json(std::string_view text) { return json::read_text<Activity>(text); }
kovra::Result<Activity> Activity::from_value(const json::Value& value) { return json::read_value<Activity>(value); }
void Activity::to_json(json::Sink& sink) const { json::write_text(sink, *this); }
std::string Activity::to_json() const { return json::to_text(*this); }
json::Value Activity::to_value() const { return json::to_json_value(*this); }

std::string readable_name(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  bool after_lower_or_digit = false;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size();) {
    std::size_t start = i;
    char32_t c = unicode::next(name, i);
    if (is_separator(c)) {
      end_word();
      after_lower_or_digit = false;
      continue;
    }
    if (unicode::is_uppercase(c) && after_lower_or_digit) end_word();
    word.append(name.substr(start, i - start));
    after_lower_or_digit = unicode::is_lowercase(c) || (c >= U'0' && c <= U'9');
  }
  end_word();

  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    if (is_acronym(w)) out += w;
    else out += unicode::to_lower(w);
  }
  if (!out.empty() && static_cast<unsigned char>(out[0]) < 0x80 && out[0] >= 'a' && out[0] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  }
  return out;
}

std::string cut(std::string_view text) {
  std::string joined;
  std::size_t piece_start = std::string_view::npos;
  auto close_piece = [&](std::size_t end) {
    if (piece_start == std::string_view::npos) return;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(text.substr(piece_start, end - piece_start));
    piece_start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = unicode::next(text, i);
    if (unicode::is_white_space(c)) close_piece(start);
    else if (piece_start == std::string_view::npos) piece_start = start;
  }
  close_piece(text.size());

  if (unicode::count_scalars(joined) <= kMaxParamChars) return joined;
  std::string out(
      unicode::trim_end(std::string_view(joined).substr(0, unicode::prefix_bytes(joined, kMaxParamChars - 1))));
  out += kEllipsis;
  return out;
}

std::string fill(std::string_view templ, const std::map<std::string, std::string>& values) {
  std::string text(templ);
  std::string placeholder;
  for (const auto& [key, value] : values) {
    placeholder.assign("{").append(key).append("}");
    replace_all(text, placeholder, value);
  }
  return text;
}

std::optional<std::string> site(std::string_view url) {
  std::string_view rest = unicode::trim(url);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
    if (rest.empty()) return std::nullopt;
  }
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    host = rest.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.size() >= 4 && host.substr(0, 4) == "www.") host.remove_prefix(4);
  std::string lower = unicode::to_lower(host);
  if (lower.empty()) return std::nullopt;
  return cut(lower);
}

std::optional<Activity> hosted(const hosted::HostedActivity& event) {
  const std::string& status = event.status;
  if (status == "incomplete" || status == "cancelled" || status == "failed") return std::nullopt;
  const bool done = status == "completed";
  const std::string_view action = event.action ? std::string_view(*event.action) : std::string_view();

  if (event.action && (action == "find" || action == "open_page" || action == "find_in_page") && event.url) {
    if (auto host = site(*event.url)) return Activity::with_params("read_file", {{"file", *host}});
  }
  if (event.action && action == "image_generation") {
    if (done) return std::nullopt;
    return Activity::with_params("create_image", {});
  }

  const std::string* query = nullptr;
  if (event.query && !unicode::is_blank(*event.query)) {
    query = &*event.query;
  } else {
    for (const auto& q : event.queries) {
      if (!unicode::is_blank(q)) {
        query = &q;
        break;
      }
    }
  }
  if (query != nullptr) return Activity::with_params(done ? "read_results" : "search_web", {{"query", *query}});
  if (done) return std::nullopt;
  return Activity::with_params("search_web_any", {});
}

std::optional<std::string> sentence(const json::Value& catalog, std::string_view locale,
                                    const Activity& activity, std::optional<std::string_view> who) {
  const json::Value* language = member(member(&catalog, "strings"), locale);
  const json::Value* group = member(language, who ? "agent" : "self");
  const json::Value* templ = member(group, activity.kind);
  if (templ == nullptr || !templ->is_string()) return std::nullopt;

  std::map<std::string, std::string> values = activity.params;
  if (who) values.insert_or_assign("who", std::string(*who));
  const auto& t = templ->get_string();
  std::string text = fill(std::string_view(t.data(), t.size()), values);

  if (activity.phase == ActivityPhase::long_ && activity.elapsed_seconds) {
    const json::Value* elapsed = member(language, "elapsed");
    if (elapsed == nullptr || !elapsed->is_string()) return std::nullopt;
    const auto& e = elapsed->get_string();
    // "seconds" sorts before "text", so a sentence that happens to hold "{seconds}" stays as written.
    return fill(std::string_view(e.data(), e.size()),
                {{"seconds", std::to_string(*activity.elapsed_seconds)}, {"text", std::move(text)}});
  }
  return text;
}

}  // namespace kovra::agent_types::activity
