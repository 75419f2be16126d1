#pragma once
// The accessibility bus's roles (AT-SPI 2) as the accessibility role and subrole words the helper
// and the desktop driver read ("AXButton", "AXSecureTextField"). The numbers are the bus's own role
// numbers, as its GetRole answers them; the Linux back end checks them against libatspi's.

namespace kovra::platform {

enum class BusRole : unsigned {
  alert = 2,
  check_box = 7,
  check_menu_item = 8,
  combo_box = 11,
  dialog = 16,
  file_chooser = 19,
  filler = 20,
  frame = 23,
  icon = 26,
  image = 27,
  label = 29,
  list = 31,
  list_item = 32,
  menu = 33,
  menu_bar = 34,
  menu_item = 35,
  page_tab = 37,
  page_tab_list = 38,
  panel = 39,
  password_text = 40,
  progress_bar = 42,
  push_button = 43,
  radio_button = 44,
  radio_menu_item = 45,
  scroll_bar = 48,
  scroll_pane = 49,
  separator = 50,
  slider = 51,
  spin_button = 52,
  status_bar = 54,
  table = 55,
  table_cell = 56,
  tearoff_menu_item = 59,
  text = 61,
  toggle_button = 62,
  tool_bar = 63,
  tree = 65,
  tree_table = 66,
  viewport = 68,
  window = 69,
  paragraph = 73,
  application = 75,
  entry = 79,
  caption = 81,
  document_frame = 82,
  heading = 83,
  section = 85,
  link = 88,
  document_web = 95,
  list_box = 98,
  static_ = 116,
};

struct RoleWords {
  const char* role;
  const char* subrole;  // null when none
};

RoleWords role_words(unsigned bus_role);
bool is_window_role(unsigned bus_role);
// Roles whose text is the element's value.
bool has_text_value(unsigned bus_role);

}  // namespace kovra::platform
