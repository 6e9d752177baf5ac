// The other end of a drag in the tests: a small toolkit window on the test's display.
//   dragpeer target     takes drops of text/uri-list, choosing a move when the source allows one,
//                       and prints "drop ACTION URIS" (the list's line ends as "|")
//   dragpeer source P…  drags the paths as a uri list when pressed, and prints "begin" and
//                       "end ACTION"
// Both print "ready XID X Y" once their window is on the screen, and "motion" at the first
// motion of a drag over the target.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;
bool moved = false;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

gboolean onMap(GtkWidget* w, GdkEvent*, gpointer) {
  int x = 0, y = 0;
  GdkWindow* g = gtk_widget_get_window(w);
  gdk_window_get_origin(g, &x, &y);
  say("ready " + std::to_string(GDK_WINDOW_XID(g)) + " " + std::to_string(x) + " " + std::to_string(y));
  return FALSE;
}

gboolean onMotion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!moved) say("motion");
  moved = true;
  const GdkDragAction offered = gdk_drag_context_get_actions(ctx);
  gdk_drag_status(ctx, (offered & GDK_ACTION_MOVE) ? GDK_ACTION_MOVE : GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean onDrop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void onReceived(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sd, guint,
                guint time, gpointer) {
  std::string data;
  if (gtk_selection_data_get_length(sd) > 0) {
    data.assign(reinterpret_cast<const char*>(gtk_selection_data_get_data(sd)),
                gtk_selection_data_get_length(sd));
  }
  std::string shown;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data.compare(i, 2, "\r\n") == 0) {
      shown += "|";
      ++i;
    } else {
      shown += data[i];
    }
  }
  const GdkDragAction a = gdk_drag_context_get_selected_action(ctx);
  say(std::string("drop ") + (a & GDK_ACTION_MOVE ? "move" : "copy") + " " + shown);
  moved = false;
  gtk_drag_finish(ctx, TRUE, (a & GDK_ACTION_MOVE) != 0, time);
}

void onGet(GtkWidget*, GdkDragContext*, GtkSelectionData* sd, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (std::string& u : uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(sd, list.data());
}

void onBegin(GtkWidget*, GdkDragContext*, gpointer) { say("begin"); }

void onEnd(GtkWidget*, GdkDragContext* ctx, gpointer) {
  const GdkDragAction a = gdk_drag_context_get_selected_action(ctx);
  say(std::string("end ") + (a & GDK_ACTION_MOVE ? "move" : a & GDK_ACTION_COPY ? "copy" : "none"));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), ("dragpeer-" + mode).c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), 240, 200);
  // Right of and below the app window, and above it, so that the pointer meets the peer there.
  gtk_window_move(GTK_WINDOW(win), 1660, mode == "target" ? 820 : 560);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(onMap), nullptr);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  if (mode == "target") {
    gtk_drag_dest_set(win, GtkDestDefaults(0), nullptr, 0, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    gtk_drag_dest_set_target_list(win, targets);
    g_signal_connect(win, "drag-motion", G_CALLBACK(onMotion), nullptr);
    g_signal_connect(win, "drag-drop", G_CALLBACK(onDrop), nullptr);
    g_signal_connect(win, "drag-data-received", G_CALLBACK(onReceived), nullptr);
  } else {
    for (int i = 2; i < argc; ++i) {
      gchar* u = g_filename_to_uri(argv[i], nullptr, nullptr);
      uris.emplace_back(u);
      g_free(u);
    }
    gtk_drag_source_set(win, GDK_BUTTON1_MASK, nullptr, 0, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    gtk_drag_source_set_target_list(win, targets);
    g_signal_connect(win, "drag-data-get", G_CALLBACK(onGet), nullptr);
    g_signal_connect(win, "drag-begin", G_CALLBACK(onBegin), nullptr);
    g_signal_connect(win, "drag-end", G_CALLBACK(onEnd), nullptr);
  }
  gtk_target_list_unref(targets);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
