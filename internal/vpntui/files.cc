// File access across devices: this machine's files in this process, every other device's through
// its file server behind the daemon's door "files"; and the one wording of a failed operation.
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "internal/daemon/ipc/door.h"
#include "internal/daemon/proxy/status.h"
#include "internal/filesrpc/filesrpc.h"
#include "internal/vpntui/app.h"

namespace vantrel::vpntui {

namespace {

constexpr int64_t kMB = 1048576;

// A growable buffer that refuses to grow past max: a far file that turns out larger than it was
// listed fails instead of filling memory.
class capped final : public base::Writer {
 public:
  explicit capped(int64_t max) : max_(max) {}
  std::string& bytes() { return buf_; }

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    if (static_cast<int64_t>(buf_.size() + p.size()) > max_) {
      return base::Errorf("larger than %d MB", max_ / kMB);
    }
    buf_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {};
  }

 private:
  std::string buf_;
  int64_t max_;
};

// The "name" member of a result record; absent gives "".
base::Result<std::string> nameOf(std::string_view raw) {
  auto doc = base::json::Parse(raw);
  if (!doc) return base::Fail(base::Errorf("the far answer is not this protocol: %w", doc.error()));
  if (!doc->is_object()) {
    return base::Fail(base::Errorf("the far answer is not this protocol: %w",
                                   base::NewError("not an object")));
  }
  std::string name;
  if (base::Error err = base::json::Get(*doc, "name", &name)) {
    return base::Fail(base::Errorf("the far answer is not this protocol: %w", err));
  }
  return name;
}

std::string jsonString(std::string_view s) { return base::json::Quote(s); }

across::Dialer doorDialer(const std::string& sock) {
  return [sock](const std::string& id) -> base::Result<filesrpc::DialFunc> {
    return filesrpc::DialFunc(
        [sock, id](const base::Context& ctx) -> base::Result<std::shared_ptr<base::net::Conn>> {
          auto conn = ipc::OpenDoor(ctx, sock, id, "files");
          if (!conn) return base::Fail(conn.error());
          return std::shared_ptr<base::net::Conn>(*conn);
        });
  };
}

class socketFiles final : public Files {
 public:
  explicit socketFiles(const std::string& sock)
      : dial_(doorDialer(sock)), doors_(std::make_unique<across::Doors>(dial_)) {}

  across::Ran Carry(const base::Context& ctx, const across::Job& job,
                    across::Pusher* p) override {
    // A door set of the job's own, closed with it: a long transfer never holds the shared one.
    across::Doors mine(dial_);
    across::Ran ran = across::Run(ctx, mine, job, p);
    mine.Close();
    return ran;
  }

  base::Error Delete(const base::Context& ctx, const std::string& dev,
                     const std::vector<std::string>& paths, bool permanent) override {
    if (dev == across::kLocal) {
      auto got = localfs::Delete(paths, permanent);
      return got ? base::Error() : got.error();
    }
    auto c = client(dev);
    if (!c) return c.error();
    std::string list = "[";
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) list += ",";
      list += jsonString(paths[i]);
    }
    list += "]";
    auto got = (*c)->Call(ctx, "fs.delete", {list, permanent ? "true" : "false"});
    return got ? base::Error() : got.error();
  }

  base::Result<localfs::Listing> List(const base::Context& ctx, const std::string& dev,
                                      const std::string& path, const std::string& base) override {
    if (dev == across::kLocal) return localfs::List(path, base);
    auto c = client(dev);
    if (!c) return base::Fail(c.error());
    auto got = (*c)->Call(ctx, "fs.list", {jsonString(path), jsonString(base)});
    if (!got) return base::Fail(got.error());
    auto l = localfs::DecodeListing(*got);
    if (!l) return base::Fail(base::Errorf("the far list is not this protocol: %w", l.error()));
    return l;
  }

  base::Result<std::string> Mkdir(const base::Context& ctx, const std::string& dev,
                                  const std::string& dir, const std::string& name) override {
    if (dev == across::kLocal) {
      auto got = localfs::Mkdir(dir, name);
      if (!got) return base::Fail(got.error());
      return nameOf(localfs::ToJson(*got));
    }
    auto c = client(dev);
    if (!c) return base::Fail(c.error());
    auto got = (*c)->Call(ctx, "fs.mkdir", {jsonString(dir), jsonString(name)});
    if (!got) return base::Fail(got.error());
    return nameOf(*got);
  }

  base::Result<localfs::Places> Places(const base::Context& ctx, const std::string& dev) override {
    if (dev == across::kLocal) return localfs::PlacesOf();
    auto c = client(dev);
    if (!c) return base::Fail(c.error());
    auto got = (*c)->Call(ctx, "fs.places", {});
    if (!got) return base::Fail(got.error());
    auto p = localfs::DecodePlaces(*got);
    if (!p) return base::Fail(base::Errorf("the far places are not this protocol: %w", p.error()));
    return p;
  }

  base::Result<std::string> Read(const base::Context& ctx, const std::string& dev,
                                 const std::string& path, int64_t max) override {
    if (dev == across::kLocal) return readLocal(path, max);
    auto c = client(dev);
    if (!c) return base::Fail(c.error());
    capped buf(max);
    filesrpc::Fetched got = (*c)->FetchSized(ctx, path, buf, nullptr);
    if (got.err) return base::Fail(got.err);
    return std::move(buf.bytes());
  }

  base::Result<std::string> Rename(const base::Context& ctx, const std::string& dev,
                                   const std::string& path, const std::string& name) override {
    if (dev == across::kLocal) {
      auto got = localfs::Rename(path, name);
      if (!got) return base::Fail(got.error());
      return nameOf(localfs::ToJson(*got));
    }
    auto c = client(dev);
    if (!c) return base::Fail(c.error());
    auto got = (*c)->Call(ctx, "fs.rename", {jsonString(path), jsonString(name)});
    if (!got) return base::Fail(got.error());
    return nameOf(*got);
  }

 private:
  // The device's client; the lock covers the lookup alone, never a call.
  base::Result<std::shared_ptr<filesrpc::Client>> client(const std::string& dev) {
    std::lock_guard lk(mu_);
    return doors_->At(dev);
  }

  across::Dialer dial_;
  std::mutex mu_;
  std::unique_ptr<across::Doors> doors_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Files> newSocketFiles(const std::string& sock) {
  return std::make_shared<socketFiles>(sock);
}

base::Result<std::string> readLocal(const std::string& path, int64_t max) {
  // One open, a regular file only (a FIFO or a device would never end), and never more than
  // max bytes held: a file that grows while it is read fails like one that was large already.
  auto got = base::ReadFile(path, static_cast<size_t>(std::max<int64_t>(max, 0)));
  if (got) return got;
  if (base::Is(got.error(), base::kErrFileTooLarge)) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return base::Fail(base::Errorf("%s: larger than %d MB", name, max / kMB));
  }
  return got;
}

std::string App::filesWhy(const base::Error& err) const {
  if (filesrpc::AsFar(err) != nullptr) return err.Message();
  if (base::Is(err, proxy::ErrDoorNotOffered)) return t("phone.files.not_offered");
  if (base::Is(err, proxy::ErrDoorNotUpYet) || base::Is(err, proxy::ErrDoorLost)) {
    return t("phone.files.no_server");
  }
  return t("phone.files.unreachable") + ": " + err.Message();
}

}  // namespace vantrel::vpntui
