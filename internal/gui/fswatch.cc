// Folder watches of the panes: one per window and pane side, of a folder here (the system's
// change notification) or on another device (its file server's watch over the door). A watch
// says only that something in the folder changed; the page lists it again. No watch is started
// again by itself: the page sets it after its next listing.
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/dirwatch/dirwatch.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/files.h"
#include "internal/gui/log.h"

namespace vantrel::gui {

namespace {

struct watchKey {
  uint64_t win = 0;
  std::string side;
  auto operator<=>(const watchKey&) const = default;
};

struct watching {
  std::string dev;
  std::string path;
  base::CancelFunc cancel;
};

std::mutex watchMu;
// Only running watches; an entry goes when replaced, cleared, or when its task ends.
std::map<watchKey, std::shared_ptr<watching>>& watches() {
  static auto* m = new std::map<watchKey, std::shared_ptr<watching>>;
  return *m;
}

// Watches until ctx ends; a cancelled end is a clean one.
base::Error listen(const base::Context& ctx, const std::string& dev, const std::string& path,
                   const std::function<void()>& changed) {
  base::Error err;
  if (dev == kLocalDevice) {
    err = dirwatch::Watch(ctx, path, [] {}, changed);
  } else {
    base::Result<std::string> sock = sockPath();
    if (!sock) return sock.error();
    err = filesrpc::Watch(ctx, fsDoor(*sock, dev), path, changed);
  }
  if (ctx.Err()) return {};
  return err;
}

void runWatch(const base::Context& ctx, const rpcWin& win, const watchKey& key,
              const std::shared_ptr<watching>& w) {
  if (win.Done) {
    base::Go("gui watch close", [ctx, cancel = w->cancel, done = win.Done] {
      base::Select({base::OnSignal(*done), base::OnDone(ctx)});
      cancel();
    });
  }
  base::json::Writer payload;
  payload.BeginObject().String("side", key.side).String("dev", w->dev).String("path", w->path);
  payload.EndObject();
  const std::string event = payload.Finish().value_or("{}");
  base::Error err = listen(ctx, w->dev, w->path, [&] {
    // A watch replaced a moment ago says nothing more of its folder.
    if (!ctx.Err()) win.Push("fsChanged", event);
  });
  if (err && !ctx.Err()) Logf("files: %s 를 못 듣는다 (%s) — %v", w->path, w->dev, err);
  {
    std::lock_guard<std::mutex> lock(watchMu);
    auto it = watches().find(key);
    if (it != watches().end() && it->second == w) watches().erase(it);
  }
  w->cancel();
}

}  // namespace

rpcAnswer fsWatchMethod(const rpcWin& win, const std::vector<std::string>& params) {
  base::Result<fsArgs> a = fsDevice("fs.watch", params);
  if (!a) return base::Fail(a.error());
  const base::Error shape = base::NewError("fs.watch: 인자는 [기기, 칸, 경로] 다");
  if (a->rest.size() < 2) return base::Fail(shape);
  base::Result<std::string> side = stringParam(a->rest[0]);
  base::Result<std::string> path = stringParam(a->rest[1]);
  if (!side || !path) return base::Fail(shape);
  if (side->empty()) return base::Fail(base::NewError("fs.watch: 칸이 비었다"));

  const watchKey key{win.Handle, *side};
  std::lock_guard<std::mutex> lock(watchMu);
  auto it = watches().find(key);
  if (it != watches().end()) {
    if (it->second->dev == a->device && it->second->path == *path) return std::string("true");
    it->second->cancel();
    watches().erase(it);
  }
  if (path->empty() || !win.Push) return std::string("true");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto w = std::make_shared<watching>(watching{a->device, *path, cancel});
  watches()[key] = w;
  base::Go("gui watch", [ctx, win, key, w] { runWatch(ctx, win, key, w); });
  return std::string("true");
}

size_t watchesOf(uint64_t window) {
  std::lock_guard<std::mutex> lock(watchMu);
  size_t n = 0;
  for (const auto& [key, w] : watches()) n += key.win == window;
  return n;
}

}  // namespace vantrel::gui
