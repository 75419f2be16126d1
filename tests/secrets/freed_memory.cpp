// The program's own operator new and delete: plain malloc and free, with the search of
// FreedMemoryWatch before a block is freed.

#include "secrets/freed_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kovra::testing {
namespace {

// Replaces the program's global allocation operators so that freed blocks can be searched. A watch
// copies its text here and raises the flag; each operator delete then passes through release,
// which searches the block and counts a match before freeing it. This state is shared by the whole
// program, so one watch can live at a time.
char watched[256];
std::size_t watched_size = 0;
std::atomic<bool> watching{false};
std::atomic<std::size_t> found{0};

void search(void* block, std::size_t size) noexcept {
  // The acquire load pairs with the release store in the constructor: a thread that sees the flag
  // also sees the text and its size.
  if (block == nullptr || !watching.load(std::memory_order_acquire)) return;
  // Counts blocks, not occurrences: a block holding the text twice adds one.
  if (::memmem(block, size, watched, watched_size) != nullptr) found.fetch_add(1);
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would be taken for exhausted memory, so one byte is asked for
  // instead.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void release(void* block) noexcept {
  // The usable size can exceed the requested one, so the slack at the block's end is searched too.
  search(block, block == nullptr ? 0 : ::malloc_usable_size(block));
  std::free(block);
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::string_view text) {
  assert(text.size() <= sizeof watched && !watching.load());
  std::memcpy(watched, text.data(), text.size());
  watched_size = text.size();
  found.store(0);
  // Raised last, once text, size and count are in place.
  watching.store(true, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() { watching.store(false, std::memory_order_release); }

std::size_t FreedMemoryWatch::finds() const { return found.load(); }

}  // namespace kovra::testing

void* operator new(std::size_t size) { return kovra::testing::allocate(size); }
void* operator new[](std::size_t size) { return kovra::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { kovra::testing::release(block); }
void operator delete[](void* block) noexcept { kovra::testing::release(block); }
void operator delete(void* block, std::size_t) noexcept { kovra::testing::release(block); }
void operator delete[](void* block, std::size_t) noexcept { kovra::testing::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { kovra::testing::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { kovra::testing::release(block); }
