// XTest input and the xkbcommon layout map.

#include "x11_input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "x11_connection.hpp"

namespace kovra::platform_linux {
namespace {

namespace key_flag = platform::key_flag;

constexpr std::size_t kMaxSpareKeys = 24;
// Applications re-read the key map when told it changed; a press sent before they have done so
// is read with the old map (and the character is lost), and so is one still queued when the map
// is restored. Measured: 20 ms is enough on an idle session; a loaded one needs more.
constexpr auto kRemapSettle = std::chrono::milliseconds(40);
// Upper limit on waiting for the server's notice; when none arrives, typing goes on after it.
constexpr auto kMappingNotifyWait = std::chrono::milliseconds(250);
constexpr int kScrollPixelsPerClick = 40;
// With 40 pixels to a click, this limit is reached from 4961 pixels on.
constexpr int kMaxScrollClicks = 125;

struct NamedKey {
  std::string_view name;
  KeySym sym;
};
// The size is written out and has to match the rows: too small does not compile, too large leaves
// entries with an empty name.
constexpr std::array<NamedKey, 34> kNamedKeys = {{
    {"Space", XK_space},     {"Enter", XK_Return},   {"Escape", XK_Escape},   {"Tab", XK_Tab},
    {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"ArrowUp", XK_Up},   {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},  {"ArrowRight", XK_Right}, {"Home", XK_Home},     {"End", XK_End},
    {"PageUp", XK_Prior},    {"PageDown", XK_Next},  {"F1", XK_F1},           {"F2", XK_F2},
    {"F3", XK_F3},           {"F4", XK_F4},          {"F5", XK_F5},           {"F6", XK_F6},
    {"F7", XK_F7},           {"F8", XK_F8},          {"F9", XK_F9},           {"F10", XK_F10},
    {"F11", XK_F11},         {"F12", XK_F12},        {"F13", XK_F13},         {"F14", XK_F14},
    {"F15", XK_F15},         {"F16", XK_F16},        {"F17", XK_F17},         {"F18", XK_F18},
    {"F19", XK_F19},         {"F20", XK_F20},
}};

// The keymap and state of the core keyboard as the server has them now.
class Keymap {
 public:
  // Each step depends on the one before, and a failure leaves the later fields at their defaults,
  // which usable() then reports. The layout is the one in effect at this moment; a later switch
  // needs a new Keymap.
  Keymap(xkb_context* ctx, xcb_connection_t* c, std::int32_t device) {
    keymap_ = x11_call(xkb_x11_keymap_new_from_device, ctx, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap_ != nullptr) state_ = x11_call(xkb_x11_state_new_from_device, keymap_, c, device);
    if (state_ != nullptr) layout_ = xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE);
    if (keymap_ != nullptr) shift_ = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_SHIFT);
  }
  ~Keymap() {
    if (state_ != nullptr) xkb_state_unref(state_);
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
  }
  // A copy would drop the same xkbcommon references a second time.
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  bool usable() const { return state_ != nullptr && shift_ != XKB_MOD_INVALID; }

