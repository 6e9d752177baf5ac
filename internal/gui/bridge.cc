#include "internal/gui/bridge.h"

#include <future>

#include "base/context.h"
#include "base/format.h"
#include "base/http/header.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/gui/accounts.h"
#include "internal/gui/clip.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/diag.h"
#include "internal/gui/files.h"
#include "internal/gui/log.h"
#include "internal/gui/overlay.h"
#include "internal/gui/rd.h"
#include "internal/gui/sesslink.h"
#include "internal/localfs/localfs.h"

namespace vantrel::gui {

namespace {

using base::Error;

constexpr std::string_view kDrop = "{\"drop\":";

void runReplies(Window& w) {
  if (w.view == nullptr) return;
  for (const std::string& script : w.rpc->drain()) evalJS(w, script);
}

void startEvents(Window& w) {
  startWatcher(w, false);
  const WindowId id = w.id;
  std::shared_ptr<rpcQueue> q = w.rpc;
  startSessionLink(
      id,
      [id, q](const std::string& name, const std::string& payload, const std::string& dev) {
        queueScript(id, q, eventJS(name, payload, dev));
      },
      w.done);
}

void stopEvents(Window& w) {
  if (w.stopEvents) w.stopEvents();
  w.stopEvents = nullptr;
}

}  // namespace

void queueScript(WindowId id, const std::shared_ptr<rpcQueue>& q, std::string script) {
  q->push(std::move(script));
  Post(id, Msg::RunScripts);
}

void startWatcher(Window& w, bool diag) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  w.stopEvents = cancel;
  const WindowId id = w.id;
  std::shared_ptr<rpcQueue> q = w.rpc;
  base::Go(diag ? "gui diag events" : "gui events", [ctx, id, q, diag] {
    onEvent on_diag;
    if (diag) on_diag = [&](std::string_view sample) { queueScript(id, q, eventJS("diag", sample)); };
    watchDaemon(
        ctx, [&](std::string_view state) { queueScript(id, q, eventJS("state", state)); }, on_diag,
        [&](const Error& err) {
          if (!diag && base::Is(err, ipc::ErrOutdatedDaemon)) {
            queueScript(id, q, eventJS("outdated", "\"\""));
          }
          queueScript(id, q, eventJS("down", base::json::Quote(err.Message())));
        });
  });
}

methodArea appMethods() {
  methodArea m;
  m.emplace_back("app.info", [](const rpcWin& win, const std::vector<std::string>&) -> rpcAnswer {
    base::json::Writer w;
    w.BeginObject().String("hwnd", base::Sprintf("0x%X", win.Handle)).String("query", win.Query);
    w.EndObject();
    return w.Finish();
  });
  m.emplace_back("app.echo", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    std::string out = "[";
    for (size_t i = 0; i < p.size(); ++i) {
      if (i > 0) out += ',';
      out += p[i];
    }
    return out + "]";
  });
  m.emplace_back("app.log", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    if (p.empty()) return std::string("null");
    base::Result<std::string> text = stringParam(p[0]);
    if (!text) return base::Fail(base::Errorf("app.log: 글자가 아니다: %w", text.error()));
    Logf("ui: %s", *text);
    return std::string("null");
  });
  m.emplace_back("app.openURL", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    if (p.empty()) return base::Fail(base::NewError("app.openURL: 주소가 없다"));
    base::Result<std::string> addr = stringParam(p[0]);
    if (!addr) return base::Fail(base::Errorf("app.openURL: 주소가 문자열이 아니다: %w", addr.error()));
    const std::string& text = *addr;
    base::Result<base::http::URL> u = base::http::URL::Parse(text);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      return base::Fail(base::Errorf("http·https 주소만 엽니다: %s", text));
    }
    if (Error err = localfs::Open(u->String())) return base::Fail(err);
    return std::string("null");
  });
  m.emplace_back("app.newWindow", [](const rpcWin& win, const std::vector<std::string>&) -> rpcAnswer {
    if (!win.NewWindow) return base::Fail(base::NewError("app.newWindow: 이 판엔 창 층이 없다"));
    win.NewWindow();
    return std::string("null");
  });
  return m;
}

