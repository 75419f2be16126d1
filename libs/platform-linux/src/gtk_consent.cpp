// The GTK 3 consent dialog.

#include "gtk_consent.hpp"

#include <gtk/gtk.h>

#include <vector>

namespace kovra::platform_linux {

namespace {
// Builds a modal GTK dialog from the alert, blocks until it gets a response and returns that
// response with the checkbox states. GTK must already be initialised. Button ids count up from
// this base, so the third button answers 1002, while GTK's own responses, such as closing the
// window, are negative.
constexpr int kFirstResponse = 1000;
}

platform::AlertAnswer run_gtk_alert(const platform::Alert& alert) {
  // The text goes in through "%s" so that a percent sign in it isn't read as a format directive.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             alert.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informative.c_str());
  for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), kFirstResponse + static_cast<int>(i));
  }
  if (!alert.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstResponse);

  std::vector<GtkWidget*> boxes;
  if (alert.show_checkboxes) {
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    for (std::size_t i = 0; i < alert.checkbox_titles.size(); ++i) {
      GtkWidget* box = gtk_check_button_new_with_label(alert.checkbox_titles[i].c_str());
      // A title without a matching state starts unticked.
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), i < alert.states.size() && alert.states[i]);
      gtk_widget_set_size_request(box, 360, 28);
      gtk_box_pack_start(GTK_BOX(area), box, FALSE, FALSE, 0);
      gtk_widget_show(box);
      boxes.push_back(box);
    }
  }
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));

  platform::AlertAnswer answer;
  answer.response = response;
  answer.states = alert.states;
  // With checkboxes hidden, boxes is empty and the alert's states return unchanged.
  for (std::size_t i = 0; i < boxes.size() && i < answer.states.size(); ++i) {
    answer.states[i] = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(boxes[i])) != FALSE;
  }
  // The boxes die with the dialog, so they are read first; draining pending events then lets the
  // window disappear before returning.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return answer;
}

}  // namespace kovra::platform_linux