  // The first key giving `sym` with no modifier, else the first giving it with Shift alone.
  std::optional<platform::LayoutKey> find(xkb_keysym_t sym) const {
    if (!usable()) return std::nullopt;
    // The whole keyboard is searched without Shift before Shift is considered. On a US layout "A"
    // fails the first pass and is found in the second on the key for "a", with shifted set.
    for (const bool shifted : {false, true}) {
      const xkb_mod_mask_t wanted = shifted ? (xkb_mod_mask_t{1} << shift_) : 0;
      for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap_); kc <= xkb_keymap_max_keycode(keymap_); ++kc) {
        // LayoutKey holds the code in 16 bits, so larger codes are not considered.
        if (kc > 0xFFFF) break;
        if (level_gives(kc, sym, wanted)) return platform::LayoutKey{static_cast<std::uint16_t>(kc), shifted};
      }
    }
    return std::nullopt;
  }

 private:
  // True when one level of the key gives exactly this symbol and can be reached with exactly the
  // wanted modifiers. A level that needs AltGr matches neither mask, so on a German layout "@" is
  // not found here and post_text types it with a spare key.
  bool level_gives(xkb_keycode_t kc, xkb_keysym_t sym, xkb_mod_mask_t wanted) const {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, kc, layout_);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap_, kc, layout_, level, &syms);
      // Levels that give several symbols at once are passed over, since they would type more than
      // the one asked for.
      if (n != 1 || syms[0] != sym) continue;
      std::array<xkb_mod_mask_t, 16> masks{};
      const std::size_t count =
          xkb_keymap_key_get_mods_for_level(keymap_, kc, layout_, level, masks.data(), masks.size());
      for (std::size_t i = 0; i < count; ++i) {
        if (masks[i] == wanted) return true;
      }
    }
    return false;
  }

  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  xkb_layout_index_t layout_ = 0;
  xkb_mod_index_t shift_ = XKB_MOD_INVALID;
};

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

// Holds the connection and the xkbcommon context for all input calls. Keymaps are not kept:
// keymap() reads the current one each time. Key posting rests on press, and text outside the
// layout adds spare_keys, bind and settle_mapping around it.
struct X11Input::Impl {
  XConnection d;
  xkb_context* ctx = nullptr;
  std::int32_t device = -1;

  Impl() {
    d = open_display();
    if (!d) return;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (x11_call(XTestQueryExtension, d.get(), &event_base, &error_base, &major, &minor) == 0) {
      // Without XTest nothing can be posted, so the connection is dropped and every later check
      // sees the same state as with no display.
      d.reset();
      return;
    }
    xcb_connection_t* c = x11_call(XGetXCBConnection, d.get());
    // The extension has to be set up on the connection before xkbcommon can ask for the keyboard
    // device. On failure device stays -1 and ready() is false, yet d remains open, so named_key
    // and button_held still work.
    if (x11_call(xkb_x11_setup_xkb_extension, c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                 XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) == 1) {
      device = x11_call(xkb_x11_get_core_keyboard_device_id, c);
    }
    ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  }
  ~Impl() {
    if (ctx != nullptr) xkb_context_unref(ctx);
  }

  bool ready() const { return d && ctx != nullptr && device >= 0; }

  // Null when input is not ready or the server's keymap cannot be used. Reading it anew on each
  // call means a layout switched between two calls is respected.
  std::unique_ptr<Keymap> keymap() const {
    if (!ready()) return nullptr;
    auto map = std::make_unique<Keymap>(ctx, x11_call(XGetXCBConnection, d.get()), device);
    return map->usable() ? std::move(map) : nullptr;
  }

  // Gives 0 when no key of the current map carries the symbol.
  KeyCode code_of(KeySym sym) const { return x11_call(XKeysymToKeycode, d.get(), sym); }

  // The modifier keys a flag mask holds down. The Command flag is Control here, so that the
  // shortcuts written for one system do the same in X applications.
  std::vector<KeyCode> modifier_keys(std::uint64_t flags) const {
    std::vector<KeyCode> keys;
    // A key is listed once and a symbol without a key is left out, so press neither presses a
    // modifier twice nor sends code 0.
    auto add = [&](KeySym sym) {
      const KeyCode kc = code_of(sym);
      if (kc == 0) return;
      for (const KeyCode k : keys) {
        if (k == kc) return;
      }
      keys.push_back(kc);
    };
    if ((flags & (key_flag::control | key_flag::command)) != 0) add(XK_Control_L);
    if ((flags & key_flag::shift) != 0) add(XK_Shift_L);
    if ((flags & key_flag::alt) != 0) add(XK_Alt_L);
    return keys;
  }

