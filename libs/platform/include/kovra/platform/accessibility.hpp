#pragma once
// Accessibility elements of other applications: typed attribute reads and writes, actions, and
// the owning process, with the result codes of the accessibility API the helper's rules are
// written against (0 and -25200 to -25212). A back end maps its own failures onto these codes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/platform/geometry.hpp"

namespace kovra::platform {

namespace ax_error {
inline constexpr int success = 0;
inline constexpr int failure = -25200;
inline constexpr int illegal_argument = -25201;
inline constexpr int invalid_element = -25202;
inline constexpr int cannot_complete = -25204;
inline constexpr int attribute_unsupported = -25205;
inline constexpr int action_unsupported = -25206;
inline constexpr int not_implemented = -25208;
inline constexpr int api_disabled = -25211;
inline constexpr int no_value = -25212;
}  // namespace ax_error

// An element's identity: equal references name the same element. On AT-SPI the pair is the
// application's bus name and the object's path.
struct AxRef {
  std::string bus;
  std::string path;
  bool operator==(const AxRef&) const = default;
  bool empty() const { return path.empty(); }
};

struct AxSize {
  double width = 0;
  double height = 0;
  bool operator==(const AxSize&) const = default;
};

// A range of text in UTF-16 units.
struct AxRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const AxRange&) const = default;
};

// An attribute's value. Text is UTF-8 here; the rules that count UTF-16 units convert.
struct AxValue;
using AxArray = std::vector<AxValue>;
struct AxOther {
  bool operator==(const AxOther&) const = default;
};
struct AxValue {
  std::variant<AxOther, std::string, bool, double, AxRef, AxArray, PointF, AxSize, AxRange> value;
  bool operator==(const AxValue&) const = default;
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
};

struct AxCopy {
  int error = ax_error::success;
  AxValue value;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  virtual AxRef application(int pid) = 0;
  // Bounds the time one call on the element may take.
  virtual int set_timeout(const AxRef& element, double seconds) = 0;
  // Bounds the calls of one request as a whole: from now on, none ends later than `budget` from
  // now, whatever its own time-out; none lifts the bound. A call left no time fails as one that
  // timed out.
  virtual void limit_calls(std::optional<std::chrono::milliseconds> budget) { (void)budget; }
  virtual AxCopy copy(const AxRef& element, std::string_view attribute) = 0;
  // At most `max` values of an array attribute from `index`.
  virtual AxCopy copy_range(const AxRef& element, std::string_view attribute, std::uint64_t index,
                            std::uint64_t max) = 0;
  virtual int action_names(const AxRef& element, std::vector<std::string>& names) = 0;
  virtual int settable(const AxRef& element, std::string_view attribute, bool& settable) = 0;
  virtual int set(const AxRef& element, std::string_view attribute, const AxValue& value) = 0;
  virtual int perform(const AxRef& element, std::string_view action) = 0;
  virtual int pid(const AxRef& element, int& pid) = 0;
  // The deepest element of application `pid` under a global point (a hit test).
  virtual int element_at(int /*pid*/, PointF /*at*/, AxRef& /*element*/) { return ax_error::not_implemented; }
};

struct AxRefHash {
  std::size_t operator()(const AxRef& r) const {
    return std::hash<std::string>{}(r.bus) * 31 + std::hash<std::string>{}(r.path);
  }
};

}  // namespace kovra::platform
