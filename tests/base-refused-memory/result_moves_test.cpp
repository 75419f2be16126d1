// A failure moves while memory is refused: the Studio worker refuses allocations past its budget by
// design, and a Result's move is noexcept, so a move that allocated would end the process instead
// of carrying the failure to its reply.

#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "kovra/base/result.hpp"

namespace {

// While set, this thread's allocations are refused as an exhausted heap refuses them.
thread_local bool refusing = false;

void* allocate(std::size_t size) {
  if (refusing) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

// Refuses every allocation of this thread for its lifetime.
class RefusedMemory {
 public:
  RefusedMemory() { refusing = true; }
  ~RefusedMemory() { refusing = false; }
  RefusedMemory(const RefusedMemory&) = delete;
  RefusedMemory& operator=(const RefusedMemory&) = delete;
};

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return refusing ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return refusing ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace kovra {
namespace {

// Texts past any short-string buffer, so that a copy of them would have to allocate.
const std::string kCode = "a_failure_code_long_enough_to_live_on_the_heap";
const std::string kSentence = "A sentence long enough that no short-string buffer holds it.";

Error failure() { return Error::coded(Error::Code::read(kCode), kSentence, boost::json::object{{"errno", 28}}); }

void expect_failure(const Error& error) {
  EXPECT_EQ(error.code, kCode);
  EXPECT_EQ(error.message, kSentence);
  ASSERT_NE(error.params, nullptr);
  EXPECT_EQ(error.params->at("errno").as_int64(), 28);
}

TEST(ResultUnderRefusedMemory, AFailureMovesAndCopiesWithoutAllocating) {
  Result<int> number = failure();
  Result<std::string> text = failure();
  Result<void> nothing = failure();
  Result<int> assigned = 1;
  std::optional<Error> kept;
  bool same = false;
  {
    const RefusedMemory refused;
    Result<int> moved_number = std::move(number);
    Result<std::string> moved_text = std::move(text);
    Result<void> moved_nothing = std::move(nothing);
    assigned = std::move(moved_number);
    const Error copied = moved_text.error();
    kept.emplace(std::move(moved_nothing).error());
    const Error taken = std::move(assigned).error();
    same = copied == taken;
  }
  EXPECT_TRUE(same);
  expect_failure(*kept);
}

// The failure's texts outlive every holder but the last: a copy that outlives its source reads the
// same texts.
TEST(ResultUnderRefusedMemory, ACopyOutlivesItsSource) {
  std::vector<Error> held;
  held.reserve(1);
  {
    const Result<int> source = failure();
    const RefusedMemory refused;
    held.push_back(source.error());
  }
  expect_failure(held.front());
}

}  // namespace
}  // namespace kovra
