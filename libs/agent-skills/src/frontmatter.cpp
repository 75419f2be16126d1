// The front matter of a SKILL.md and the body that follows it.

#include "kovra/agent_skills/package.hpp"
#include "utf8.hpp"
#include "yaml_reader.hpp"

namespace kovra::agent_skills {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kFence = "---";

}  // namespace

Result<FrontMatter> frontmatter(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::size_t start = 0;
  if (text.starts_with("---\r\n")) {
    start = 5;
  } else if (text.starts_with("---\n")) {
    start = 4;
  } else {
    return Error::coded(kMissingFrontmatter);
  }
  // The scan gives up once a line starts past the limit, without reading the rest of the file.
  for (std::size_t line = start; line < text.size();) {
    if (line - start > kMaxFrontmatterBytes) return Error::coded(kFrontmatterTooLarge);
    const std::size_t feed = text.find('\n', line);
    const std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
    std::string_view content = text.substr(line, next - line);
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    if (content != kFence) {
      line = next;
      continue;
    }
    KOVRA_TRY(json::Value value, read_yaml(text.substr(start, line - start)));
    if (!value.is_object()) return Error::coded(kInvalidFrontmatter);
    return FrontMatter{std::move(value.get_object()), std::string(text.substr(next))};
  }
  return Error::coded(kUnterminatedFrontmatter);
}

Result<std::string> SkillRevision::body() const {
  KOVRA_TRY(std::string bytes, file(kEntrypoint));
  KOVRA_TRY_VOID(check_utf8(bytes));
  KOVRA_TRY(FrontMatter parts, frontmatter(bytes));
  return std::move(parts.body);
}

}  // namespace kovra::agent_skills
