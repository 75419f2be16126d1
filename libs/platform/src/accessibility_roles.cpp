// The role map.

#include "kovra/platform/accessibility_roles.hpp"

namespace kovra::platform {

RoleWords role_words(unsigned bus_role) {
  const auto role = static_cast<BusRole>(bus_role);
  switch (role) {
    case BusRole::push_button:
    case BusRole::toggle_button:
      return {"AXButton", nullptr};
    case BusRole::check_box:
      return {"AXCheckBox", nullptr};
    case BusRole::radio_button:
      return {"AXRadioButton", nullptr};
    case BusRole::entry:
      return {"AXTextField", nullptr};
    case BusRole::password_text:
      return {"AXTextField", "AXSecureTextField"};
    case BusRole::text:
    case BusRole::paragraph:
      return {"AXTextArea", nullptr};
    case BusRole::label:
    case BusRole::static_:
    case BusRole::caption:
      return {"AXStaticText", nullptr};
    case BusRole::combo_box:
      return {"AXComboBox", nullptr};
    case BusRole::menu_bar:
      return {"AXMenuBar", nullptr};
    case BusRole::menu:
      return {"AXMenu", nullptr};
    case BusRole::menu_item:
    case BusRole::check_menu_item:
    case BusRole::radio_menu_item:
    case BusRole::tearoff_menu_item:
      return {"AXMenuItem", nullptr};
    case BusRole::list:
    case BusRole::list_box:
      return {"AXList", nullptr};
    case BusRole::list_item:
    case BusRole::table_cell:
      return {"AXCell", nullptr};
    case BusRole::table:
      return {"AXTable", nullptr};
    case BusRole::tree:
    case BusRole::tree_table:
      return {"AXOutline", nullptr};
    case BusRole::frame:
    case BusRole::window:
      return {"AXWindow", "AXStandardWindow"};
    case BusRole::dialog:
    case BusRole::alert:
    case BusRole::file_chooser:
      return {"AXWindow", "AXDialog"};
    case BusRole::scroll_pane:
      return {"AXScrollArea", nullptr};
    case BusRole::scroll_bar:
      return {"AXScrollBar", nullptr};
    case BusRole::slider:
      return {"AXSlider", nullptr};
    case BusRole::spin_button:
      return {"AXIncrementor", nullptr};
    case BusRole::page_tab:
      return {"AXRadioButton", "AXTabButton"};
    case BusRole::page_tab_list:
      return {"AXTabGroup", nullptr};
    case BusRole::tool_bar:
      return {"AXToolbar", nullptr};
    case BusRole::image:
    case BusRole::icon:
      return {"AXImage", nullptr};
    case BusRole::link:
      return {"AXLink", nullptr};
    case BusRole::heading:
      return {"AXHeading", nullptr};
    case BusRole::separator:
      return {"AXSplitter", nullptr};
    case BusRole::progress_bar:
      return {"AXProgressIndicator", nullptr};
    case BusRole::document_web:
    case BusRole::document_frame:
      return {"AXWebArea", nullptr};
    case BusRole::application:
      return {"AXApplication", nullptr};
    case BusRole::filler:
    case BusRole::panel:
    case BusRole::section:
    case BusRole::status_bar:
    case BusRole::viewport:
      return {"AXGroup", nullptr};
    default:
      return {"AXUnknown", nullptr};
  }
}

bool is_window_role(unsigned bus_role) {
  const auto role = static_cast<BusRole>(bus_role);
  return role == BusRole::frame || role == BusRole::window || role == BusRole::dialog ||
         role == BusRole::alert || role == BusRole::file_chooser;
}

bool has_text_value(unsigned bus_role) {
  const auto role = static_cast<BusRole>(bus_role);
  return role == BusRole::entry || role == BusRole::password_text || role == BusRole::text ||
         role == BusRole::paragraph || role == BusRole::label || role == BusRole::static_ ||
         role == BusRole::spin_button;
}

}  // namespace kovra::platform
