// Mailboxes: letters from assistants on the account's other devices, taken from the mailbox
// socket that the daemon connects their doors to and handed to the assistant as notifications;
// and the sending side, the message tool and WriteLetter.
#include <sys/stat.h>

#include "base/clock.h"
#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/sessreg/sessreg.h"
#include "internal/vanmcp/server.h"

namespace vantrel::vanmcp {

namespace json = base::json;

base::Result<std::string> LineReader::readLine(size_t limit) {
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl + 1 - pos_ > limit) return base::Fail(base::Errorf("the line is over %d bytes", limit));
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return line;
    }
    if (buf_.size() - pos_ > limit) {
      return base::Fail(base::Errorf("the line is over %d bytes", limit));
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    scanned = buf_.size();
    char chunk[4096];
    auto n = r_.Read(chunk, sizeof chunk);
    if (!n) {
      if (buf_.empty() && base::Is(n.error(), base::kEOF)) return std::string();
      return base::Fail(n.error());
    }
    buf_.append(chunk, *n);
  }
}

void writeAck(base::net::Conn& conn, bool ok, std::string_view error) {
  json::Writer w;
  w.BeginObject().Bool("ok", ok).OmitEmptyString("error", error).EndObject();
  auto text = w.Finish();
  if (!text) return;
  *text += "\n";
  (void)conn.Write(*text);
}

base::Result<std::string> encodeLetter(std::string_view from_box, std::string_view text) {
  json::Writer w;
  w.BeginObject().OmitEmptyString("from_box", from_box).String("text", text).EndObject();
  auto out = w.Finish();
  if (out) *out += "\n";
  return out;
}

base::Result<chanMsg> decodeLetter(std::string_view line) {
  auto doc = json::ParseRecord(line, "vanmcp.chanMsg");
  if (!doc) return base::Fail(doc.error());
  chanMsg m;
  if (base::Error err = json::Get(*doc, "from_box", &m.from_box)) return base::Fail(err);
  if (base::Error err = json::Get(*doc, "text", &m.text)) return base::Fail(err);
  return m;
}

base::Result<chanAck> decodeAck(std::string_view line) {
  auto doc = json::ParseRecord(line, "vanmcp.chanAck");
  if (!doc) return base::Fail(doc.error());
  chanAck a;
  if (base::Error err = json::Get(*doc, "ok", &a.ok)) return base::Fail(err);
  if (base::Error err = json::Get(*doc, "error", &a.error)) return base::Fail(err);
  return a;
}

base::Error WriteLetter(base::net::Conn& conn, std::string_view from_box, std::string_view text) {
  (void)conn.SetDeadline(base::RealClock().Now() + chanIOTimeout);
  auto line = encodeLetter(from_box, text);
  if (!line) return line.error();
  if (base::Error err = conn.Write(*line)) return err;
  LineReader r(conn);
  auto ack = r.readLine(kMaxReceipt);
  if (!ack || ack->empty()) {
    const std::string why = ack ? std::string("<nil>") : ack.error().Message();
    return base::Errorf("did not confirm (%s): the letter may not have arrived", why);
  }
  auto a = decodeAck(*ack);
  if (a && a->ok) return {};
  return base::Errorf("refused it: %s", a ? a->error : std::string());
}

void Server::serveMailbox(const base::Context& ctx, std::shared_ptr<base::net::Listener> listener) {
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) return;
    base::Go("mcp letter", [self_ptr = shared_from_this(), ctx, c = std::move(*conn)] {
      self_ptr->takeLetter(ctx, c);
    });
  }
}

bool Server::fromDaemon(const base::net::Conn& conn) {
  auto cred = conn.PeerCredentials();
  if (!cred) return false;
  if (cred->uid == 0) return true;
  struct stat st;
  if (DaemonSocket.empty() || ::lstat(DaemonSocket.c_str(), &st) != 0) return false;
  return st.st_uid == cred->uid;
}

void Server::takeLetter(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn) {
  struct Closing {
    std::shared_ptr<base::net::Conn> c;
    ~Closing() { (void)c->Close(); }
  } closing{conn};
  (void)conn->SetDeadline(base::RealClock().Now() + chanIOTimeout);
  constexpr std::string_view kNoSender = "the mailbox did not get who opened it";
  LineReader r(*conn);
  auto pre = r.readLine(kMaxPreamble);
  if (!pre || pre->empty()) return;
  std::string from;
  {
    auto doc = json::ParseRecord(*pre, "sessreg.ChanPreamble");
    if (!doc || json::Get(*doc, "from", &from) || from.empty()) {
      writeAck(*conn, false, kNoSender);
      return;
    }
  }
  auto line = r.readLine(kMaxLetter);
  if (!line) {
    writeAck(*conn, false, "the letter did not arrive whole: " + line.error().Message());
    return;
  }
  // Only the daemon knows which device opened the door: a preamble from anyone else would let
  // a local process pass its words off as another device's. The letter is read first, so that
  // the writer gets this receipt rather than a broken stream.
  if (!fromDaemon(*conn)) {
    writeAck(*conn, false, kNoSender);
    return;
  }
  auto letter = decodeLetter(*line);
  if (!letter || letter->text.empty()) {
    writeAck(*conn, false, "the letter is empty or not in this mailbox's shape");
    return;
  }
  json::Json meta{{"from_device", deviceName(ctx, from)}};
  if (sessreg::ValidBox(letter->from_box)) meta["from_box"] = letter->from_box;
  if (base::Error err = notify("notifications/claude/channel",
                               json::Json{{"content", letter->text}, {"meta", std::move(meta)}})) {
    writeAck(*conn, false, "this Claude session could not take it: " + err.Message());
    return;
  }
  writeAck(*conn, true, "");
}

