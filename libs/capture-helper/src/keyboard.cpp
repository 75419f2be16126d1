// Keyboard chords and text typing.

#include "kovra/capture_helper/keyboard.hpp"

#include <array>

#include "kovra/base/unicode.hpp"
#include "kovra/base/utf16.hpp"
#include "kovra/capture_helper/failure.hpp"
#include "kovra/capture_helper/focus.hpp"
#include "kovra/capture_helper/input_gates.hpp"

namespace kovra::capture_helper {
namespace {

using capture_wire::KeyModifier;
namespace key_flag = platform::key_flag;

// Turns key chords and literal text into plans and posts them as keyboard events. Preflight ties a
// plan to the window or control published by the last observation, and dispatch checks that tie
// again just before posting. A key press is submitted without confirmation. Text goes out in
// chunks, and each chunk must be read back from the control exactly as predicted before the next
// one is posted.
constexpr std::array<std::string_view, 34> kNamedKeys = {
    "Space", "Enter", "Escape", "Tab", "Backspace", "Delete", "ArrowUp", "ArrowDown", "ArrowLeft",
    "ArrowRight", "Home", "End", "PageUp", "PageDown", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8",
    "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20"};

constexpr auto kTextDeadline = std::chrono::seconds(3);
constexpr auto kChunkDeadline = std::chrono::milliseconds(220);
constexpr auto kReadbackPoll = std::chrono::milliseconds(10);

// Values outside the enumerators add no bits, so such a modifier is dropped from the mask, not
// reported.
std::uint64_t modifier_mask(KeyModifier m) {
  switch (m) {
    case KeyModifier::control:
      return key_flag::control;
    case KeyModifier::shift:
      return key_flag::shift;
    case KeyModifier::alt:
      return key_flag::alt;
    case KeyModifier::super:
      return key_flag::command;
  }
  return 0;
}

bool is_control_scalar(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Matching is exact and case-sensitive. The array size is written out by hand: with fewer names
// than 34, the spare entries would be empty and an empty key would match.
bool is_named_key(std::string_view key) {
  for (const auto name : kNamedKeys) {
    if (name == key) return true;
  }
  return false;
}

// The one scalar of a text made of exactly one, else none.
std::optional<char32_t> single_scalar(std::string_view text) {
  if (text.empty() || !unicode::is_valid_utf8(text)) return std::nullopt;
  std::size_t i = 0;
  const char32_t c = unicode::next(text, i);
  // One scalar must use up the whole text. U+00E9 takes two bytes, so i ends at 2, the size, and
  // it passes; "ab" stops at 1 of 2 and yields none.
  if (i != text.size()) return std::nullopt;
  return c;
}

const capture_wire::input::KeyInput* key_request(const capture_wire::Request& r) {
  return std::get_if<capture_wire::input::KeyInput>(&r.value);
}
const capture_wire::input::TypeInput* type_request(const capture_wire::Request& r) {
  return std::get_if<capture_wire::input::TypeInput>(&r.value);
}

// The live keyboard window, when it is still the one the last observation published.
Result<WindowIdentity> verify_keyboard_window(platform::Platform& p, const Flags& flags, const CaptureSession& session,
                                              const std::string& reference) {
  // The reference must be the id stored with last_window, which an observation sets only when it
  // completes. The identity comparison further down then catches a window that changed since.
  if (!session.last_window || session.last_window->second != reference) {
    return plain_failure("The keyboard window was not observed or is stale");
  }
  KOVRA_TRY(auto live, verify_focused_window(p, flags, *session.scope));
  if (!same_window_identity(live, session.last_window->first)) return plain_failure("The keyboard window changed");
  if (const auto focused = element_attribute(p.ax, live.application, "AXFocusedUIElement")) {
    const auto role = string_attribute(p.ax, *focused, "AXRole", 64);
    const auto subrole = string_attribute(p.ax, *focused, "AXSubrole", 64);
    // Either the role or the subrole is enough to refuse, so a private subrole under an ordinary
    // role still blocks the key.
    if ((role && is_private_role(*role)) || (subrole && is_private_role(*subrole))) {
      return plain_failure("Private control");
    }
  }
  return live;
}

// The live focused control, when it is still the one the last observation published.
Result<FocusedElement> verify_keyboard_focus(platform::Platform& p, const Flags& flags, const CaptureSession& session,
                                             const std::string& target) {
  const auto& published = session.focused_control;
  // focused_published is cleared at the start of an observation, so a control left over from an
  // earlier one is not accepted when the newest published none.
  if (!session.focused_published || !published || published->node != target) {
    return plain_failure("The keyboard focus was not published or is stale");
  }
  KOVRA_TRY(auto live, verify_focused_control(p, flags, *session.scope));
  if (!same_focused_element(live, FocusedElement{published->window, published->element})) {
    return plain_failure("The keyboard focus changed");
  }
  KOVRA_TRY(const auto role, control_role(p.ax, live.element));
  if (role != published->role) return plain_failure("The keyboard focus changed");
  return live;
}

// Runs before each chunk and again on each readback poll. The live control has to match both the
// published control and the planned one, so typing stops as soon as focus moves, even in the
// middle of a text.
Result<FocusedElement> recheck_typing_focus(platform::Platform& p, const Flags& flags, const CaptureSession& session,
                                            const std::string& target, const FocusedElement& planned) {
  KOVRA_TRY_VOID(posting_gate(p, flags, session));
  KOVRA_TRY(auto live, verify_keyboard_focus(p, flags, session, target));
  if (!same_focused_element(live, planned)) return plain_failure("Keyboard focus changed");
  return live;
}

Result<InputPlan> preflight_key(platform::Platform& p, const Flags& flags, const CaptureSession& session,
                                const capture_wire::input::KeyInput& key) {
  KOVRA_TRY(const auto stroke, key_from_chord(p.input, key.chord));
  KOVRA_TRY(auto window, verify_keyboard_window(p, flags, session, key.window));
  // The resolved code and mask are kept in the plan so that dispatch can resolve the chord again
  // and notice a changed keyboard layout.
  return InputPlan{KeyPlan{std::move(window), stroke.code, stroke.mask}};
}

Result<InputPlan> preflight_type(platform::Platform& p, const Flags& flags, const CaptureSession& session,
                                 const capture_wire::input::TypeInput& type) {
  KOVRA_TRY(auto control, verify_keyboard_focus(p, flags, session, type.target));
  auto state = text_state(p.ax, control.element);
  if (!state) return plain_failure("No verified writable text selection");
  if (!state->multiline && type.text.find('\n') != std::string::npos) {
    return plain_failure("The focused control has no verified multiline input");
  }
  const auto& published = session.focused_control;
  // Compares the whole text state with what was published, caret included. A control published
  // without a text state is refused too, as there is nothing to compare.
  if (!session.focused_published || !published || published->node != type.target || !published->text ||
      *published->text != *state) {
    return plain_failure("The observed value or caret changed before typing");
  }
  const std::string value = unicode::from_utf16(state->value);
  const std::string selected = unicode::from_utf16(state->selected());
  // Counts scalars after the edit: a value of 10 with 4 selected and 6 typed gives 10 - 4 + 6 =
  // 12. The limit applies to the whole edited field, not just to the new text.
  if (unicode::count_scalars(value) - unicode::count_scalars(selected) + unicode::count_scalars(type.text) >
      kMaxEditedScalars) {
    return plain_failure("The edited field exceeds the exact readback limit");
  }
  KOVRA_TRY_VOID(selection_matches(state->selected(), type.expected_selection));
  KOVRA_TRY(auto chunks, text_chunks(type.text));
  return InputPlan{TextPlan{std::move(control), std::move(*state), std::move(chunks)}};
}

Result<json::Object> dispatch_key(platform::Platform& p, const Flags& flags, const CaptureSession& session,
                                  const KeyPlan& plan, const capture_wire::input::KeyInput& key) {
  if (!p.input.event_source()) return plain_failure("Could not allocate a Quartz event source");
  KOVRA_TRY(const auto stroke, key_from_chord(p.input, key.chord));
  // The code belongs to the layout at preflight. Under another layout the same code could produce
  // a different character, so any difference stops the key before it is posted.
  if (stroke != KeyStroke{plan.code, plan.mask}) return plain_failure("The active keyboard layout changed");
  KOVRA_TRY_VOID(posting_gate(p, flags, session));
  KOVRA_TRY(const auto live, verify_keyboard_window(p, flags, session, key.window));
  if (!same_window_identity(live, plan.window)) return plain_failure("The keyboard window changed");
  KOVRA_TRY_VOID(p.input.post_key(plan.code, plan.mask, plan.window.pid));
  // Nothing is read back after a key press, hence verified stays false although the event was
  // submitted.
  return json::Object{{"dispatch", "submitted"}, {"executed", true}, {"verified", false}};
}

// The state a chunk typed over `current` must leave: the selection replaced, the caret after it.
TextState expected_after(const TextState& current, std::u16string_view chunk) {
  TextState next = current;
  // Offsets are UTF-16 units. With "hello", selection 1 to 3 and chunk "XY", the parts are "h",
  // "XY" and "lo", giving "hXYlo" with the caret at 1 + 2 = 3.
  next.value = current.value.substr(0, static_cast<std::size_t>(current.start));
  next.value.append(chunk);
  next.value.append(current.value.substr(static_cast<std::size_t>(current.end)));
  next.start = next.end = current.start + static_cast<std::int64_t>(chunk.size());
  return next;
}

// Carries one text plan through posting and readback. It keeps references to its constructor
// arguments, so they must outlive it. current_ starts as the planned state and moves on only when
// a chunk is confirmed; posted_ counts the units submitted so far and decides how a failure is
// reported.
class TextDispatch {
 public:
  TextDispatch(platform::Platform& p, const Flags& flags, const CaptureSession& session, const TextPlan& plan,
               const std::string& target)
      : p_(p), flags_(flags), session_(session), plan_(plan), target_(target), current_(plan.state) {}

  Result<json::Object> run() {
    if (!p_.input.event_source()) return plain_failure("Could not allocate a Quartz event source");
    const auto deadline = p_.clock.now() + kTextDeadline;
    for (const auto& chunk : plan_.chunks) {
      if (auto ok = type_chunk(chunk, deadline); !ok) return after_failure(ok.error());
    }
    return json::Object{{"executed", true},
                        {"text_readback_verified", true},
                        {"utf16_units_submitted", posted_},
                        {"verified", true}};
  }

 private:
  Result<void> type_chunk(const std::u16string& chunk, platform::Instant deadline) {
    if (p_.clock.now() >= deadline) return plain_failure("Text input deadline exceeded");
    KOVRA_TRY(const auto control, recheck_typing_focus(p_, flags_, session_, target_, plan_.control));
    const auto before = text_state(p_.ax, control.element);
    // The control must still hold what the previous chunk left, or the planned state for the first
    // one. Otherwise the user or the application edited in between and the prediction for this
    // chunk would be wrong.
    if (!before || *before != current_) return plain_failure("Text or selection changed before input");
    KOVRA_TRY_VOID(p_.input.post_text(chunk, control.window.pid));
    const TextState expected = expected_after(current_, chunk);
    // Counted as soon as the post succeeds and before any readback, so a failure from here on is
    // reported as uncertain.
    posted_ += chunk.size();
    // The overall deadline caps the time for a chunk: one posted 2.9 s into the run gets 100 ms,
    // not 220.
    const auto chunk_deadline = std::min(p_.clock.now() + kChunkDeadline, deadline);
    while (true) {
      KOVRA_TRY(const auto again, recheck_typing_focus(p_, flags_, session_, target_, plan_.control));
      const auto now_state = text_state(p_.ax, again.element);
      if (!now_state) return plain_failure("No text readback");
      // The comparison with expected leaves multiline out, so a control that switches between
      // single and multiple lines has to be caught here.
      if (now_state->multiline != plan_.state.multiline)
        return plain_failure("Application did not confirm the exact edit");
      if (now_state->value == expected.value && now_state->start == expected.start && now_state->end == expected.end) {
        current_ = *now_state;
        return {};
      }
      // An unchanged state means the edit has not landed yet and is worth another poll until the
      // deadline. Any third state, such as text altered by autocorrection, fails at once.
      if (*now_state != current_ || p_.clock.now() >= chunk_deadline) {
        return plain_failure("Application did not confirm the exact edit");
      }
      p_.run_loop.pump(kReadbackPoll);
    }
  }

  // Once text may have reached the application, a failure is an uncertain outcome that says how
  // much was posted, never a refusal.
  Result<json::Object> after_failure(const Error& e) const {
    // With nothing posted the error passes through and the caller reports a rejection with
    // executed false. After that the failure travels as a normal result, so it does not become a
    // rejection.
    if (posted_ == 0) return e;
    return json::Object{{"error", failure_text(e)},
                        {"executed", true},
                        {"outcome", "uncertain"},
                        {"utf16_units_submitted", posted_}};
  }

  platform::Platform& p_;
  const Flags& flags_;
  const CaptureSession& session_;
  const TextPlan& plan_;
  const std::string& target_;
  TextState current_;
  std::uint64_t posted_ = 0;
};

}  // namespace

Result<KeyStroke> key_from_chord(platform::Input& input, const capture_wire::KeyChord& chord) {
  if (chord.modifiers.size() > kMaxChordModifiers) return plain_failure("Invalid key modifiers");
  std::uint64_t mask = 0;
  for (const auto m : chord.modifiers) mask |= modifier_mask(m);
  // Names are tried first because they are longer than one scalar and would fail the check below.
  // A literal space is not a name and goes through the layout instead.
  if (is_named_key(chord.key)) {
    const auto code = input.named_key(chord.key);
    if (!code) return key_not_in_layout();
    return KeyStroke{*code, mask};
  }
  const auto c = single_scalar(chord.key);
  if (!c || is_control_scalar(*c)) return plain_failure("Use a named key or a single printable character");
  const auto key = input.layout_key(*c);
  if (!key) return key_not_in_layout();
  // A character that needs Shift on this layout adds the flag itself; if the chord already lists
  // shift, the OR changes nothing.
  return KeyStroke{key->code, mask | (key->shift ? key_flag::shift : 0)};
}

Result<std::vector<std::u16string>> text_chunks(std::string_view text) {
  if (text.empty() || !unicode::is_valid_utf8(text) || unicode::count_scalars(text) > kMaxTypedScalars) {
    return plain_failure("Invalid literal input");
  }
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = unicode::next(text, i);
    // Newline is the one control character let through; preflight_type refuses it for controls
    // that are not multiline.
    if (c != U'\n' && is_control_scalar(c)) return plain_failure("Invalid literal input");
  }
  KOVRA_TRY(const auto clusters, unicode::grapheme_clusters(unicode::to_utf16(text)));
  std::vector<std::u16string> chunks(1);
  for (const auto& cluster : clusters) {
    if (cluster.size() > kMaxChunkUnits) return plain_failure("A grapheme exceeds the Quartz event text limit");
    // Clusters are packed greedily and never split, so no event carries half a character. If the
    // limit were 5, clusters of 3, 2 and 1 units would give chunks of 5 and 1.
    if (chunks.back().size() + cluster.size() > kMaxChunkUnits) chunks.emplace_back();
    chunks.back() += cluster;
  }
  return chunks;
}

Result<void> selection_matches(std::u16string_view selected, const std::optional<std::string>& expected) {
  // No expectation accepts any selection, whereas an empty string demands that nothing is
  // selected.
  if (!expected || unicode::to_utf16(*expected) == selected) return {};
  return rejected("selection_mismatch",
                  "Text selection differs from expected_selection; no text was typed. Inspect the current selection "
                  "and replan.");
}

Result<InputPlan> preflight_keyboard(platform::Platform& p, const Flags& flags, CaptureSession& session,
                                     const capture_wire::Request& request) {
  // The gate comes before any focus or text is read. As dispatch repeats this preflight to compare
  // plans, the gate is checked there again.
  KOVRA_TRY_VOID(event_gate(p));
  if (const auto* key = key_request(request)) return preflight_key(p, flags, session, *key);
  if (const auto* type = type_request(request)) return preflight_type(p, flags, session, *type);
  return plain_failure("Input type changed after preflight");
}

Result<json::Object> dispatch_keyboard(platform::Platform& p, const Flags& flags, CaptureSession& session,
                                       const InputPlan& plan, const capture_wire::Request& request) {
  if (const auto* key = key_request(request); key != nullptr && std::holds_alternative<KeyPlan>(plan)) {
    return dispatch_key(p, flags, session, std::get<KeyPlan>(plan), *key);
  }
  const auto* type = type_request(request);
  // The request and the plan must be of the same kind; a text request with a key plan, or the
  // reverse, ends here without posting.
  if (type == nullptr || !std::holds_alternative<TextPlan>(plan)) {
    return plain_failure("Keyboard input does not match its preflight");
  }
  return TextDispatch(p, flags, session, std::get<TextPlan>(plan), type->target).run();
}

}  // namespace kovra::capture_helper
