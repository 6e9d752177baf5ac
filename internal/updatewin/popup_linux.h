// The windows' GTK frame: an undecorated, fixed-size window painted by the program, placed
// centred across the primary screen with its top at 45 % of the height left free.
#pragma once

#include <gtk/gtk.h>

namespace vantrel::updatewin {

inline GtkWidget* newPopup(const char* title, int width, int height, GdkEventMask events) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_size_request(window, width, height);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_widget_add_events(window, events);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    gtk_window_move(GTK_WINDOW(window), area.x + (area.width - width) / 2,
                    area.y + (area.height - height) * 45 / 100);
  }
  return window;
}

}  // namespace vantrel::updatewin
