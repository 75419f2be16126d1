// kovra-gtk-fixture: a small GTK 3 application for the desktop tests.
//   kovra-gtk-fixture colours  a 400x400 window "Kovra colours" in four quadrants of known colours
//                              (#123456 top left, #ff0000 top right, #00ff00 bottom left,
//                              #0000ff bottom right)
//   kovra-gtk-fixture          a window "Kovra fixture" with a button that counts its presses,
//                              a text entry, a password entry, a check box, a combo box, a menu bar
//                              whose File menu can rename that button,
//                              a text view and enough buttons to need more than one page
//   kovra-gtk-fixture switcher a window "Kovra switcher" whose button "Show fixture" brings the
//                              window "Kovra fixture" to the front, as a link that opens another
//                              application would
//   kovra-gtk-fixture pointer  a window "Kovra pointer" with three buttons "Pointer pad N", whose
//                              labels "Pad N: ..." tell the last press on them ("ctrl click",
//                              "double click", "right click")
//   kovra-gtk-fixture form     a window "Kovra form" with two entries, "Given name", which has the
//                              keyboard focus, and "Family name", which does not

#include <gtk/gtk.h>

#include <string>

namespace {

gboolean draw_quadrants(GtkWidget* widget, cairo_t* cr, gpointer) {
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  const double colours[4][3] = {{0x12 / 255.0, 0x34 / 255.0, 0x56 / 255.0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int q = 0; q < 4; ++q) {
    cairo_set_source_rgb(cr, colours[q][0], colours[q][1], colours[q][2]);
    cairo_rectangle(cr, (q % 2) * w / 2.0, (q / 2) * h / 2.0, w / 2.0, h / 2.0);
    cairo_fill(cr);
  }
  return TRUE;
}

void count_press(GtkButton* button, gpointer) {
  static int presses = 0;
  ++presses;
  gtk_button_set_label(button, ("Pressed " + std::to_string(presses)).c_str());
}

void rename_button(GtkMenuItem*, gpointer button) { gtk_button_set_label(GTK_BUTTON(button), "Renamed"); }

// Tells the last press on a pad: the button, single or double, and the keys held.
gboolean tell_press(GtkWidget*, GdkEventButton* event, gpointer label) {
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_2BUTTON_PRESS) return FALSE;
  std::string what = event->button == 3 ? "right click" : event->type == GDK_2BUTTON_PRESS ? "double click" : "click";
  if ((event->state & GDK_SHIFT_MASK) != 0) what = "shift " + what;
  if ((event->state & GDK_CONTROL_MASK) != 0) what = "ctrl " + what;
  const char* text = static_cast<const char*>(g_object_get_data(G_OBJECT(label), "pad"));
  gtk_label_set_text(GTK_LABEL(label), (std::string(text) + ": " + what).c_str());
  return FALSE;
}

GtkWidget* pointer_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kovra pointer");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 200);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    GtkWidget* pad = gtk_button_new_with_label(("Pointer pad " + n).c_str());
    GtkWidget* label = gtk_label_new(("Pad " + n + ": none").c_str());
    g_object_set_data_full(G_OBJECT(label), "pad", g_strdup(("Pad " + n).c_str()), g_free);
    g_signal_connect(pad, "button-press-event", G_CALLBACK(tell_press), label);
    gtk_box_pack_start(GTK_BOX(row), pad, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(window), row);
  return window;
}

GtkWidget* colours_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kovra colours");
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 400, 400);
  g_signal_connect(area, "draw", G_CALLBACK(draw_quadrants), nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  return window;
}

void show_fixture(GtkButton*, gpointer) {
  // The window manager is asked as a pager would ask it, which it always obeys.
  g_spawn_command_line_async("xdotool search --name \"^Kovra fixture$\" windowactivate", nullptr);
}

GtkWidget* switcher_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kovra switcher");
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  GtkWidget* show = gtk_button_new_with_label("Show fixture");
  g_signal_connect(show, "clicked", G_CALLBACK(show_fixture), nullptr);
  gtk_container_add(GTK_CONTAINER(window), show);
  return window;
}

GtkWidget* form_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kovra form");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* given = gtk_entry_new();
  atk_object_set_name(gtk_widget_get_accessible(given), "Given name");
  gtk_box_pack_start(GTK_BOX(box), given, FALSE, FALSE, 0);
  GtkWidget* family = gtk_entry_new();
  atk_object_set_name(gtk_widget_get_accessible(family), "Family name");
  gtk_box_pack_start(GTK_BOX(box), family, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_grab_focus(given);
  return window;
}

GtkWidget* controls_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kovra fixture");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 900);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);

  GtkWidget* press = gtk_button_new_with_label("Press me");
  g_signal_connect(press, "clicked", G_CALLBACK(count_press), nullptr);

  GtkWidget* menubar = gtk_menu_bar_new();
  GtkWidget* file = gtk_menu_item_new_with_label("File");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* rename = gtk_menu_item_new_with_label("Rename button");
  g_signal_connect(rename, "activate", G_CALLBACK(rename_button), press);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), rename);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Quit"));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(menubar), file);
  gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(box), press, FALSE, FALSE, 0);

  GtkWidget* entry = gtk_entry_new();
  atk_object_set_name(gtk_widget_get_accessible(entry), "Name entry");
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);

  GtkWidget* secret = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(secret), FALSE);
  atk_object_set_name(gtk_widget_get_accessible(secret), "Secret entry");
  gtk_box_pack_start(GTK_BOX(box), secret, FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(box), gtk_check_button_new_with_label("Remember me"), FALSE, FALSE, 0);
  GtkWidget* combo = gtk_combo_box_text_new();
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "Red");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), "Green");
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
  gtk_box_pack_start(GTK_BOX(box), combo, FALSE, FALSE, 0);

  GtkWidget* grid = gtk_grid_new();
  for (int i = 0; i < 30; ++i) {
    GtkWidget* item = gtk_button_new_with_label(("Item " + std::to_string(i + 1)).c_str());
    gtk_grid_attach(GTK_GRID(grid), item, i % 5, i / 5, 1, 1);
  }
  gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);

  GtkWidget* view = gtk_text_view_new();
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "Notes", -1);
  atk_object_set_name(gtk_widget_get_accessible(view), "Notes");
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);

  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_grab_focus(entry);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  gtk_init(&argc, &argv);
  GtkWidget* window = mode == "colours"    ? colours_window()
                      : mode == "switcher" ? switcher_window()
                      : mode == "pointer"  ? pointer_window()
                      : mode == "form"     ? form_window()
                                           : controls_window();
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
