// The role map.

#include "atspi_roles.hpp"

namespace kovra::platform_linux {

RoleWords role_words(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return {"AXButton", nullptr};
    case ATSPI_ROLE_CHECK_BOX:
      return {"AXCheckBox", nullptr};
    case ATSPI_ROLE_RADIO_BUTTON:
      return {"AXRadioButton", nullptr};
    case ATSPI_ROLE_ENTRY:
      return {"AXTextField", nullptr};
    case ATSPI_ROLE_PASSWORD_TEXT:
      return {"AXTextField", "AXSecureTextField"};
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PARAGRAPH:
      return {"AXTextArea", nullptr};
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
      return {"AXStaticText", nullptr};
    case ATSPI_ROLE_COMBO_BOX:
      return {"AXComboBox", nullptr};
    case ATSPI_ROLE_MENU_BAR:
      return {"AXMenuBar", nullptr};
    case ATSPI_ROLE_MENU:
      return {"AXMenu", nullptr};
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return {"AXMenuItem", nullptr};
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return {"AXList", nullptr};
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TABLE_CELL:
      return {"AXCell", nullptr};
    case ATSPI_ROLE_TABLE:
      return {"AXTable", nullptr};
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return {"AXOutline", nullptr};
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
      return {"AXWindow", "AXStandardWindow"};
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
      return {"AXWindow", "AXDialog"};
    case ATSPI_ROLE_SCROLL_PANE:
      return {"AXScrollArea", nullptr};
    case ATSPI_ROLE_SCROLL_BAR:
      return {"AXScrollBar", nullptr};
    case ATSPI_ROLE_SLIDER:
      return {"AXSlider", nullptr};
    case ATSPI_ROLE_SPIN_BUTTON:
      return {"AXIncrementor", nullptr};
    case ATSPI_ROLE_PAGE_TAB:
      return {"AXRadioButton", "AXTabButton"};
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return {"AXTabGroup", nullptr};
    case ATSPI_ROLE_TOOL_BAR:
      return {"AXToolbar", nullptr};
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return {"AXImage", nullptr};
    case ATSPI_ROLE_LINK:
      return {"AXLink", nullptr};
    case ATSPI_ROLE_HEADING:
      return {"AXHeading", nullptr};
    case ATSPI_ROLE_SEPARATOR:
      return {"AXSplitter", nullptr};
    case ATSPI_ROLE_PROGRESS_BAR:
      return {"AXProgressIndicator", nullptr};
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
      return {"AXWebArea", nullptr};
    case ATSPI_ROLE_APPLICATION:
      return {"AXApplication", nullptr};
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_STATUS_BAR:
    case ATSPI_ROLE_VIEWPORT:
      return {"AXGroup", nullptr};
    default:
      return {"AXUnknown", nullptr};
  }
}

bool is_window_role(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

bool has_text_value(AtspiRole role) {
  return role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT || role == ATSPI_ROLE_TEXT ||
         role == ATSPI_ROLE_PARAGRAPH || role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC ||
         role == ATSPI_ROLE_SPIN_BUTTON;
}

}  // namespace kovra::platform_linux
