// The desktop's clipboard (the X selection CLIPBOARD) through the toolkit, on the window thread.
// Files go on it as text/uri-list and x-special/gnome-copied-files, whose first line "copy" or
// "cut" is the drop effect; pictures are read as image/png, else image/bmp. The change number
// counts every change of the clipboard's owner that the toolkit reports, except the reports of
// our own puts, which number themselves when they are made, so a put's answer and a later read
// agree until somebody else takes the clipboard.
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "internal/gui/clip.h"
#include "internal/gui/host.h"

namespace vantrel::gui {

using base::Errorf;
using base::Fail;
using base::NewError;

namespace {

// What one put offers. Owned by the toolkit from the put until its clear function.
struct filePut {
  uint32_t seq = 0;
  std::vector<std::string> paths;
  bool move = false;
  std::string uris, gnome;
};

// Window thread only.
filePut* ownPut = nullptr;
bool watching = false;
std::atomic<uint32_t> seqNow{0};

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

void onOwnerChange(GtkClipboard*, GdkEvent*, gpointer) {
  // The report of our own put arrives after the put has numbered itself.
  if (ownPut == nullptr) seqNow.fetch_add(1);
}

void watchOwner() {
  if (std::exchange(watching, true)) return;
  g_signal_connect(board(), "owner-change", G_CALLBACK(onOwnerChange), nullptr);
}

constexpr guint kURIList = 0, kGnome = 1;

void getFiles(GtkClipboard*, GtkSelectionData* sd, guint info, gpointer data) {
  const filePut* p = static_cast<const filePut*>(data);
  const std::string& bytes = info == kGnome ? p->gnome : p->uris;
  gtk_selection_data_set(sd, gtk_selection_data_get_target(sd), 8,
                         reinterpret_cast<const guchar*>(bytes.data()),
                         static_cast<gint>(bytes.size()));
}

void clearFiles(GtkClipboard*, gpointer data) {
  filePut* p = static_cast<filePut*>(data);
  if (ownPut == p) ownPut = nullptr;
  delete p;
}

// An answer that another thread waits for within a time.
template <class T>
struct pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<T>> v;  // guarded by mu

  void set(base::Result<T> r) {
    std::lock_guard lk(mu);
    if (v) return;
    v = std::move(r);
    cv.notify_all();
  }
  std::optional<base::Result<T>> wait(base::Duration d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return v.has_value(); });
    return v;
  }
};

base::Error noAnswer() {
  return Errorf("클립보드를 못 열었습니다 — 다른 프로그램이 쥐고 있습니다: %v",
                NewError(base::Sprintf("%s 안에 답이 없었다", base::FormatDuration(clipAnswerWait))));
}

std::string bytesOf(GtkSelectionData* sd) {
  if (sd == nullptr || gtk_selection_data_get_length(sd) <= 0) return {};
  const guchar* d = gtk_selection_data_get_data(sd);
  return std::string(reinterpret_cast<const char*>(d),
                     static_cast<size_t>(gtk_selection_data_get_length(sd)));
}

