#pragma once
// Line diff (Myers, linear space) and its unified form, as edit previews and edit results show it.
// The work is bounded: lines are interned, the common prefix and suffix are trimmed, and a search
// that exceeds its budget gives the rest of its range as one replacement, so a full rewrite of a
// large file still answers quickly with a correct (if not minimal) diff.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::tools_files::diff {

enum class Tag { equal, remove, insert };

struct Op {
  Tag tag;
  std::size_t old_index;
  std::size_t new_index;
  std::size_t old_len;
  std::size_t new_len;
};

// Lines of a text: each ends with its "\n"; text after the last "\n" is one more line.
std::vector<std::string_view> lines(std::string_view text);

// Inner steps a diff may take before it settles for a replacement of what remains.
inline constexpr std::uint64_t kDefaultBudget = 40'000'000;

// The operations turning `a` into `b`, consecutive operations of one kind merged, and removals
// before insertions where they meet.
std::vector<Op> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                           std::uint64_t budget = kDefaultBudget);

// The unified diff of two texts with 3 lines of context, both header lines naming `name`; ""
// when the texts are equal.
std::string unified(std::string_view old_text, std::string_view new_text, std::string_view name,
                    std::uint64_t budget = kDefaultBudget);

}  // namespace kovra::tools_files::diff
