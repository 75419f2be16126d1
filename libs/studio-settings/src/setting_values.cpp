// Checking, defaulting, merging and describing a Studio's setting values.

#include "kovra/studio_settings/setting_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <system_error>
#include <type_traits>

namespace kovra::studio_settings {
namespace {

namespace sc = studio_contract;

// Checks, defaults, merges and describes setting values against their declarations. check_value is
// the one gate, used both when a change is merged and when effective values are resolved. The two
// treat a failure differently: a merge stops and returns the Vietnamese sentence, while resolving
// falls back to the default in silence. No state is shared and the inputs stay untouched, so a
// refused change leaves the stored object as it was.
constexpr double kStepTolerance = 1e-9;

// The sentence with each "{}" replaced by the next part, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> parts) {
  // Only the pattern is scanned, so a title or value that itself holds "{}" is inserted as it is.
  // Placeholders beyond the given parts stay as text.
  std::string out;
  auto part = parts.begin();
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern.compare(at, 2, "{}") == 0 && part != parts.end()) {
      out += *part++;
      ++at;
      continue;
    }
    out += pattern[at];
  }
  return out;
}

// The sentences always name the Vietnamese title, whatever the person's language.
std::string display_name(std::string_view key, const sc::LocalizedText& title) {
  if (auto vi = title.find("vi"); vi != title.end()) return vi->second;
  if (!title.empty()) return title.begin()->second;
  return std::string(key);
}

// One step of a UTF-8 text the JSON reader already found valid: the scalar at `at`.
char32_t next_scalar(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte tells how many continuation bytes follow, and the mask keeps its payload bits.
  // For C3 A9: one extra, C3 & 1F = 3, then (3 << 6) | 29 = E9, the letter é. The loop's bound
  // keeps a cut sequence from reading past the end.
  int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  char32_t scalar = extra == 0 ? lead : lead & (0x3F >> extra);
  ++at;
  for (; extra > 0 && at < text.size(); --extra, ++at) {
    scalar = (scalar << 6) | (static_cast<unsigned char>(text[at]) & 0x3F);
  }
  return scalar;
}

// C0 controls, DEL and C1 controls, so line breaks and tabs count as well.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The JSON value keeps integers and doubles apart; all become doubles here, so integers beyond
// 2^53 may be rounded. Booleans and strings give nothing.
std::optional<double> number_of(const json::Value& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_double()) return value.get_double();
  return std::nullopt;
}

Result<json::Value> check_boolean(const std::string& name, const json::Value& value) {
  if (!value.is_bool()) return Error::coded(kValueErrorCode, fill("{} phải là bật hoặc tắt.", {name}));
  return value;
}

Result<json::Value> check_number(const std::string& name, const sc::NumberSetting& decl, const json::Value& value) {
  const auto number = number_of(value);
  if (!number || !std::isfinite(*number)) return Error::coded(kValueErrorCode, fill("{} phải là một số.", {name}));
  const double x = *number;
  if (x < decl.minimum || x > decl.maximum) {
    return Error::coded(kValueErrorCode,
                        fill("{} phải từ {} đến {}.", {name, plain_number(decl.minimum), plain_number(decl.maximum)}));
  }
  if (decl.step) {
    // Measured from the minimum, with a tolerance: 0.3 is on a 0.1 grid although the division
    // is not exactly 3 in doubles.
    const double q = (x - decl.minimum) / *decl.step;
    // Written as a negated "less than" so that a NaN quotient is refused too. With minimum 8 and
    // step 2, 12 gives q = 2 and passes; 10.5 gives 1.25, which is 0.25 from the nearest step, and
    // fails.
    if (!(std::fabs(q - std::round(q)) < kStepTolerance)) {
      return Error::coded(kValueErrorCode, fill("{} phải theo bước {}.", {name, plain_number(*decl.step)}));
    }
  }
  return json::Value(x);
}

Result<json::Value> check_text(const std::string& name, const sc::TextSetting& decl, const json::Value& value) {
  if (!value.is_string()) return Error::coded(kValueErrorCode, fill("{} phải là chữ.", {name}));
  const std::string_view text = value.get_string();
  std::size_t count = 0;
  bool control = false;
  // Counts scalars, not bytes. next_scalar must stay left of the ||: it moves the position
  // forward, and were control tested first, the loop would stop advancing after the first control
  // character.
  for (std::size_t at = 0; at < text.size(); ++count) control = is_control(next_scalar(text, at)) || control;
  if (count > decl.max_length) {
    return Error::coded(kValueErrorCode, fill("{} dài quá {} ký tự.", {name, std::to_string(decl.max_length)}));
  }
  if (control) return Error::coded(kValueErrorCode, fill("{} không được có ký tự điều khiển.", {name}));
  return value;
}

