#include "internal/appwindow/appwindow.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/config/config.h"
#include "internal/doorsock/doorsock.h"

namespace vantrel::appwindow {

namespace internal {

std::function<base::Result<std::string>()> selfFn = []() -> base::Result<std::string> {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return base::Fail(base::Errno(errno));
  return std::string(buf.data(), static_cast<size_t>(n));
};

std::function<uid_t()> uidFn = [] { return geteuid(); };

}  // namespace internal

namespace {

VANTREL_SENTINEL(errRefused, "the window answered 0");
VANTREL_SENTINEL(errHasNul, "the text holds a NUL byte");

void putBE32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putUnit(std::string& out, uint16_t u) {
  out.push_back(static_cast<char>(u & 0xFF));
  out.push_back(static_cast<char>(u >> 8));
}

std::string exeName() { return config::BinaryName("gui"); }

// The running app window: a connection to gui.sock whose listener runs as our own user. Null
// when nothing answers there, or when someone else serves it.
std::shared_ptr<base::net::Conn> find(const std::string& configDir) {
  base::Result<std::string> path = doorsock::Path(configDir, kSockName);
  if (!path) return nullptr;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDialWait);
  base::Result<std::shared_ptr<base::net::Conn>> conn = base::net::Dial(ctx, "unix", *path);
  cancel();
  if (!conn) return nullptr;
  base::Result<base::net::PeerCred> cred = (*conn)->PeerCredentials();
  if (!cred || cred->uid != internal::uidFn()) {
    (void)(*conn)->Close();
    return nullptr;
  }
  return *conn;
}

// Writes a posted request: found, or not found, or the posting failed.
base::Result<bool> post(const std::string& configDir, uint32_t msg, std::string_view failure) {
  base::Result<bool> sent = Deliver(configDir, msg, "");
  if (!sent) return base::Fail(base::Errorf("appwindow: %s: %w", failure, sent.error()));
  return *sent;
}

// Starts the app window beside our own executable, with the query as its only argument.
base::Error start(const std::string& query) {
  base::Result<std::string> self = internal::selfFn();
  if (!self) return base::Errorf("appwindow: 내 경로를 못 얻었다: %w", self.error());
  const std::string exe = base::filepath::Join({base::filepath::Dir(*self), exeName()});
  std::vector<std::string> argv{exe};
  if (!query.empty()) argv.push_back(query);
  // A session of its own, so that it outlives us; the handle dropped here is reaped in the
  // background.
  base::Result<base::proc::Detached> child = base::proc::SpawnDetached(argv);
  if (!child) return base::Errorf("appwindow: %s 를 못 띄웠다: %w", exe, child.error());
  return {};
}

base::Result<Action> started(const std::string& query) {
  if (base::Error err = start(query)) return base::Fail(err);
  return Action(kStarted);
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string FilesQuery(std::string_view device) {
  return "?mode=files&dev=" + QueryEscape(device);
}

std::string OrgQuery(std::string_view arg) { return "?org=" + QueryEscape(arg); }

base::Result<std::string> EncodeBody(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.find('\0') != std::string_view::npos) return base::Fail(errHasNul);
  std::string out;
  while (!text.empty()) {
    base::text::DecodedRune r = base::text::DecodeRune(text);
    text.remove_prefix(r.size == 0 ? 1 : r.size);
    char32_t c = r.rune;
    if (c >= 0x10000) {
      c -= 0x10000;
      putUnit(out, static_cast<uint16_t>(0xD800 + (c >> 10)));
      putUnit(out, static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      putUnit(out, static_cast<uint16_t>(c));
    }
  }
  putUnit(out, 0);
  return out;
}

std::string Frame(uint32_t tag, std::string_view body) {
  std::string out;
  out.reserve(8 + body.size());
  putBE32(out, tag);
  putBE32(out, static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

base::Result<bool> Deliver(const std::string& configDir, uint32_t tag, std::string_view body) {
  std::shared_ptr<base::net::Conn> conn = find(configDir);
  if (!conn) return false;
  const bool posted = tag == MsgShow || tag == MsgDismiss;
  base::Result<std::string> encoded = posted ? std::string() : EncodeBody(body);
  if (!encoded) {
    (void)conn->Close();
    return base::Fail(base::Errorf("몸을 못 실었다: %w", encoded.error()));
  }
  // The wait for the answer is bounded: a window that hangs does not hold the caller for ever.
  (void)conn->SetDeadline(base::RealClock().Now().Add(kAnswerWait));
  base::Error err = conn->Write(Frame(tag, *encoded));
  std::array<uint8_t, 4> answer{};
  if (!err && !posted) {
    err = base::ReadFull(*conn, answer);
    if (!err && (answer[0] | answer[1] | answer[2] | answer[3]) == 0) err = errRefused;
  }
  (void)conn->Close();
  if (err) return base::Fail(err);
  return true;
}

base::Result<Action> sendCopy(const std::string& configDir, uint32_t tag, std::string_view body,
                              const std::string& query) {
  base::Result<bool> sent = Deliver(configDir, tag, body);
  if (!sent) {
    if (base::Is(sent.error(), errHasNul)) {
      return base::Fail(base::Errorf("appwindow: %w", sent.error()));
    }
    return base::Fail(base::Errorf("appwindow: 창이 꼬리표 %#x 를 안 받았다: %w",
                                   static_cast<uint64_t>(tag), sent.error()));
  }
  if (!*sent) return started(query);
  return Action(kRaised);
}

base::Result<bool> Raise(const std::string& configDir) {
  return post(configDir, MsgShow, "창에 「앞으로」를 못 부쳤다");
}

base::Result<bool> Dismiss(const std::string& configDir) {
  return post(configDir, MsgDismiss, "창에 「전부 닫아라」를 못 부쳤다");
}

base::Result<Action> Summon(const std::string& configDir) {
  base::Result<bool> raised = Raise(configDir);
  if (!raised) return base::Fail(raised.error());
  if (*raised) return Action(kRaised);
  return started("");
}

base::Result<Action> OpenFiles(const std::string& configDir, std::string_view device) {
  return sendCopy(configDir, CopyOpenFiles, device, FilesQuery(device));
}

base::Result<Action> OpenOrg(const std::string& configDir, std::string_view arg) {
  return sendCopy(configDir, CopyOpenOrg, arg, OrgQuery(arg));
}

base::Result<Action> OpenLogin(const std::string& configDir) {
  return sendCopy(configDir, CopyOpenLogin, "", "?login=1");
}

base::Result<Action> OpenSettings(const std::string& configDir) {
  return sendCopy(configDir, CopyOpenSettings, "", "?settings=1");
}

base::Result<Action> OpenDiag(const std::string& configDir) {
  return sendCopy(configDir, CopyOpenDiag, "", "?diag=1");
}

base::Result<Action> OpenUpdate(const std::string& configDir) {
  return sendCopy(configDir, CopyOpenUpdate, "", "?update=1");
}

bool Installed() {
  base::Result<std::string> self = internal::selfFn();
  if (!self) return false;
  const std::string exe = base::filepath::Join({base::filepath::Dir(*self), exeName()});
  return access(exe.c_str(), F_OK) == 0;
}

}  // namespace vantrel::appwindow