  // Modifiers go down in list order and up in reverse: Command with Shift gives Control down,
  // Shift down, key down, key up, Shift up, Control up. CurrentTime is zero, which XTest takes as
  // no delay.
  void press(KeyCode code, std::uint64_t flags) {
    const auto modifiers = modifier_keys(flags);
    for (const KeyCode m : modifiers) x11_call(XTestFakeKeyEvent, d.get(), m, True, CurrentTime);
    x11_call(XTestFakeKeyEvent, d.get(), code, True, CurrentTime);
    x11_call(XTestFakeKeyEvent, d.get(), code, False, CurrentTime);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
      x11_call(XTestFakeKeyEvent, d.get(), *it, False, CurrentTime);
    }
    x11_call(XFlush, d.get());
  }

  // Key codes the core map leaves without any symbol, highest first.
  std::vector<KeyCode> spare_keys(std::size_t wanted) const {
    int min = 0, max = 0;
    x11_call(XDisplayKeycodes, d.get(), &min, &max);
    int per = 0;
    KeySym* map = x11_call(XGetKeyboardMapping, d.get(), static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeyCode> out;
    if (map == nullptr) return out;
    for (int kc = max; kc >= min && out.size() < wanted; --kc) {
      bool empty = true;
      // The map is one flat array with per symbols for each key. With min 8 and per 7, key code 10
      // starts at index 14.
      for (int i = 0; i < per && empty; ++i) empty = map[(kc - min) * per + i] == NoSymbol;
      if (empty) out.push_back(static_cast<KeyCode>(kc));
    }
    x11_call(XFree, map);
    return out;
  }

  // Both levels get the same symbol, so the key gives it with or without Shift. Binding NoSymbol
  // empties the key, which makes it spare again.
  void bind(KeyCode kc, KeySym sym) {
    KeySym syms[2] = {sym, sym};
    x11_call(XChangeKeyboardMapping, d.get(), kc, 2, syms, 1);
  }

  // Waits until the server has told its clients of the new map, then lets them read it.
  void settle_mapping() {
    x11_call(XSync, d.get(), False);
    const auto deadline = std::chrono::steady_clock::now() + kMappingNotifyWait;
    XEvent event;
    while (std::chrono::steady_clock::now() < deadline) {
      if (x11_call(XCheckTypedEvent, d.get(), MappingNotify, &event)) {
        // Refreshes Xlib's own cached map, which code_of relies on.
        x11_call(XRefreshKeyboardMapping, &event.xmapping);
        break;
      }
      pause(std::chrono::milliseconds(2));
    }
    pause(kRemapSettle);
    // Changing several keys can produce several notices; those that came in during the pause are
    // taken off the queue so the next call does not mistake them for its own.
    while (x11_call(XCheckTypedEvent, d.get(), MappingNotify, &event)) {
      x11_call(XRefreshKeyboardMapping, &event.xmapping);
    }
  }

  // Rounds to the nearest pixel, so 10.6 becomes 11. The request is only queued here; the callers
  // flush or sync.
  void move_to(platform::PointF at) {
    x11_call(XTestFakeMotionEvent, d.get(), DefaultScreen(d.get()), static_cast<int>(std::lround(at.x)),
             static_cast<int>(std::lround(at.y)), CurrentTime);
  }
};

// Impl opens its own connection. The windows object is only referred to and has to outlive this
// one.
X11Input::X11Input(platform::Windows& windows) : impl_(std::make_unique<Impl>()), windows_(windows) {}
X11Input::~X11Input() = default;

// Needs only the connection, not a readable layout. An unknown name and a known name without a key
// on this keyboard both give an empty result.
std::optional<std::uint16_t> X11Input::named_key(std::string_view name) {
  if (!impl_->d) return std::nullopt;
  for (const auto& k : kNamedKeys) {
    if (k.name != name) continue;
    const KeyCode kc = impl_->code_of(k.sym);
    if (kc == 0) return std::nullopt;
    return static_cast<std::uint16_t>(kc);
  }
  return std::nullopt;
}

