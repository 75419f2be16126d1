/*
 * Converts skill records to and from JSON, carries skill errors inside the general Error type, and
 * reads single files out of a stored revision. Text input goes through read_text, which parses a
 * node tree, limits its nesting and then runs the record's codec; input that is already a JSON
 * value goes to the codec helper without that depth check. SkillError::to_error leaves a marker in
 * the error's params, and error_text and pass_on use SkillError::of to find it again.
 * SkillRevision::file puts each path through safe_path before the lookup, and resources calls it
 * for every stored file.
 */
#include "kovra/agent_skills/records.hpp"

#include <charconv>
#include <memory>

#include "kovra/agent_skills/records_codecs.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_skills {

namespace {

// Key in an error's params that tells a skill error from others. to_error writes it and of looks
// it up, so both must use the same text.
constexpr std::string_view kSkillErrorMarker = "skill_error";

// Skill records nest at most this deep in text, their own object or array being the first level.
constexpr std::size_t kMaxTextDepth = 127;

// A scalar counts 0 and an empty array or object counts 1. For {"a":[1]} the number gives 0, the
// array 1 and the object 2.
std::size_t depth(const json::Node& n) {
  std::size_t deepest = 0;
  if (n.type == json::Node::Type::array) {
    for (const auto& e : n.items) deepest = std::max(deepest, depth(e));
  } else if (n.type == json::Node::Type::object) {
    for (const auto& m : n.members) deepest = std::max(deepest, depth(m.value));
  } else {
    return 0;
  }
  return deepest + 1;
}

// Malformed text fails in the parser before the depth is looked at. A record nested 127 levels
// deep is read; one with 128 is refused before the codec sees it.
template <class T>
Result<T> read_text(std::string_view text) {
  KOVRA_TRY(json::Node n, json::parse_tree(text));
  if (depth(n) > kMaxTextDepth) return json::json_error("recursion limit exceeded");
  T out{};
  KOVRA_TRY_VOID(json::Codec<T>::read(n, out, json::Path{}));
  return out;
}

}  // namespace

Error SkillError::to_error() const {
  return Error::coded(Error::Code::read(code), message, json::Object{{kSkillErrorMarker, true}});
}

// A marker that is missing, not a boolean or false gives nullopt, so an error that merely has
// params is not taken for a skill error.
std::optional<SkillError> SkillError::of(const Error& error) {
  if (!error.params) return std::nullopt;
  const auto* marker = error.params->if_contains(kSkillErrorMarker);
  if (marker == nullptr || !marker->is_bool() || !marker->get_bool()) return std::nullopt;
  return SkillError{error.code, error.message};
}

// Code and message pass through the JSON writer, so quotes and line breaks in them come out
// escaped. The inner block ends the writer's life before the closing text is appended to the same
// string.
std::string SkillError::debug_string() const {
  std::string out = "SkillError { code: ";
  {
    json::Writer w(out);
    w.string(code);
    w.raw(std::string_view(", message: "));
    w.string(message);
  }
  out += " }";
  return out;
}

// A skill error answers with its code, any other error with its message. The result is a view, so
// it must not be used after the error is gone.
std::string_view error_text(const Error& error) {
  if (SkillError::of(error)) return error.code;
  return error.message;
}

// Rebuilds a skill error from its code alone, which drops the message and the marker. Other errors
// go through unchanged.
Error pass_on(Error error) {
  if (auto skill = SkillError::of(error)) return Error::coded(Error::Code::read(skill->code));
  return error;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> SkillDescriptor::meta(std::string_view key) const {
  // The outer map holds the front matter fields, and the one called "metadata" is itself an
  // object; the key is looked up in that inner object.
  auto it = metadata.find("metadata");
  if (it == metadata.end() || !it->second.is_object()) return std::nullopt;
  const auto* value = it->second.get_object().if_contains(boost::json::string_view(key.data(), key.size()));
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string().data(), value->get_string().size());
}

// Zero stands for a missing, malformed or too large version as well as for a written 0. " +12 "
// gives 12, while "1.2", "-3" and "+" give 0.
std::uint64_t SkillDescriptor::version() const {
  auto text = meta("kovra-version");
  if (!text) return 0;
  std::string_view digits = unicode::trim(*text);
  // std::from_chars does not accept a plus sign, so a single one is removed first; a second one
  // fails the digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // 18446744073709551616, one more than 64 bits hold, passes the digit check and is caught here as
  // out of range.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// The source must match too, so a skill from elsewhere cannot have itself preloaded by its own
// metadata.
bool SkillDescriptor::preloaded() const { return source == "system" && meta("kovra-load") == "always"; }

Result<SkillDescriptor> SkillDescriptor::from_json(std::string_view text) { return read_text<SkillDescriptor>(text); }
Result<SkillDescriptor> SkillDescriptor::from_value(const json::Value& value) {
  return json::read_value<SkillDescriptor>(value);
}
void SkillDescriptor::to_json(json::Sink& sink) const { json::write_text(sink, *this); }
std::string SkillDescriptor::to_json() const { return json::to_text(*this); }
json::Value SkillDescriptor::to_value() const { return json::to_json_value(*this); }

json::Value SkillResource::to_value() const { return json::to_json_value(*this); }

// ---------------------------------------------------------------------------------------------

Result<void> safe_path(std::string_view path) {
  const Error refused = Error::coded(kUnsafePath);
  if (path.empty() || path.size() > 1024 || path.front() == '/') return refused;
  // The explicit length 3 keeps the zero byte in the set; a plain literal would end before it.
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return refused;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a/b" yields "a" and then "b". "a//b" and "a/" each yield an empty component and are
    // refused, as is a dot component at any level.
    if (component.empty() || component == "." || component == "..") return refused;
    if (slash == std::string_view::npos) return ok();
    start = slash + 1;
  }
}

Result<std::string> SkillRevision::file(std::string_view path) const {
  KOVRA_TRY_VOID(safe_path(path));
  auto it = files.find(std::string(path));
  if (it == files.end())
    return SkillError{std::string(kResourceUnavailable), "Choose a resource in the installed skill."}.to_error();
  return base64::decode_strict(it->second);
}

// Hash and size describe the decoded bytes, not the stored base64. One file that cannot be read
// fails the whole list.
Result<std::vector<SkillResource>> SkillRevision::resources() const {
  std::vector<SkillResource> out;
  out.reserve(files.size());
  for (const auto& [path, text] : files) {
    KOVRA_TRY(std::string bytes, file(path));
    out.push_back(SkillResource{path, sha256_hex(bytes), bytes.size()});
  }
  return out;
}

Result<SkillRevision> SkillRevision::from_json(std::string_view text) { return read_text<SkillRevision>(text); }
Result<SkillRevision> SkillRevision::from_value(const json::Value& value) {
  return json::read_value<SkillRevision>(value);
}
void SkillRevision::to_json(json::Sink& sink) const { json::write_text(sink, *this); }
std::string SkillRevision::to_json() const { return json::to_text(*this); }

std::string to_json(const std::vector<SkillDescriptor>& descriptors) { return json::to_text(descriptors); }
json::Value to_value(const std::vector<SkillDescriptor>& descriptors) { return json::to_json_value(descriptors); }
json::Value to_value(const std::vector<SkillResource>& resources) { return json::to_json_value(resources); }

}  // namespace kovra::agent_skills
