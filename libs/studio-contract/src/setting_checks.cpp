// The relations between a setting declaration's members that the schema cannot state.

#include <cmath>
#include <set>

#include "kovra/base/unicode.hpp"
#include "kovra/studio_contract/manifest.hpp"
#include "kovra/studio_contract/settings.hpp"

namespace kovra::studio_contract {
namespace {

// Checks that each setting declaration in a manifest agrees with itself and that no two share a
// key. validate_setting_declarations walks the settings in order, and check_kind sends each one to
// the check for its kind. The first failure ends the walk and is returned as a coded error naming
// the setting.
Result<void> check_number(const SettingDecl::Number& n) {
  const bool finite = std::isfinite(n.default_value) && std::isfinite(n.minimum) && std::isfinite(n.maximum);
  // Finiteness is tested first so that the later comparisons and the division work on ordinary
  // numbers. Equal bounds are refused as well.
  if (!finite || !(n.minimum < n.maximum)) {
    return Error::coded(kSettingInvalidCode, "Tùy chọn " + n.key + ": cần minimum nhỏ hơn maximum.");
  }
  // Both ends are allowed as the default.
  if (n.default_value < n.minimum || n.default_value > n.maximum)
    return Error::coded(kSettingInvalidCode, "Tùy chọn " + n.key + ": default phải nằm trong khoảng.");
  if (!n.step) return ok();
  const double step = *n.step;
  if (!std::isfinite(step) || !(step > 0)) {
    return Error::coded(kSettingInvalidCode, "Tùy chọn " + n.key + ": step phải lớn hơn 0.");
  }
  // The tolerance is on the count of steps, so a grid of tenths accepts 0.3 (2.9999999999999996).
  const double q = (n.default_value - n.minimum) / step;
  // With minimum 1 and step 0.5, a default of 2.5 gives q = 3 and passes, while 2.25 gives 2.5,
  // which is 0.5 from a whole step, and fails. The negated comparison also refuses a q that
  // overflowed to infinity, since the difference is then NaN.
  if (!(std::fabs(q - std::round(q)) < 1e-9)) {
    return Error::coded(kSettingInvalidCode, "Tùy chọn " + n.key + ": default phải theo bước step.");
  }
  return ok();
}

Result<void> check_text(const SettingDecl::Text& t) {
  // Length is counted in Unicode scalars, not bytes, so an accented letter stored in several bytes
  // does not count several times.
  if (unicode::count_scalars(t.default_value) > t.max_length)
    return Error::coded(kSettingInvalidCode, "Tùy chọn " + t.key + ": default dài hơn max_length.");
  return ok();
}

Result<void> check_choice(const SettingDecl::Choice& ch) {
  std::set<std::string_view> values;
  for (const auto& option : ch.options) {
    if (!values.insert(option.value).second)
      return Error::coded(kSettingInvalidCode, "Tùy chọn " + ch.key + ": lựa chọn " + option.value + " bị lặp.");
  }
  // With no options the set is empty, so every default is refused here.
  if (!values.contains(ch.default_value)) {
    return Error::coded(kSettingInvalidCode, "Tùy chọn " + ch.key + ": default phải là một lựa chọn.");
  }
  return ok();
}

Result<void> check_kind(const SettingDecl& decl) {
  if (const auto* n = std::get_if<SettingDecl::Number>(&decl.value)) return check_number(*n);
  if (const auto* t = std::get_if<SettingDecl::Text>(&decl.value)) return check_text(*t);
  if (const auto* ch = std::get_if<SettingDecl::Choice>(&decl.value)) return check_choice(*ch);
  // A boolean has no relations to check and ends here, as would any new kind without a branch
  // above.
  return ok();
}

}  // namespace

Result<void> validate_setting_declarations(const StudioManifest& manifest) {
  std::set<std::string_view> keys;
  for (const auto& decl : manifest.settings) {
    if (!keys.insert(decl.key()).second) {
      return Error::coded(kSettingInvalidCode, "Tùy chọn " + decl.key() + " được khai hai lần.");
    }
    KOVRA_TRY_VOID(check_kind(decl));
  }
  return ok();
}

}  // namespace kovra::studio_contract
