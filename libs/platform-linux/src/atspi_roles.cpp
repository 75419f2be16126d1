// The role map is the platform layer's; its numbers are libatspi's.

#include "atspi_roles.hpp"

namespace kovra::platform_linux {

// Ties the platform layer's role numbers to libatspi's at compile time, then answers role
// questions by passing the number on. Each assertion compares one BusRole enumerator with its
// ATSPI_ROLE constant, so a mismatch stops the build instead of giving an element the wrong role
// words at run time. The three functions at the end depend on this agreement, because they cast an
// AtspiRole straight to unsigned with no translation table. A role newly added to BusRole needs
// its own assertion here, as nothing else in these lines would notice a wrong number.
static_assert(unsigned(platform::BusRole::alert) == ATSPI_ROLE_ALERT);
static_assert(unsigned(platform::BusRole::application) == ATSPI_ROLE_APPLICATION);
static_assert(unsigned(platform::BusRole::caption) == ATSPI_ROLE_CAPTION);
static_assert(unsigned(platform::BusRole::check_box) == ATSPI_ROLE_CHECK_BOX);
static_assert(unsigned(platform::BusRole::check_menu_item) == ATSPI_ROLE_CHECK_MENU_ITEM);
static_assert(unsigned(platform::BusRole::combo_box) == ATSPI_ROLE_COMBO_BOX);
static_assert(unsigned(platform::BusRole::dialog) == ATSPI_ROLE_DIALOG);
static_assert(unsigned(platform::BusRole::document_frame) == ATSPI_ROLE_DOCUMENT_FRAME);
static_assert(unsigned(platform::BusRole::document_web) == ATSPI_ROLE_DOCUMENT_WEB);
static_assert(unsigned(platform::BusRole::entry) == ATSPI_ROLE_ENTRY);
static_assert(unsigned(platform::BusRole::file_chooser) == ATSPI_ROLE_FILE_CHOOSER);
static_assert(unsigned(platform::BusRole::filler) == ATSPI_ROLE_FILLER);
static_assert(unsigned(platform::BusRole::frame) == ATSPI_ROLE_FRAME);
static_assert(unsigned(platform::BusRole::heading) == ATSPI_ROLE_HEADING);
static_assert(unsigned(platform::BusRole::icon) == ATSPI_ROLE_ICON);
static_assert(unsigned(platform::BusRole::image) == ATSPI_ROLE_IMAGE);
static_assert(unsigned(platform::BusRole::label) == ATSPI_ROLE_LABEL);
static_assert(unsigned(platform::BusRole::link) == ATSPI_ROLE_LINK);
static_assert(unsigned(platform::BusRole::list) == ATSPI_ROLE_LIST);
static_assert(unsigned(platform::BusRole::list_box) == ATSPI_ROLE_LIST_BOX);
static_assert(unsigned(platform::BusRole::list_item) == ATSPI_ROLE_LIST_ITEM);
static_assert(unsigned(platform::BusRole::menu) == ATSPI_ROLE_MENU);
static_assert(unsigned(platform::BusRole::menu_bar) == ATSPI_ROLE_MENU_BAR);
static_assert(unsigned(platform::BusRole::menu_item) == ATSPI_ROLE_MENU_ITEM);
static_assert(unsigned(platform::BusRole::page_tab) == ATSPI_ROLE_PAGE_TAB);
static_assert(unsigned(platform::BusRole::page_tab_list) == ATSPI_ROLE_PAGE_TAB_LIST);
static_assert(unsigned(platform::BusRole::panel) == ATSPI_ROLE_PANEL);
static_assert(unsigned(platform::BusRole::paragraph) == ATSPI_ROLE_PARAGRAPH);
static_assert(unsigned(platform::BusRole::password_text) == ATSPI_ROLE_PASSWORD_TEXT);
static_assert(unsigned(platform::BusRole::progress_bar) == ATSPI_ROLE_PROGRESS_BAR);
static_assert(unsigned(platform::BusRole::push_button) == ATSPI_ROLE_PUSH_BUTTON);
static_assert(unsigned(platform::BusRole::radio_button) == ATSPI_ROLE_RADIO_BUTTON);
static_assert(unsigned(platform::BusRole::radio_menu_item) == ATSPI_ROLE_RADIO_MENU_ITEM);
static_assert(unsigned(platform::BusRole::scroll_bar) == ATSPI_ROLE_SCROLL_BAR);
static_assert(unsigned(platform::BusRole::scroll_pane) == ATSPI_ROLE_SCROLL_PANE);
static_assert(unsigned(platform::BusRole::section) == ATSPI_ROLE_SECTION);
static_assert(unsigned(platform::BusRole::separator) == ATSPI_ROLE_SEPARATOR);
static_assert(unsigned(platform::BusRole::slider) == ATSPI_ROLE_SLIDER);
static_assert(unsigned(platform::BusRole::spin_button) == ATSPI_ROLE_SPIN_BUTTON);
// The trailing underscore is there because static is a C++ keyword; the number is still that of
// ATSPI_ROLE_STATIC.
static_assert(unsigned(platform::BusRole::static_) == ATSPI_ROLE_STATIC);
static_assert(unsigned(platform::BusRole::status_bar) == ATSPI_ROLE_STATUS_BAR);
static_assert(unsigned(platform::BusRole::table) == ATSPI_ROLE_TABLE);
static_assert(unsigned(platform::BusRole::table_cell) == ATSPI_ROLE_TABLE_CELL);
static_assert(unsigned(platform::BusRole::tearoff_menu_item) == ATSPI_ROLE_TEAROFF_MENU_ITEM);
static_assert(unsigned(platform::BusRole::text) == ATSPI_ROLE_TEXT);
static_assert(unsigned(platform::BusRole::toggle_button) == ATSPI_ROLE_TOGGLE_BUTTON);
static_assert(unsigned(platform::BusRole::tool_bar) == ATSPI_ROLE_TOOL_BAR);
static_assert(unsigned(platform::BusRole::tree) == ATSPI_ROLE_TREE);
static_assert(unsigned(platform::BusRole::tree_table) == ATSPI_ROLE_TREE_TABLE);
static_assert(unsigned(platform::BusRole::viewport) == ATSPI_ROLE_VIEWPORT);
static_assert(unsigned(platform::BusRole::window) == ATSPI_ROLE_WINDOW);

// The platform:: qualifier and the cast both matter: an unqualified call with the uncast role
// would pick this same function and recurse without end. For example, ATSPI_ROLE_LINK becomes the
// number asserted equal to BusRole::link, and the platform map looks that number up.
RoleWords role_words(AtspiRole role) { return platform::role_words(static_cast<unsigned>(role)); }
// No range check happens here, so a role without an assertion above still reaches the platform
// function as a bare number, and the answer for it is decided there.
bool is_window_role(AtspiRole role) { return platform::is_window_role(static_cast<unsigned>(role)); }
// Takes the same route as the other two, so a change to which roles count belongs in the platform
// map, not in this wrapper.
bool has_text_value(AtspiRole role) { return platform::has_text_value(static_cast<unsigned>(role)); }

}  // namespace kovra::platform_linux
