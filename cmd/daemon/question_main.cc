// vantrel-question CAPTION TEXT: the tray's quit question, a message box with OK and Cancel, a
// question icon, above other windows. Exits 0 for OK, 1 for Cancel or a closed box, and 2 when
// the box cannot be shown (no display). A program of its own, so that the toolkit is loaded only
// while a question is on screen.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vantrel-question CAPTION TEXT\n", stderr);
    return 2;
  }
  int gargc = 1;
  char** gargv = argv;
  if (!gtk_init_check(&gargc, &gargv)) {
    std::fputs("no display to show the question on\n", stderr);
    return 2;
  }
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_OK_CANCEL, "%s", argv[2]);
  gtk_window_set_title(GTK_WINDOW(box), argv[1]);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  // OK is the default, as the system's own message boxes have it.
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK)) {
    gtk_widget_grab_focus(ok);
  }
  gtk_window_present(GTK_WINDOW(box));
  const gint answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return answer == GTK_RESPONSE_OK ? 0 : 1;
}