// A character without a keysym, an unreadable layout and a key needing more than Shift all give an
// empty result.
std::optional<platform::LayoutKey> X11Input::layout_key(char32_t c) {
  const xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
  if (sym == XKB_KEY_NoSymbol) return std::nullopt;
  auto map = impl_->keymap();
  if (!map) return std::nullopt;
  return map->find(sym);
}

bool X11Input::event_source() { return impl_->ready(); }

Result<void> X11Input::post_key(std::uint16_t code, std::uint64_t flags, int) {
  if (!impl_->ready()) return Error::coded("input_unavailable", "Could not allocate a Quartz event source");
  // X key codes run from 8 to 255, and the check also keeps the narrowing to KeyCode below from
  // changing the value.
  if (code < 8 || code > 255) return Error::coded("input_unavailable", "Could not allocate key down");
  impl_->press(static_cast<KeyCode>(code), flags);
  // The round trip makes sure the server has processed the events before success is reported.
  x11_call(XSync, impl_->d.get(), False);
  return {};
}

// Works in three stages: plan every stroke, bind what the layout lacks, then type and unbind. All
// error returns come before the first binding, so a refused text types nothing and leaves the key
// map untouched.
Result<void> X11Input::post_text(std::u16string_view text, int) {
  if (!impl_->ready()) return Error::coded("input_unavailable", "Could not allocate a Quartz event source");
  auto map = impl_->keymap();
  if (!map) return Error::coded("input_unavailable", "The active keyboard layout cannot be read");

  // Each character with its key: from the layout, or a spare key bound for this text.
  struct Stroke {
    KeyCode code = 0;
    bool shift = false;
    KeySym bound = NoSymbol;  // the symbol a spare key needs
  };
  std::vector<Stroke> strokes;
  std::vector<std::pair<KeySym, KeyCode>> bindings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Joins a surrogate pair into one character: D83D DE00 gives 10000 + F400 + 200 = 1F600 in
    // hexadecimal. The increment of i skips the second half.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    // A line feed is typed as the Enter key, because its direct keysym is Linefeed and not Return.
    const xkb_keysym_t sym = c == U'\n' ? XKB_KEY_Return : xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
    if (sym == XKB_KEY_NoSymbol) {
      return Error::coded("input_unavailable", "The text holds a character no key can give");
    }
    if (auto key = map->find(sym)) {
      strokes.push_back(Stroke{static_cast<KeyCode>(key->code), key->shift, NoSymbol});
      continue;
    }
    strokes.push_back(Stroke{0, false, sym});
    bool known = false;
    // A symbol needs one spare key however often it occurs: "éé" on a layout without it makes two
    // strokes and one binding.
    for (const auto& b : bindings) known = known || b.first == sym;
    if (!known) bindings.emplace_back(sym, 0);
  }

  if (!bindings.empty()) {
    const auto spare = impl_->spare_keys(bindings.size());
    // Checked before binding starts, so there is never a partly changed map to undo.
    if (spare.size() < bindings.size()) return Error::coded("input_unavailable", "No spare key code to type with");
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      bindings[i].second = spare[i];
      impl_->bind(spare[i], bindings[i].first);
    }
    // One wait covers all the bindings, which is why they are made together and not character by
    // character.
    impl_->settle_mapping();
  }
  for (auto& s : strokes) {
    if (s.bound != NoSymbol) {
      for (const auto& b : bindings) {
        // The stroke was planned before the spare codes were known, so its code is filled in now.
        if (b.first == s.bound) s.code = b.second;
      }
    }
    impl_->press(s.code, s.shift ? key_flag::shift : 0);
  }
  x11_call(XSync, impl_->d.get(), False);
  if (!bindings.empty()) {
    // Applications may still be reading queued presses, and these must be looked up while the
    // spare keys are bound.
    pause(kRemapSettle);
    for (const auto& b : bindings) impl_->bind(b.second, NoSymbol);
    impl_->settle_mapping();
  }
  return {};
}

