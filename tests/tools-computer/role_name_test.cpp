// The role words the model reads for the accessibility roles of controls.

#include <gtest/gtest.h>

#include "kovra/tools_computer/desktop_driver.hpp"

namespace kovra::tools_computer {
namespace {

TEST(RoleName, WordsOfTheRole) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AXButton", "button"},
      {"AXCheckBox", "check box"},
      {"AXPopUpButton", "pop up button"},
      {"AXMenuBarItem", "menu bar item"},
      {"AXAXTextField", "text field"},  // every leading "AX" goes
      {"AXStaticText", "text"},
      {"AXSecureTextField", "password field"},
      {"AXToggle", "switch"},
      {"AXÉtiquetteÜber", "étiquette über"},  // capitals beyond ASCII start words too
      {"AX", ""},
  };
  for (const auto& [role, words] : cases) EXPECT_EQ(role_name(role), words) << role;
}

}  // namespace
}  // namespace kovra::tools_computer
