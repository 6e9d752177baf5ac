// The routing of the file calls, the door to another device's file server, the wording of a
// failure to reach it, and the six calls that only route.
#include "internal/gui/files.h"

#include "base/format.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/ipc/door.h"
#include "internal/daemon/proxy/status.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/log.h"
#include "internal/localfs/localfs.h"

namespace vantrel::gui {

namespace {

using base::Errorf;
using base::Fail;
using base::NewError;
using Params = std::vector<std::string>;

// The name of one listing entry when it is a string, read from the entry's raw members.
std::optional<std::string> entryName(std::string_view entry) {
  auto members = base::json::RawMembers(entry);
  if (!members) return std::nullopt;
  for (const auto& [key, raw] : *members) {
    if (key != "name") continue;
    base::Result<std::string> name = stringParam(raw);
    if (name && raw != "null") return *name;
  }
  return std::nullopt;
}

// Drops the entries of a far listing whose names cannot be entries of a folder: the page
// builds paths from them, and "../x" or "a/b" would name some other file. The answer passes
// through untouched when every name is sound; the entries are scanned raw, without building
// the listing.
rpcAnswer keepSoundEntries(const std::string& device, std::string raw) {
  auto members = base::json::RawMembers(raw);
  if (!members) return raw;
  std::string_view entries;
  for (const auto& [key, value] : *members) {
    if (key == "entries") entries = value;
  }
  auto elements = base::json::RawElements(entries);
  if (!elements) return raw;
  std::vector<std::string_view> kept;
  kept.reserve(elements->size());
  for (std::string_view e : *elements) {
    std::optional<std::string> name = entryName(e);
    if (name && !safeFarName(*name)) continue;
    kept.push_back(e);
  }
  if (kept.size() == elements->size()) return raw;
  Logf("files: %s 의 목록에서 쓸 수 없는 이름 %d 개를 뺐다", device, elements->size() - kept.size());
  base::json::Writer w;
  w.Reserve(raw.size());
  w.BeginObject();
  for (const auto& [key, value] : *members) {
    if (key != "entries") {
      w.Raw(key, value);
      continue;
    }
    w.Key(key).BeginArray();
    for (std::string_view e : kept) w.Raw(e);
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

// The far call over the device's door: no time limit of its own; it ends with the answer, a
// broken link or the calling window's close.
rpcAnswer fsRemote(const rpcWin& win, std::string_view method, const std::string& device,
                   const Params& params) {
  base::Result<std::string> got = [&]() -> base::Result<std::string> {
    base::Result<std::string> sock = sockPath();
    if (!sock) return Fail(sock.error());
    auto [ctx, cancel] = windowBound(win, base::Background());
    base::Result<std::string> answer = filesrpc::Call(ctx, fsDoor(*sock, device), method, params);
    cancel();
    return answer;
  }();
  if (!got) {
    Logf("files: %s 를 못 물었다 (%s) — %v", method, device, got.error());
    return Fail(fsWhy(got.error()));
  }
  if (method == "fs.list") return keepSoundEntries(device, std::move(*got));
  return got;
}

// A handler that routes: another device's call goes over unread, this machine's to `here`.
rpcHandler routed(std::string method, std::function<rpcAnswer(const Params&)> here) {
  return [method = std::move(method), here = std::move(here)](const rpcWin& win,
                                                                const Params& params) -> rpcAnswer {
    base::Result<fsArgs> a = fsDevice(method, params);
    if (!a) return Fail(a.error());
    if (a->device != kLocalDevice) return fsRemote(win, method, a->device, a->rest);
    return here(a->rest);
  };
}

template <typename T>
rpcAnswer answered(const base::Result<T>& got) {
  if (!got) return Fail(got.error());
  return localfs::ToJson(*got);
}

rpcAnswer listHere(const Params& p) {
  std::string path, base;
  if (!p.empty()) {
    base::Result<std::string> s = stringParam(p[0]);
    if (!s) return Fail(Errorf("경로가 문자열이 아니다: %w", s.error()));
    path = *s;
  }
  if (p.size() > 1) base = stringParam(p[1]).value_or("");
  return answered(localfs::List(path, base));
}

rpcAnswer placesHere(const Params& p) {
  localfs::Places places = localfs::PlacesOf();
  if (!p.empty()) {
    auto v = base::json::Parse(p[0]);
    if (v && !v->is_null()) {
      base::Result<std::vector<std::string>> pins = stringsParam(p[0]);
      if (pins) places.pins = localfs::KeepDirs(*pins);
    }
  }
  return localfs::ToJson(places);
}

rpcAnswer sizeHere(const Params& p) {
  if (p.empty()) return Fail(NewError("잴 자리가 없다"));
  base::Result<std::string> path = stringParam(p[0]);
  if (!path) return Fail(Errorf("경로가 문자열이 아니다: %w", path.error()));
  return answered(localfs::DirSize(*path));
}

rpcAnswer mkdirHere(const Params& p) {
  if (p.size() < 2) return Fail(NewError("fs.mkdir: 어디에 무엇을 만들지가 없다"));
  base::Result<std::string> dir = stringParam(p[0]);
  if (!dir) return Fail(Errorf("fs.mkdir: 자리가 문자열이 아니다: %w", dir.error()));
  base::Result<std::string> name = stringParam(p[1]);
  if (!name) return Fail(Errorf("fs.mkdir: 이름이 문자열이 아니다: %w", name.error()));
  return answered(localfs::Mkdir(*dir, *name));
}

rpcAnswer renameHere(const Params& p) {
  if (p.size() < 2) return Fail(NewError("fs.rename: 무엇을 무엇으로 바꿀지가 없다"));
  base::Result<std::string> path = stringParam(p[0]);
  if (!path) return Fail(Errorf("fs.rename: 경로가 문자열이 아니다: %w", path.error()));
  base::Result<std::string> name = stringParam(p[1]);
  if (!name) return Fail(Errorf("fs.rename: 이름이 문자열이 아니다: %w", name.error()));
  return answered(localfs::Rename(*path, *name));
}

rpcAnswer deleteHere(const Params& p) {
  if (p.empty()) return Fail(NewError("fs.delete: 지울 것이 없다"));
  base::Result<std::vector<std::string>> paths = stringsParam(p[0]);
  if (!paths) return Fail(Errorf("fs.delete: 경로 목록을 못 읽었다: %w", paths.error()));
  const bool permanent = p.size() > 1 && boolParam(p[1]).value_or(false);
  return answered(localfs::Delete(*paths, permanent));
}

}  // namespace

base::Result<fsArgs> fsDevice(std::string_view method, const std::vector<std::string>& params) {
  if (params.empty()) return Fail(Errorf("%s: 어느 기기인지가 없다", method));
  base::Result<std::string> dev = stringParam(params[0]);
  if (!dev) return Fail(Errorf("%s: 기기가 문자열이 아니다: %w", method, dev.error()));
  if (dev->empty()) return Fail(Errorf("%s: 기기가 비었다", method));
  return fsArgs{std::move(*dev), std::vector<std::string>(params.begin() + 1, params.end())};
}

base::Error fsWhy(const base::Error& err) {
  if (filesrpc::AsFar(err) != nullptr) return err;
  // A refusal for want of admission matches the not-offered error too: it is asked first.
  if (base::Is(err, proxy::ErrNotAdmitted)) {
    return NewError("그 기기에 들어갈 허락이 없습니다 — 그 기기 주인이나 관리자가 줄 수 있습니다");
  }
  if (base::Is(err, proxy::ErrDoorNotOffered)) {
    return NewError("그 기기가 파일을 내주지 않습니다 — 그쪽 설정에서 켜야 합니다");
  }
  if (base::Is(err, proxy::ErrDoorNotUpYet) || base::Is(err, proxy::ErrDoorLost)) {
    return NewError("파일 서버가 없습니다");
  }
  return Errorf("그 기기에 못 붙었습니다: %w", err);
}

filesrpc::DialFunc fsDoor(const std::string& sock, const std::string& device) {
  return [sock, device](const base::Context& ctx) -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto conn = ipc::OpenDoor(ctx, sock, device, "files");
    if (!conn) return Fail(conn.error());
    return std::shared_ptr<base::net::Conn>(*conn);
  };
}

std::pair<base::Context, base::CancelFunc> windowBound(const rpcWin& win,
                                                       const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  if (win.Done) {
    base::Go("gui window close", [ctx, cancel, done = win.Done] {
      base::Select({base::OnSignal(*done), base::OnDone(ctx)});
      cancel();
    });
  }
  return {ctx, cancel};
}

bool safeFarName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

methodArea fileMethods() {
  methodArea m;
  m.emplace_back("fs.list", routed("fs.list", listHere));
  m.emplace_back("fs.places", routed("fs.places", placesHere));
  m.emplace_back("fs.size", routed("fs.size", sizeHere));
  m.emplace_back("fs.mkdir", routed("fs.mkdir", mkdirHere));
  m.emplace_back("fs.rename", routed("fs.rename", renameHere));
  m.emplace_back("fs.delete", routed("fs.delete", deleteHere));
  m.emplace_back("fs.watch", fsWatchMethod);
  m.emplace_back("fs.stage", fsStageMethod);
  m.emplace_back("fs.open", fsOpenMethod);
  m.emplace_back("fs.thumb", fsThumbMethod);
  m.emplace_back("fs.view", fsViewMethod);
  m.emplace_back("fs.transfer", fsTransferMethod);
  m.emplace_back("fs.xfer.stop", fsXferStopMethod);
  m.emplace_back("fs.xfer.answer", fsXferAnswerMethod);
  return m;
}

}  // namespace vantrel::gui
