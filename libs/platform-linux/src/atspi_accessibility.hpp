#pragma once
// Accessibility on AT-SPI 2 (libatspi), used from one thread: the capture helper's main thread.
// Elements are named by their application's bus name and object path; AT-SPI's roles and states
// are read as the attribute words the helper's rules use, its character offsets converted to
// UTF-16 units, and its failures mapped onto the accessibility result codes.

#include <functional>
#include <memory>

#include "kovra/platform/accessibility.hpp"

namespace kovra::platform_linux {

class AtspiAccessibility final : public platform::Accessibility {
 public:
  AtspiAccessibility();
  ~AtspiAccessibility() override;

  // Whether the accessibility registry answers.
  bool available();
  // AT-SPI cannot raise a window: windows offer "AXRaise" once the window manager is given to
  // ask, with the window's process and frame; it answers whether the window became active.
  void raise_windows_with(std::function<bool(int pid, const platform::RectF& frame)> raise);

  platform::AxRef application(int pid) override;
  int set_timeout(const platform::AxRef& element, double seconds) override;
  void limit_calls(std::optional<std::chrono::milliseconds> budget) override;
  platform::AxCopy copy(const platform::AxRef& element, std::string_view attribute) override;
  platform::AxCopy copy_range(const platform::AxRef& element, std::string_view attribute, std::uint64_t index,
                              std::uint64_t max) override;
  int action_names(const platform::AxRef& element, std::vector<std::string>& names) override;
  int settable(const platform::AxRef& element, std::string_view attribute, bool& settable) override;
  int set(const platform::AxRef& element, std::string_view attribute, const platform::AxValue& value) override;
  int perform(const platform::AxRef& element, std::string_view action) override;
  int pid(const platform::AxRef& element, int& pid) override;
  int element_at(int pid, platform::PointF at, platform::AxRef& element) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::platform_linux
