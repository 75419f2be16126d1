#pragma once
// The scripted input back end: a layout a test sets, named keys with the codes of the system the
// helper's rules were written for, and a log of every posted event. A test's hook can make the
// scripted application react to typed text, the way a real one updates its field.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/platform/input.hpp"

namespace kovra::platform {

class ScriptedInput final : public Input {
 public:
  ScriptedInput();

  void set_layout(std::map<char32_t, LayoutKey> layout);
  void set_event_source(bool available);
  void set_button_held(bool held);
  // Which window receives the pointer at a point; none without a hook.
  void set_window_at(std::function<std::optional<std::int64_t>(PointF)> hook);
  // Runs after each posted text, with the text posted.
  void on_text(std::function<void(std::u16string_view)> hook);
  // "key <code> <flags> <pid>", "text <utf-8> <pid>", "mouse <type> <button> <click> <x> <y>",
  // "scroll <x> <y> <delta> <pid>".
  std::vector<std::string> log();

  std::optional<std::uint16_t> named_key(std::string_view name) override;
  std::optional<LayoutKey> layout_key(char32_t c) override;
  bool event_source() override;
  Result<void> post_key(std::uint16_t code, std::uint64_t flags, int pid) override;
  Result<void> post_text(std::u16string_view text, int pid) override;
  Result<void> post_mouse(std::span<const MouseEvent> events) override;
  Result<void> post_scroll(PointF at, std::int32_t delta, int pid) override;
  bool button_held() override;
  std::optional<std::int64_t> window_at(PointF at) override;

 private:
  std::mutex mu_;
  std::map<char32_t, LayoutKey> layout_;
  bool source_ = true;
  bool held_ = false;
  std::function<std::optional<std::int64_t>(PointF)> window_at_;
  std::function<void(std::u16string_view)> on_text_;
  std::vector<std::string> log_;
};

}  // namespace kovra::platform
