// The update progress window on GTK: an undecorated window kept above the others, dragged from
// anywhere but its close box and button, painted through the kit's back buffer, and driven by a
// 250 ms timer that reads the step file.
#include <gtk/gtk.h>

#include <memory>

#include "base/format.h"
#include "internal/updatewin/popup_linux.h"
#include "internal/updatewin/update_window.h"

namespace vantrel::updatewin {

namespace {

struct win {
  canvas c;
  std::unique_ptr<progress> state;
  GtkWidget* window = nullptr;
};

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* w = static_cast<win*>(data);
  paint(cr, w->c, sceneSpec(w->c, w->state->options(), w->state->view()));
  return TRUE;
}

gboolean onPress(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<win*>(data);
  if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return FALSE;
  if (w->state->closesAt(w->c, static_cast<int>(ev->x), static_cast<int>(ev->y))) return TRUE;
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<int>(ev->button),
                             static_cast<int>(ev->x_root), static_cast<int>(ev->y_root), ev->time);
  return TRUE;
}

gboolean onRelease(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<win*>(data);
  if (ev->button == 1 &&
      w->state->closesAt(w->c, static_cast<int>(ev->x), static_cast<int>(ev->y))) {
    gtk_widget_destroy(w->window);
  }
  return TRUE;
}

gboolean onTick(gpointer data) {
  auto* w = static_cast<win*>(data);
  const progress::Outcome out = w->state->tick();
  if (out.close) {
    gtk_widget_destroy(w->window);
    return G_SOURCE_REMOVE;
  }
  if (out.repaint) gtk_widget_queue_draw(w->window);
  return G_SOURCE_CONTINUE;
}

}  // namespace

base::Error Run(Options o) {
  g_set_prgname("vantrel-update-window");
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::NewError("the update window cannot open the display");
  }
  win w;
  w.state = std::make_unique<progress>(std::move(o), base::RealClock());
  GdkScreen* screen = gdk_screen_get_default();
  w.c.setScale(screen != nullptr ? gdk_screen_get_resolution(screen) : 0);
  w.c.makeFonts(w.state->options().Korean);
  const int W = w.c.px(winW), H = w.c.px(winH);

  w.window = newPopup(w.state->options().words.Title.c_str(), W, H,
                      static_cast<GdkEventMask>(GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK));
  gtk_window_set_keep_above(GTK_WINDOW(w.window), TRUE);
  g_signal_connect(w.window, "draw", G_CALLBACK(onDraw), &w);
  g_signal_connect(w.window, "button-press-event", G_CALLBACK(onPress), &w);
  g_signal_connect(w.window, "button-release-event", G_CALLBACK(onRelease), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // The first paint already shows the file's state.
  if (w.state->tick().close) {
    gtk_widget_destroy(w.window);
    return {};
  }
  gtk_widget_show_all(w.window);
  const guint timer = g_timeout_add(static_cast<guint>(kTick / std::chrono::milliseconds(1)), onTick, &w);
  gtk_main();
  // The timer removed itself when it closed the window; otherwise it goes now.
  GSource* source = g_main_context_find_source_by_id(nullptr, timer);
  if (source != nullptr) g_source_destroy(source);
  return {};
}

}  // namespace vantrel::updatewin