Result<json::Value> check_choice(const std::string& name, const sc::ChoiceSetting& decl, const json::Value& value) {
  if (!value.is_string()) return Error::coded(kValueErrorCode, fill("{} phải là một lựa chọn.", {name}));
  const std::string_view given = value.get_string();
  for (const auto& option : decl.options) {
    if (option.value == given) return value;
  }
  return Error::coded(kValueErrorCode, fill("{} không có lựa chọn {}.", {name, given}));
}

const sc::SettingDecl* find_decl(Declarations decls, std::string_view key) {
  for (const auto& decl : decls) {
    if (decl.key() == key) return &decl;
  }
  return nullptr;
}

}  // namespace

std::string plain_number(double value) {
  // Fixed notation can need over 300 characters: 309 digits for the largest double, some 325 for
  // the smallest. 400 holds them all. 8.0 comes out as 8 and 0.1 as 0.1.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

Result<json::Value> check_value(std::string_view key, const sc::SettingDecl& decl, const json::Value& value) {
  const std::string name = display_name(key, decl.title());
  // The kind held by the declaration picks the check. The lambda has no final return, so a kind
  // added to the variant needs its own branch here.
  return std::visit(
      [&](const auto& d) -> Result<json::Value> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, sc::BooleanSetting>) return check_boolean(name, value);
        if constexpr (std::is_same_v<D, sc::NumberSetting>) return check_number(name, d, value);
        if constexpr (std::is_same_v<D, sc::TextSetting>) return check_text(name, d, value);
        if constexpr (std::is_same_v<D, sc::ChoiceSetting>) return check_choice(name, d, value);
      },
      decl.value);
}

json::Value default_value(const sc::SettingDecl& decl) {
  return std::visit(
      [](const auto& d) -> json::Value {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, sc::NumberSetting>) {
          // JSON has no NaN or infinity. Otherwise the declared default is passed on without a
          // check.
          if (!std::isfinite(d.default_value)) return nullptr;
          return json::Value(d.default_value);
        } else {
          return json::Value(d.default_value);
        }
      },
      decl.value);
}

json::Object resolve_values(Declarations decls, const json::Object& stored) {
  json::Object out;
  out.reserve(decls.size());
  for (const auto& decl : decls) {
    const json::Value* given = stored.if_contains(decl.key());
    if (given != nullptr) {
      // Takes the checked value rather than the stored one, so integers reach readers as doubles.
      // A failing value falls through to the default.
      if (auto checked = check_value(decl.key(), decl, *given)) {
        out[decl.key()] = std::move(checked).value();
        continue;
      }
    }
    out[decl.key()] = default_value(decl);
  }
  return out;
}

Result<json::Object> check_change(Declarations decls, const json::Object& stored, const json::Object& change) {
  json::Object next;
  for (const auto& [key, value] : stored) {
    // Kept members are not checked again; one that no longer passes is still replaced by its
    // default in resolve_values.
    if (find_decl(decls, key) != nullptr) next[key] = value;
  }
  for (const auto& [key, value] : change) {
    const sc::SettingDecl* decl = find_decl(decls, key);
    if (decl == nullptr) {
      return Error::coded(kValueErrorCode, fill("Studio không có tùy chọn {}.", {std::string_view(key)}));
    }
    // Tested after the lookup, so resetting an undeclared key is refused as well.
    if (value.is_null()) {
      next.erase(key);
      continue;
    }
    KOVRA_TRY(auto checked, check_value(key, *decl, value));
    next[key] = std::move(checked);
  }
  // Measured on the merged result, so stored members count along with changed ones; exactly 16384
  // bytes still passes.
  if (json::to_string(next).size() > kMaxStoredBytes) {
    return Error::coded(kValueErrorCode, "Các tùy chọn của Studio vượt 16 KB.");
  }
  return next;
}

std::string describe_setting(std::string_view key, const sc::SettingDecl& decl) {
  return std::visit(
      [key](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, sc::BooleanSetting>) {
          return fill("{} (true/false)", {key});
        } else if constexpr (std::is_same_v<D, sc::NumberSetting>) {
          // Step and unit bring their own separators, so an absent one leaves no gap: "size
          // (number 8..32)" with neither.
          const std::string step = d.step ? ", step " + plain_number(*d.step) : std::string();
          const std::string unit = d.unit ? " " + *d.unit : std::string();
          return fill("{} (number {}..{}{}{})", {key, plain_number(d.minimum), plain_number(d.maximum), step,
                             unit});
        } else if constexpr (std::is_same_v<D, sc::TextSetting>) {
          return fill("{} (text, at most {} characters)", {key, std::to_string(d.max_length)});
        } else {
          std::string values;
          // Options a, b and c end up as "one of a|b|c".
          for (const auto& option : d.options) {
            if (!values.empty()) values += '|';
            values += option.value;
          }
          return fill("{} (one of {})", {key, values});
        }
      },
      decl.value);
}

}  // namespace kovra::studio_settings
