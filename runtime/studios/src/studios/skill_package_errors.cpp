// Package failure codes in the person's words.

#include "kovra/runtime/studios/skill_package_errors.hpp"

namespace kovra::runtime::studios {

namespace {

// Looks up a failure code in a fixed table and returns its Vietnamese sentence. Several codes
// share one sentence, and a code that is not in the table still gives a general sentence.
struct Sentence {
  std::string_view code;
  std::string_view text;
};

constexpr std::string_view kFrontmatter =
    "SKILL.md phải mở đầu bằng phần khai báo giữa hai dòng `---`, có `name` và `description`.";
constexpr std::string_view kStrings = "`compatibility` phải là chuỗi, `metadata` chỉ chứa chuỗi.";

// Codes are compared whole, so the order of rows does not matter while codes stay distinct.
constexpr Sentence kSentences[] = {
    {"skill_invalid_name", "`name` chỉ gồm chữ thường, chữ số và dấu gạch ngang, tối đa 64 ký tự."},
    {"skill_invalid_metadata", kStrings},
    {"skill_invalid_compatibility", kStrings},
    {"skill_package_too_large", "vượt giới hạn 10 MB hoặc 200 tệp."},
    {"skill_missing_frontmatter", kFrontmatter},
    {"skill_invalid_frontmatter", kFrontmatter},
    {"skill_unterminated_frontmatter", kFrontmatter},
    {"skill_frontmatter_too_large", "phần khai báo vượt 64 KB."},
    {"skill_invalid_description_or_body", "cần `description` (tối đa 1024 ký tự) và phần hướng dẫn sau khai báo."},
};

}  // namespace

std::string package_error_sentence(std::string_view text) {
  for (const auto& s : kSentences) {
    if (s.code == text) return std::string(s.text);
  }
  // Keeps the unknown text visible: `abc` gives `không hợp lệ (abc).`
  return "không hợp lệ (" + std::string(text) + ").";
}

}  // namespace kovra::runtime::studios
