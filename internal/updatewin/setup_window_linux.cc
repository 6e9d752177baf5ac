// The setup window on GTK: an undecorated window dragged from anywhere but its hot areas,
// painted through the kit's back buffer, with a 100 ms timer that follows the installer, the
// hand cursor over the button and the folder link, and GTK's folder chooser behind the link.
#include <gtk/gtk.h>

#include <memory>

#include "base/format.h"
#include "internal/updatewin/popup_linux.h"
#include "internal/updatewin/setup_window.h"

namespace vantrel::updatewin {

namespace {

struct swin {
  canvas c;
  std::unique_ptr<setupState> state;
  GtkWidget* window = nullptr;
  GdkCursor* hand = nullptr;
  bool handShown = false;
};

void repaint(swin* w) { gtk_widget_queue_draw(w->window); }

void pickFolder(swin* w) {
  const SetupOptions& o = w->state->options();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      o.Words.PickFolder.c_str(), GTK_WINDOW(w->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
      "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      w->state->setDir(WithTitleFolder(path, o.Title));
      g_free(path);
      repaint(w);
    }
  }
  gtk_widget_destroy(dialog);
}

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* w = static_cast<swin*>(data);
  paint(cr, w->c, setupSpec(*w->state));
  return TRUE;
}

gboolean onMotion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
  auto* w = static_cast<swin*>(data);
  const int x = static_cast<int>(ev->x), y = static_cast<int>(ev->y);
  if (w->state->move(w->c, x, y)) repaint(w);
  const bool hand = w->state->handAt(w->c, x, y);
  if (hand != w->handShown) {
    w->handShown = hand;
    gdk_window_set_cursor(gtk_widget_get_window(w->window), hand ? w->hand : nullptr);
  }
  return TRUE;
}

gboolean onLeave(GtkWidget*, GdkEventCrossing* ev, gpointer data) {
  auto* w = static_cast<swin*>(data);
  // Leaving for the window's own pointer grab (a drag) is not leaving.
  if (ev->mode != GDK_CROSSING_NORMAL) return FALSE;
  if (w->state->leave()) repaint(w);
  return FALSE;
}

gboolean onPress(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<swin*>(data);
  if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return FALSE;
  const int x = static_cast<int>(ev->x), y = static_cast<int>(ev->y);
  if (w->state->hot(w->c, x, y)) {
    if (w->state->press(w->c, x, y)) repaint(w);
    return TRUE;
  }
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<int>(ev->button),
                             static_cast<int>(ev->x_root), static_cast<int>(ev->y_root), ev->time);
  return TRUE;
}

gboolean onStartInstaller(gpointer data) {
  auto* w = static_cast<swin*>(data);
  w->state->startInstaller();
  repaint(w);
  return G_SOURCE_REMOVE;
}

gboolean onRelease(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<swin*>(data);
  if (ev->button != 1) return FALSE;
  bool again = false;
  const SetupAction act =
      w->state->release(w->c, static_cast<int>(ev->x), static_cast<int>(ev->y), &again);
  if (again) repaint(w);
  switch (act) {
    case SetupAction::None:
      break;
    case SetupAction::Close:
      gtk_widget_destroy(w->window);
      break;
    case SetupAction::PickFolder:
      pickFolder(w);
      break;
    case SetupAction::Install:
      // The installing scene shows at once, before the installer is unpacked and started.
      // The idle call runs below the redraw's priority, so after this paint.
      w->state->beginInstall();
      repaint(w);
      g_idle_add(onStartInstaller, w);
      break;
    case SetupAction::Open:
      if (w->state->options().Open) (void)w->state->options().Open();
      gtk_widget_destroy(w->window);
      break;
  }
  return TRUE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // While the installer runs the window stays.
  return static_cast<swin*>(data)->state->closable() ? FALSE : TRUE;
}

gboolean onTick(gpointer data) {
  auto* w = static_cast<swin*>(data);
  if (w->state->tick()) repaint(w);
  return G_SOURCE_CONTINUE;
}

}  // namespace

base::Error RunSetup(SetupOptions o) {
  g_set_prgname("vantrel-setup");
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::NewError("the setup window cannot open the display");
  }
  swin w;
  const std::string title = o.Title + " " + o.Version;
  w.state = std::make_unique<setupState>(std::move(o), base::RealClock());
  GdkScreen* screen = gdk_screen_get_default();
  w.c.setScale(screen != nullptr ? gdk_screen_get_resolution(screen) : 0);
  w.c.makeFonts(w.state->options().Korean);
  const int W = w.c.px(sW), H = w.c.px(sH);

  w.window = newPopup(title.c_str(), W, H,
                      static_cast<GdkEventMask>(GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                                GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK));
  GdkDisplay* display = gdk_display_get_default();
  w.hand = gdk_cursor_new_from_name(display, "pointer");
  g_signal_connect(w.window, "draw", G_CALLBACK(onDraw), &w);
  g_signal_connect(w.window, "motion-notify-event", G_CALLBACK(onMotion), &w);
  g_signal_connect(w.window, "leave-notify-event", G_CALLBACK(onLeave), &w);
  g_signal_connect(w.window, "button-press-event", G_CALLBACK(onPress), &w);
  g_signal_connect(w.window, "button-release-event", G_CALLBACK(onRelease), &w);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(onDelete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  gtk_widget_show_all(w.window);
  gtk_window_present(GTK_WINDOW(w.window));
  const guint timer =
      g_timeout_add(static_cast<guint>(kSetupTick / std::chrono::milliseconds(1)), onTick, &w);
  gtk_main();
  if (GSource* source = g_main_context_find_source_by_id(nullptr, timer)) g_source_destroy(source);
  if (w.hand != nullptr) g_object_unref(w.hand);
  return {};
}

void Message(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace vantrel::updatewin
