#pragma once
// What this test program gives back to the heap, searched for a secret: while a FreedMemoryWatch
// lives, every block released through operator delete is searched for its text before it goes.
// Memory freed while no watch lives is not searched.

#include <cstddef>
#include <string_view>

namespace kovra::testing {

class FreedMemoryWatch {
 public:
  // `text` must be at most 256 bytes.
  explicit FreedMemoryWatch(std::string_view text);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Blocks freed so far that held the text.
  std::size_t finds() const;
};

}  // namespace kovra::testing
