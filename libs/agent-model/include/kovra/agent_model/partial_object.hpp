#pragma once
// A lenient reader of a JSON object text that is still arriving: it answers the members whose
// values are complete strings (each cut to its first 200 characters), reading every byte once
// however the text is split, so following a long argument text stays linear.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::agent_model::composing {

inline constexpr std::size_t kPreviewChars = 200;

class PartialObject {
 public:
  using Members = std::vector<std::pair<std::string, std::string>>;

  // Reads the part of `text` past what was read before; `text` must begin with every text given
  // earlier. Answers true when the members changed.
  bool advance(std::string_view text);

  const Members& members() const { return members_; }

 private:
  enum class State { start, member, key, colon, value, value_string, skip, skip_string, done };
  enum class Read { finished, invalid, starved };

  Read read_string(std::string_view text, std::string* out, std::size_t cap);
  bool skip_white_space(std::string_view text);  // false when starved mid-character
  void store();

  State state_ = State::start;
  std::size_t pos_ = 0;
  std::string key_;
  std::string value_;
  std::size_t value_chars_ = 0;
  bool keeping_ = true;  // the current character's bytes go into the value
  std::size_t depth_ = 0;
  bool changed_ = false;
  Members members_;
};

}  // namespace kovra::agent_model::composing
