// Option names, paths and hints of the desktop driver's select.

#include <gtest/gtest.h>

#include "kovra/tools_computer/desktop_options.hpp"

namespace kovra::tools_computer::options {
namespace {

// Checks how option names are compared, how a typed path is split, and what hint follows a name
// that was not found. Keys ignore case, outer blanks and runs of blanks, and treat the ellipsis
// character as three dots, yet the dots still distinguish "Save As..." from "Save As". Paths drop
// empty parts but keep the spelling of the others.
TEST(DesktopOptions, KeysAndPaths) {
  EXPECT_EQ(option_key("Save As\u2026"), option_key("  save \t as...  "));
  EXPECT_EQ(option_key("ĐỎ  Tươi"), "đỏ tươi");
  EXPECT_NE(option_key("Save As"), option_key("Save As..."));
  EXPECT_EQ(option_path("> File >> Save As\u2026 >"), (std::vector<std::string>{"File", "Save As\u2026"}));
  EXPECT_EQ(option_path(" > \t> "), std::vector<std::string>{});
  EXPECT_EQ(option_path("Green"), std::vector<std::string>{"Green"});
}

TEST(DesktopOptions, Hints) {
  std::vector<std::string> many;
  for (int i = 1; i <= 25; ++i) many.push_back("Item " + std::to_string(i));
  std::string first_twenty = "Options seen: ";
  for (int i = 1; i <= 20; ++i) first_twenty += (i > 1 ? ", Item " : "Item ") + std::to_string(i);
  struct Case {
    std::vector<std::string> seen;
    std::string wanted;
    std::string hint;
  };
  // Close options are listed alone and the rest are only counted: for "open", Close is the 1 more.
  // With none close, up to 20 are listed, so 25 items leave 5 more.
  const Case cases[] = {
      {{}, "open", "No options were found"},
      {{"Open", "Open Recent", "Close"}, "open", "Closest: Open, Open Recent (and 1 more)"},
      // A shorter key contained in the wanted one is close too.
      {{"Save", "Quit"}, "save as...", "Closest: Save (and 1 more)"},
      {{"Red", "Green"}, "blue", "Options seen: Red, Green"},
      {many, "blue", first_twenty + " (and 5 more)"},
  };
  for (const auto& c : cases) EXPECT_EQ(options_hint(c.seen, c.wanted), c.hint) << c.wanted;
}

}  // namespace
}  // namespace kovra::tools_computer::options
