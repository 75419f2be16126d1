#pragma once
// Immutable text shared by all its copies. A screenshot's base64 text travels from the journal
// through every plan of a run to the request body: copying a message copies a pointer, never the
// megabytes. What depends only on the bytes (their SHA-256 digest, the length of their JSON string
// form) is worked out once, on first use from any thread, and kept with them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kovra {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text);  // NOLINT implicit: the shared form of a text
  SharedText(std::string_view text) : SharedText(std::string(text)) {}  // NOLINT
  SharedText(const char* text) : SharedText(std::string(text)) {}       // NOLINT

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT implicit: read as text
  const char* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

  // Lowercase hexadecimal SHA-256 of the text.
  const std::string& sha256_hex() const;
  // The length of the text once escaped as the contents of a JSON string by the compact writer;
  // equal to size() when nothing needs an escape, as for base64.
  std::uint64_t escaped_size() const;

  bool operator==(const SharedText& other) const { return state_ == other.state_ || view_ == other.view_; }
  // A text of any other form compares by its bytes.
  bool operator==(std::string_view other) const { return view_ == other; }
  bool operator==(const std::string& other) const { return view_ == other; }
  bool operator==(const char* other) const { return view_ == other; }

 private:
  struct State;
  std::shared_ptr<const State> state_;
  std::string_view view_ = "";  // the state's text, which never changes; never a null pointer
};

}  // namespace kovra
