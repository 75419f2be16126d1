// kovra-consent-dialog: the capture helper's consent dialog as a GTK 3 program of its own, so the
// helper itself stays a plain accessibility client. Reads the alert as one JSON object on
// standard input, shows a modal message dialog with one check box per display when there are
// several and one button per answer, and writes {"response": n, "states": [...]} on standard
// output: 1000 for the first button, 1001 for the second, anything else for a closed dialog.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"

namespace {

constexpr int kFirstResponse = 1000;

std::string text_of(const kovra::json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::vector<std::string> texts_of(const kovra::json::Object& o, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->get_array()) out.push_back(item.is_string() ? std::string(item.get_string()) : "");
  return out;
}

std::vector<bool> flags_of(const kovra::json::Object& o, std::string_view key) {
  std::vector<bool> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->get_array()) out.push_back(item.is_bool() && item.get_bool());
  return out;
}

// Set once nobody can read the answer any more: the helper that asked has ended.
bool asker_gone = false;

gboolean close_for_nobody(gint, GIOCondition, gpointer dialog) {
  asker_gone = true;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto parsed = kovra::json::parse(input);
  if (!parsed || !parsed->is_object()) {
    std::cerr << "Error: the alert is not a JSON object\n";
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "Error: no display for the consent dialog\n";
    return 1;
  }
  const auto& alert = parsed->get_object();
  const std::string message = text_of(alert, "message");
  const auto buttons = texts_of(alert, "buttons");
  const auto titles = texts_of(alert, "checkbox_titles");
  auto states = flags_of(alert, "states");
  const auto* show = alert.if_contains("show_checkboxes");
  const bool show_checkboxes = show != nullptr && show->is_bool() && show->get_bool();

  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text_of(alert, "informative").c_str());
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), kFirstResponse + static_cast<int>(i));
  }
  if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstResponse);

  std::vector<GtkWidget*> boxes;
  if (show_checkboxes) {
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    for (std::size_t i = 0; i < titles.size(); ++i) {
      GtkWidget* box = gtk_check_button_new_with_label(titles[i].c_str());
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), i < states.size() && states[i]);
      gtk_widget_set_size_request(box, 360, 28);
      gtk_box_pack_start(GTK_BOX(area), box, FALSE, FALSE, 0);
      gtk_widget_show(box);
      boxes.push_back(box);
    }
  }
  // A dialog left behind by a helper that was ended would take an answer nobody reads.
  g_unix_fd_add(STDOUT_FILENO, static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP), close_for_nobody, dialog);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  for (std::size_t i = 0; i < boxes.size() && i < states.size(); ++i) {
    states[i] = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(boxes[i])) != FALSE;
  }
  gtk_widget_destroy(dialog);
  if (asker_gone) return 1;

  kovra::json::Array state_values;
  for (bool s : states) state_values.push_back(s);
  std::cout << kovra::json::to_string(kovra::json::Object{{"response", response}, {"states", std::move(state_values)}})
            << "\n";
  return 0;
}
