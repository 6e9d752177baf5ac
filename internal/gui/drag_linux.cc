// Dragging this machine's files out of the window and taking files dropped onto it. A drag out
// is a toolkit drag of text/uri-list from the window, run to its end in a loop of its own on the
// window thread (the page's call waits for it, as it would for a modal drag loop); its result is
// the action the target chose, or why it ended without one. A drop onto the web view leaves its
// uri list with the window, and the page, which sees only the dropped files' names, asks for the
// paths with {"drop": id}.
#include <gtk/gtk.h>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/gui/clip.h"
#include "internal/gui/host.h"
#include "internal/gui/log.h"

namespace vantrel::gui {

using base::Errorf;
using base::Fail;

namespace {

// The drag under way; one at a time, on the window thread.
struct dragState {
  std::string uris;
  int frames = 0;
  int gets = 0;
  bool ended = false;
  std::optional<GtkDragResult> failed;
  GdkDragAction action = GdkDragAction(0);
};
dragState* dragging = nullptr;

void onDragDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* sd, guint, guint, gpointer) {
  if (dragging == nullptr) return;
  ++dragging->gets;
  gtk_selection_data_set(sd, gtk_selection_data_get_target(sd), 8,
                         reinterpret_cast<const guchar*>(dragging->uris.data()),
                         static_cast<gint>(dragging->uris.size()));
}

gboolean onDragFailed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
  if (dragging != nullptr) dragging->failed = result;
  // No animation of the icon flying back: the drag's answer should not wait for it.
  return TRUE;
}

void onDragEnd(GtkWidget*, GdkDragContext* ctx, gpointer) {
  if (dragging == nullptr) return;
  dragging->action = gdk_drag_context_get_selected_action(ctx);
  dragging->ended = true;
}

std::vector<std::string> pathsOfDrop(GtkSelectionData* sd) {
  std::vector<std::string> out;
  if (sd == nullptr || gtk_selection_data_get_length(sd) <= 0) return out;
  const guchar* d = gtk_selection_data_get_data(sd);
  return pathsOfURIList(std::string(reinterpret_cast<const char*>(d),
                                    static_cast<size_t>(gtk_selection_data_get_length(sd))));
}

void onDropReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* sd, guint, guint,
                    gpointer key) {
  Window* w = findWindow(reinterpret_cast<WindowId>(key));
  if (w == nullptr) return;
  // The web view asks for the data while the drag moves over it and again at the drop; the
  // latest is what the page's drop event is about.
  w->dropped = pathsOfDrop(sd);
}

}  // namespace

base::Result<std::string> dragOut(Window& w, const std::vector<std::string>& paths, bool shift) {
  base::Result<std::string> block = hdropBytes(paths);  // refuses a list without a path
  if (!block) return Fail(block.error());
  if (dragging != nullptr) return Fail(base::NewError("gui: 끄는 중에 또 끌 수 없다"));
  dragState st;
  st.uris = uriListOf(paths);
  dragging = &st;
  // Held for the drag: the window may be closed while it runs.
  GtkWidget* source = GTK_WIDGET(g_object_ref(w.view != nullptr ? w.view : w.gtk));
  const gulong ids[] = {
      g_signal_connect(source, "drag-data-get", G_CALLBACK(onDragDataGet), nullptr),
      g_signal_connect(source, "drag-failed", G_CALLBACK(onDragFailed), nullptr),
      g_signal_connect(source, "drag-end", G_CALLBACK(onDragEnd), nullptr),
  };
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  const GdkDragAction allowed =
      shift ? GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE) : GDK_ACTION_COPY;
  // The drag goes on from the press that the page saw: the toolkit takes its pointer and time
  // from a button event.
  GdkDisplay* display = gtk_widget_get_display(source);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  // The press's own grab, held by the web view, gives way to the drag's.
  gdk_seat_ungrab(seat);
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  press->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(source)));
  int px = 0, py = 0;
  gdk_device_get_position(pointer, nullptr, &px, &py);
  press->button.x_root = px;
  press->button.y_root = py;
  press->button.time = gtk_get_current_event_time();
  press->button.button = 1;
  gdk_event_set_device(press, pointer);
  GdkDragContext* ctx =
      gtk_drag_begin_with_coordinates(source, targets, allowed, 1, press, -1, -1);
  gdk_event_free(press);
  gtk_target_list_unref(targets);
  Logf("drag: 끌기 시작 %d개 shift=%v", paths.size(), shift);
  // The drag's own loop: the window thread goes on serving the toolkit (and every window)
  // until the drag has ended.
  while (ctx != nullptr && !st.ended) {
    ++st.frames;
    g_main_context_iteration(nullptr, TRUE);
  }
  for (gulong id : ids) g_signal_handler_disconnect(source, id);
  g_object_unref(source);
  dragging = nullptr;
  std::string result;
  int code = 0;
  if (ctx == nullptr) {
    code = -1;
  } else if (st.failed) {
    if (*st.failed == GTK_DRAG_RESULT_USER_CANCELLED) {
      result = "cancelled";
    } else if (*st.failed == GTK_DRAG_RESULT_NO_TARGET) {
      result = "refused";
    } else {
      code = static_cast<int>(*st.failed);
    }
  } else if (st.action & GDK_ACTION_MOVE) {
    result = "moved";
  } else if (st.action & GDK_ACTION_COPY) {
    result = "copied";
  } else {
    result = "refused";
  }
  Logf("drag: 결과=%s effect=%d 루프=%d프레임 GetData=%d회 파일=%d개",
       result.empty() ? base::Sprintf("%d", code) : result, static_cast<int>(st.action), st.frames,
       st.gets, paths.size());
  if (result.empty()) {
    return Fail(Errorf("gui: 드래그 루프가 안 돌았다 hr=0x%08X (루프 %d프레임)",
                       static_cast<uint32_t>(code), st.frames));
  }
  return result;
}

void hookDropPaths(Window& w) {
  if (w.view == nullptr) {
    Logf("drop: 웹 뷰가 없다 — 끌어 놓기를 못 받는다");
    return;
  }
  g_signal_connect(GTK_WIDGET(w.view), "drag-data-received", G_CALLBACK(onDropReceived),
                   reinterpret_cast<gpointer>(w.id));
}

std::string dropAnswer(Window& w, std::string_view text) {
  std::optional<int64_t> id;
  if (base::Result<base::json::Json> v = base::json::Parse(text); v && v->is_object()) {
    for (const auto& [k, f] : v->items()) {
      if (base::text::EqualFold(k, "drop") && f.is_number_integer()) id = f.get<int64_t>();
    }
  }
  if (!id || *id == 0) {
    Logf("drop: 머리는 맞는데 못 읽은 메시지 — %.80s", text);
    return {};
  }
  std::vector<std::string> paths = std::move(w.dropped);
  w.dropped.clear();
  if (paths.empty()) {
    const base::Error err = base::NewError("끌어 놓은 것 중에 파일이 없다");
    Logf("drop: %v", err);
    return rpcReject(*id, err);
  }
  Logf("drop: 경로 %d개", paths.size());
  base::json::Writer j;
  j.BeginArray();
  for (const std::string& p : paths) j.String(p);
  j.EndArray();
  return rpcResolve(*id, j.Finish().value_or("[]"));
}

}  // namespace vantrel::gui