std::string Server::deviceName(const base::Context& ctx, const std::string& id) {
  auto snap = snapshot(ctx);
  if (!snap) return id;
  for (const screen::Device& d : snap->model.devices) {
    if (d.device_id == id) return d.name;
  }
  return id;
}

base::Result<screen::Device> Server::farDevice(const base::Context& ctx, const std::string& name,
                                               std::string_view capability) {
  auto snap = snapshot(ctx);
  if (!snap) return base::Fail(snap.error());
  std::string_view n = base::text::TrimSpace(name);
  if (n.ends_with('.')) n.remove_suffix(1);
  if (n.ends_with(".vantrel.internal")) n.remove_suffix(std::string_view(".vantrel.internal").size());
  if (n.empty()) return base::Fail(base::NewError("device is required: a name from vantrel_devices"));
  const screen::Device* found = nullptr;
  for (const screen::Device& d : snap->model.devices) {
    if (d.device_id == n || base::text::EqualFold(d.name, n)) {
      found = &d;
      break;
    }
  }
  if (!found) {
    return base::Fail(
        base::Errorf("no device named %q on this account (vantrel_devices lists them)", name));
  }
  if (found->self || (!snap->model.self_id.empty() && found->device_id == snap->model.self_id)) {
    return base::Fail(
        base::Errorf("%s is this machine: use your own shell and file tools here", found->name));
  }
  if (!found->online) return base::Fail(base::Errorf("%s is offline", found->name));
  if (!capability.empty() &&
      std::find(found->capabilities.begin(), found->capabilities.end(), capability) ==
          found->capabilities.end()) {
    return base::Fail(base::Errorf(
        "%s does not offer %s (offers: %s): it is switched off there, or its version is older",
        found->name, offerWords({std::string(capability)}), offerWords(found->capabilities)));
  }
  return *found;
}

base::Result<std::string> runMessage(const base::Context& ctx, Server& s, std::string_view args) {
  std::string device, to, text;
  {
    auto doc = json::ParseRecord(args, "struct { Device string; To string; Text string }");
    base::Error err = doc ? base::Error() : doc.error();
    if (!err) err = json::Get(*doc, "device", &device);
    if (!err) err = json::Get(*doc, "to", &to);
    if (!err) err = json::Get(*doc, "text", &text);
    if (err) return base::Fail(base::Errorf("arguments: %w", err));
  }
  if (!sessreg::ValidBox(to)) {
    return base::Fail(base::Errorf(
        "to must be a mailbox name (lowercase letters, digits, -; at most %d), got %q",
        sessreg::kMaxBox, to));
  }
  if (text.empty() || text.size() > maxChanText) {
    return base::Fail(base::Errorf(
        "text must be 1 to %d bytes; put bigger things in a file (vantrel_send) and name the path",
        maxChanText));
  }
  auto d = s.farDevice(ctx, device, "");
  if (!d) return base::Fail(d.error());
  if (!s.Door) return base::Fail(base::NewError("no daemon to open doors with"));
  std::shared_ptr<base::net::Conn> conn;
  {
    auto [dctx, cancel] = base::WithTimeout(ctx, chanIOTimeout);
    auto opened = s.Door(dctx, d->device_id, sessreg::ChanDoor(to));
    cancel();
    if (!opened) {
      const base::Error& err = opened.error();
      if (base::Is(err, proxy::ErrDoorNotUpYet) || base::Is(err, proxy::ErrDoorLost)) {
        return base::Fail(base::Errorf(
            "no Claude session on %s has the mailbox %q open (it was started without --channel, "
            "under another name, or it has ended)",
            d->name, to));
      }
      if (base::Is(err, proxy::ErrNotAdmitted)) {
        return base::Fail(base::Errorf("%s did not let you in to its mailboxes: %w", d->name, err));
      }
      if (base::Is(err, proxy::ErrDoorNotOffered)) {
        return base::Fail(base::Errorf(
            "%s's vantrel does not know mailboxes yet (version %s): it has to be upgraded first",
            d->name, d->version.empty() ? std::string("?") : d->version));
      }
      return base::Fail(base::Errorf("could not reach %s: %w", d->name, err));
    }
    conn = *opened;
  }
  const std::string mine = s.box();
  base::Error err = WriteLetter(*conn, mine, text);
  (void)conn->Close();
  if (err) return base::Fail(base::Errorf("%s's mailbox %q: %w", d->name, to, err));
  std::string out = base::Sprintf("delivered to %s/%s\n", d->name, to);
  if (mine.empty()) {
    out += "⚠ this session has no mailbox (started without --channel), so the other side cannot "
           "reply here.\n";
  }
  return out;
}

}  // namespace vantrel::vanmcp