rpcWin winContext(const Window& w) {
  rpcWin c;
  c.Handle = w.id;
  c.Query = w.query;
  const WindowId id = w.id;
  c.NewWindow = [id] { Post(id, Msg::NewWindow); };
  c.Push = [id, q = w.rpc](const std::string& name, const std::string& payload) {
    queueScript(id, q, eventJS(name, payload));
  };
  c.OpenDiag = [id](const std::string& peer) { requestDiag(id, peer); };
  c.OpenConsole = [id](const std::optional<client::ConsoleToken>& token) {
    requestConsole(id, token);
  };
  c.ConsoleUp = consoleUp;
  c.Overlay = [id](const std::string& op, const std::string& arg) -> Error {
    overlayPost(id, op, arg);
    return {};
  };
  // The drag runs its loop on the window thread from a call of its own there, not inside the
  // web view's message handler, whose source could not be served again until the drag ended.
  c.Drag = [id](const std::vector<std::string>& paths, bool shift) -> base::Result<std::string> {
    auto result = std::make_shared<std::promise<base::Result<std::string>>>();
    std::future<base::Result<std::string>> done = result->get_future();
    Invoke([id, paths, shift, result] {
      Window* win = findWindow(id);
      result->set_value(win == nullptr ? base::Result<std::string>(base::Fail(ErrNoWindow))
                                       : dragOut(*win, paths, shift));
    });
    return done.get();
  };
  c.Done = w.done;
  return c;
}

void onMessage(Window& w, std::string_view text) {
  // Only our own document's script knows the secret: a frame inside the page that posts to the
  // handler by itself is not heard.
  std::optional<std::string_view> sealed = unseal(text, w.secret);
  if (!sealed) {
    Logf("rpc: 이 창의 문서가 보낸 것이 아닌 메시지를 버렸다 (%d바이트)", text.size());
    return;
  }
  const std::string_view msg = *sealed;
  // The page asks for the paths of files dropped onto it.
  if (msg.size() > 7 && msg.starts_with(kDrop)) {
    if (std::string answer = dropAnswer(w, msg); !answer.empty()) {
      queueScript(w.id, w.rpc, std::move(answer));
    }
    return;
  }
  rpcWin win = winContext(w);
  const WindowId id = w.id;
  std::shared_ptr<rpcQueue> q = w.rpc;
  auto reply = [id, q](std::string script) { queueScript(id, q, std::move(script)); };
  if (dispatchOrdered(msg, w.input, reply, win)) return;
  if (tables().uiThreadMethods.contains(methodOf(msg))) {
    if (std::string answer = dispatch(msg, win); !answer.empty()) reply(std::move(answer));
    return;
  }
  base::Go("gui call", [text = std::string(msg), win = std::move(win), reply] {
    std::string answer = dispatch(text, win);
    if (answer.empty()) {
      Logf("rpc: 답할 자리가 없는 메시지 — %.120s", redactForLog(text));
      return;
    }
    reply(std::move(answer));
  });
}

void installBridge() {
  methodArea core = appMethods();
  for (methodArea part :
       {daemonMethods(), accountMethods(), fileMethods(), clipMethods(), overlayMethods(),
        diagMethods(), rdMethods()}) {
    for (auto& m : part) core.push_back(std::move(m));
  }
  installTables({core, sessMethods(), orgMethods(), updateMethods()}, sessOrderedMethods(), {});
  Hooks& h = hooks();
  h.bridge_script = [](Window& w) {
    w.secret = newSecret();
    return bridgeScript(w.secret);
  };
  h.on_message = onMessage;
  h.run_scripts = runReplies;
  h.start_events = startEvents;
  h.stop_events = stopEvents;
  h.transfers = xferCount;
  h.deactivated = [](Window& w) { rdUnclipFor(w.id); };
  installGrab();
  installOverlay();
  installDiag();
  h.last_closed = [prev = std::move(h.last_closed)] {
    stageClean();
    if (prev) prev();
  };
}

}  // namespace vantrel::gui