// A list's text: some owners end it with a NUL.
std::string textOf(GtkSelectionData* sd) {
  std::string s = bytesOf(sd);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// --- Reading files --------------------------------------------------------------------------

struct filesRead {
  std::shared_ptr<pending<clipGot>> out;
  clipGot got;
  bool uris = false;  // the owner offers text/uri-list
};

void gotURIs(GtkClipboard*, GtkSelectionData* sd, gpointer data) {
  std::unique_ptr<filesRead> r(static_cast<filesRead*>(data));
  r->got.paths = pathsOfURIList(textOf(sd));
  r->got.move = false;
  r->out->set(std::move(r->got));
}

void gotGnome(GtkClipboard* b, GtkSelectionData* sd, gpointer data) {
  std::unique_ptr<filesRead> r(static_cast<filesRead*>(data));
  if (std::optional<clipFiles> f = filesOfGnomeCopied(textOf(sd))) {
    r->got.paths = std::move(f->paths);
    r->got.move = f->move;
    r->out->set(std::move(r->got));
    return;
  }
  if (!r->uris) {
    r->out->set(std::move(r->got));
    return;
  }
  gtk_clipboard_request_contents(b, gdk_atom_intern_static_string("text/uri-list"), gotURIs,
                                 r.release());
}

// Asks for the file lists the owner offers: the desktop's copied files first (they carry the
// drop effect), else the uri list; neither is no files.
void gotFileTargets(GtkClipboard* b, GdkAtom* atoms, gint n, gpointer data) {
  std::unique_ptr<filesRead> r(static_cast<filesRead*>(data));
  bool gnome = false;
  for (gint i = 0; i < n && atoms != nullptr; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    const std::string_view s = name != nullptr ? name : "";
    gnome |= s == "x-special/gnome-copied-files";
    r->uris |= s == "text/uri-list";
    g_free(name);
  }
  if (gnome) {
    gtk_clipboard_request_contents(
        b, gdk_atom_intern_static_string("x-special/gnome-copied-files"), gotGnome, r.release());
  } else if (r->uris) {
    gtk_clipboard_request_contents(b, gdk_atom_intern_static_string("text/uri-list"), gotURIs,
                                   r.release());
  } else {
    r->out->set(std::move(r->got));
  }
}

// --- Reading text or a picture --------------------------------------------------------------

struct pictureRead {
  std::shared_ptr<pending<clipRead>> out;
  bool png = false, bmp = false;
  GdkAtom bmpAtom = GDK_NONE;
};

void readBMP(std::unique_ptr<pictureRead> r);

void gotBMP(GtkClipboard*, GtkSelectionData* sd, gpointer data) {
  std::unique_ptr<pictureRead> r(static_cast<pictureRead*>(data));
  const std::string bytes = bytesOf(sd);
  if (bytes.empty()) {
    r->out->set(Fail(NewError("클립보드에 붙일 것이 없습니다")));
    return;
  }
  base::Result<screenctl::Image> img = dibToImage(dibOfBMP(bytes));
  if (!img) {
    r->out->set(Fail(img.error()));
    return;
  }
  base::Result<std::string> png = screenctl::EncodePNG(*img);
  if (!png) {
    r->out->set(Fail(Errorf("그림을 PNG 로 못 바꿨습니다: %w", png.error())));
    return;
  }
  r->out->set(clipRead{std::nullopt, std::move(*png)});
}

void readBMP(std::unique_ptr<pictureRead> r) {
  if (!r->bmp) {
    r->out->set(Fail(NewError("클립보드에 붙일 것이 없습니다")));
    return;
  }
  const GdkAtom target = r->bmpAtom;
  gtk_clipboard_request_contents(board(), target, gotBMP, r.release());
}

void gotPNG(GtkClipboard*, GtkSelectionData* sd, gpointer data) {
  std::unique_ptr<pictureRead> r(static_cast<pictureRead*>(data));
  std::string bytes = bytesOf(sd);
  if (!bytes.empty()) {
    r->out->set(clipRead{std::nullopt, std::move(bytes)});
    return;
  }
  readBMP(std::move(r));
}

void readPicture(std::unique_ptr<pictureRead> r) {
  if (r->png) {
    gtk_clipboard_request_contents(board(), gdk_atom_intern_static_string("image/png"), gotPNG,
                                   r.release());
    return;
  }
  readBMP(std::move(r));
}

void gotText(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<pictureRead> r(static_cast<pictureRead*>(data));
  // Text ends at its first NUL, as a C string does.
  std::string t = text != nullptr ? std::string(text) : std::string();
  if (!t.empty()) {
    r->out->set(clipRead{std::move(t), {}});
    return;
  }
  readPicture(std::move(r));
}

void gotTargets(GtkClipboard* b, GdkAtom* atoms, gint n, gpointer data) {
  std::unique_ptr<pictureRead> r(static_cast<pictureRead*>(data));
  bool text = false;
  if (atoms != nullptr && n > 0) {
    text = gtk_targets_include_text(atoms, n);
    for (gint i = 0; i < n; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      const std::string_view s = name != nullptr ? name : "";
      if (s == "image/png") r->png = true;
      if (!r->bmp && (s == "image/bmp" || s == "image/x-bmp" || s == "image/x-MS-bmp")) {
        r->bmp = true;
        r->bmpAtom = atoms[i];
      }
      g_free(name);
    }
  }
  if (text) {
    gtk_clipboard_request_text(b, gotText, r.release());
    return;
  }
  readPicture(std::move(r));
}

}  // namespace

uint32_t clipSeq() { return seqNow.load(); }

base::Result<uint32_t> clipFilesPut(const std::vector<std::string>& paths, bool move) {
  base::Result<std::string> block = hdropBytes(paths);
  if (!block) return Fail(block.error());
  std::vector<std::string> kept;
  for (const std::string& p : paths) {
    if (!p.empty()) kept.push_back(p);
  }
  base::Error last;
  for (int i = 0; i < clipOpenTries; ++i) {
    if (i > 0) std::this_thread::sleep_for(clipOpenWait);
    auto out = std::make_shared<pending<uint32_t>>();
    Invoke([out, kept, move] {
      watchOwner();
      auto* p = new filePut{0, kept, move, uriListOf(kept), gnomeCopiedOf(kept, move)};
      static const GtkTargetEntry targets[] = {
          {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kGnome},
          {const_cast<gchar*>("text/uri-list"), 0, kURIList},
      };
      if (!gtk_clipboard_set_with_data(board(), targets, G_N_ELEMENTS(targets), getFiles,
                                       clearFiles, p)) {
        delete p;
        out->set(Fail(NewError("X 서버가 클립보드의 주인 자리를 안 줬다")));
        return;
      }
      ownPut = p;
      p->seq = seqNow.fetch_add(1) + 1;
      out->set(p->seq);
    });
    std::optional<base::Result<uint32_t>> got = out->wait(clipAnswerWait);
    if (!got) return Fail(noAnswer());
    if (got->has_value()) return **got;
    last = got->error();
  }
  return Fail(Errorf("클립보드를 못 열었습니다 — 다른 프로그램이 쥐고 있습니다: %v", last));
}

base::Result<clipGot> clipFilesGet() {
  auto out = std::make_shared<pending<clipGot>>();
  Invoke([out] {
    watchOwner();
    clipGot g;
    g.seq = seqNow.load();
    if (ownPut != nullptr) {
      // Our own put: no need to ask ourselves through the X server.
      g.paths = ownPut->paths;
      g.move = ownPut->move;
      out->set(std::move(g));
      return;
    }
    gtk_clipboard_request_targets(board(), gotFileTargets, new filesRead{out, std::move(g)});
  });
  std::optional<base::Result<clipGot>> got = out->wait(clipAnswerWait);
  if (!got) return Fail(noAnswer());
  return std::move(*got);
}

base::Result<clipRead> clipboardRead() {
  auto out = std::make_shared<pending<clipRead>>();
  Invoke([out] {
    watchOwner();
    gtk_clipboard_request_targets(board(), gotTargets, new pictureRead{out});
  });
  std::optional<base::Result<clipRead>> got = out->wait(clipAnswerWait);
  if (!got) return Fail(noAnswer());
  return std::move(*got);
}

}  // namespace vantrel::gui