// Every event first moves the pointer, because XTest button events happen wherever the pointer is.
Result<void> X11Input::post_mouse(std::span<const platform::MouseEvent> events) {
  if (!impl_->ready()) return Error::coded("input_unavailable", "Could not allocate a Quartz event source");
  ::Display* d = impl_->d.get();
  for (const auto& e : events) {
    impl_->move_to(e.at);
    switch (e.type) {
      case platform::MouseEventType::left_down:
      case platform::MouseEventType::right_down:
        // The X button follows e.button, not the event type: 1 becomes X button 3, the right one,
        // and other values become button 1, the left one.
        x11_call(XTestFakeButtonEvent, d, e.button == 1 ? 3 : 1, True, CurrentTime);
        break;
      case platform::MouseEventType::left_up:
      case platform::MouseEventType::right_up:
        x11_call(XTestFakeButtonEvent, d, e.button == 1 ? 3 : 1, False, CurrentTime);
        break;
      case platform::MouseEventType::moved:
      case platform::MouseEventType::left_dragged:
        // The motion above is all these need. The server keeps a pressed button down between
        // events, so motion after a press is a drag.
        break;
    }
    x11_call(XFlush, d);
  }
  x11_call(XSync, d, False);
  return {};
}

Result<void> X11Input::post_scroll(platform::PointF at, std::int32_t delta, int) {
  if (!impl_->ready()) return Error::coded("input_unavailable", "Could not allocate scroll event");
  ::Display* d = impl_->d.get();
  impl_->move_to(at);
  // X has no pixel scrolling: one wheel click per few lines' worth of pixels, at least one.
  const std::int64_t magnitude = std::abs(static_cast<std::int64_t>(delta));
  // Rounds up: 100 pixels give (100 + 39) / 40 = 3 clicks, and 0 is raised to 1.
  const int clicks = static_cast<int>(std::min<std::int64_t>(
      kMaxScrollClicks, std::max<std::int64_t>(1, (magnitude + kScrollPixelsPerClick - 1) / kScrollPixelsPerClick)));
  // X reports the wheel as buttons, 4 for up and 5 for down. A delta of zero counts as down.
  const unsigned button = delta > 0 ? 4 : 5;
  for (int i = 0; i < clicks; ++i) {
    x11_call(XTestFakeButtonEvent, d, button, True, CurrentTime);
    x11_call(XTestFakeButtonEvent, d, button, False, CurrentTime);
  }
  x11_call(XSync, d, False);
  return {};
}

bool X11Input::button_held() {
  if (!impl_->d) return false;
  ::Display* d = impl_->d.get();
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // XQueryPointer returns false when the pointer is on another screen, which is reported as no
  // button held.
  if (!x11_call(XQueryPointer, d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
  // Wheel buttons 4 and 5 are left out, so scrolling does not count as holding a button.
  return (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
}

// Returns the first listed window that contains the point, so the answer is the topmost one only
// while window_list puts front windows first. An unreadable list and a point outside every window
// both give an empty result.
std::optional<std::int64_t> X11Input::window_at(platform::PointF at) {
  auto list = windows_.window_list();
  if (!list) return std::nullopt;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    const auto& o = entry.as_object();
    const auto* number = o.if_contains("kCGWindowNumber");
    const auto* bounds = o.if_contains("kCGWindowBounds");
    if (number == nullptr || bounds == nullptr || !bounds->is_object() || !number->is_int64()) continue;
    const auto& b = bounds->as_object();
    auto read = [&](const char* key) {
      const auto* v = b.if_contains(key);
      // A missing or non-numeric value reads as 0, so an entry without a width or height contains
      // no point.
      return v != nullptr && v->is_number() ? v->to_number<double>() : 0.0;
    };
    const double x = read("X"), y = read("Y"), w = read("Width"), h = read("Height");
    // The right and bottom edges are excluded: a window at X 0 with width 100 does not hold x =
    // 100, which belongs to a neighbour starting there.
    if (at.x >= x && at.x < x + w && at.y >= y && at.y < y + h) return number->as_int64();
  }
  return std::nullopt;
}

}  // namespace kovra::platform_linux
