// The file link's client: HTTP/1.1 to a file server over stream connections the caller opens
// (the local socket of this machine's server, or a door stream to another device). The small
// JSON call on /rpc, whole files and thumbnails on /file, and the folder watch on /watch.
//
// The client keeps its own limits whatever the server does: requests over MaxBody are never
// sent, call answers are read to 16 MiB, thumbnails to 256 KiB, error bodies to 4 KiB. Requests
// have no time limit of their own: each ends with its context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::base::http {
class Client;
}

namespace vantrel::filesrpc {

// The largest encoded request.
inline constexpr size_t MaxBody = 65536;
inline constexpr size_t kMaxAnswer = 16 << 20;
inline constexpr size_t kMaxThumb = 262144;
inline constexpr size_t kMaxErrorBody = 4096;
inline constexpr uint64_t kMaxWatch = 1ull << 30;
inline constexpr size_t kMaxWatchLine = 256;

VANTREL_SENTINEL(ErrNoThumb, "no thumbnail");
VANTREL_SENTINEL(ErrNoWatch, "the far file server cannot watch a folder (older version)");

// The file server's refusal: its text word for word, and the HTTP status (0 for an RPC error
// answered with 200). Being a far refusal, it tells a live server's "no" from a failure to
// reach one (sessrpc::IsFarRefusal).
class FarError final : public sessrpc::FarRefusalError {
 public:
  FarError(std::string msg, int code) : msg_(std::move(msg)), code_(code) {}
  std::string Text() const override { return msg_; }
  std::string TypeName() const override { return "*filesrpc.FarError"; }
  const std::string& Msg() const { return msg_; }
  int Code() const { return code_; }

 private:
  std::string msg_;
  int code_;
};

// The far server's refusal in err's chain, or nullptr.
inline const FarError* AsFar(const base::Error& err) { return base::As<FarError>(err); }

// The receiving volume's figures from an upload answer.
struct Space {
  uint64_t Room = 0;
  uint64_t Total = 0;
};

struct PushOpts {
  bool Replace = false;
  base::Time Mtime;  // zero: none
  std::string Root;  // empty: none
  Space* space = nullptr;
};

// Opens one new stream connection to the file server.
using DialFunc =
    std::function<base::Result<std::shared_ptr<base::net::Conn>>(const base::Context&)>;

// Called once per "changed" line of a watch.
using WatchFunc = std::function<void()>;

// Bytes copied by a download, given also when it failed.
struct Fetched {
  int64_t n = 0;
  base::Error err;
};

// Safe for use by several tasks at once; keeps at most one idle connection.
class Client {
 public:
  explicit Client(DialFunc dial);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the idle connection.
  void Close();

  // Calls a method with raw JSON parameters; gives the raw result.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 const std::vector<std::string>& params = {});
  // Downloads a file into w; `sized`, when set, hears the announced length before any byte.
  Fetched FetchSized(const base::Context& ctx, const std::string& path, base::Writer& w,
                     const std::function<void(int64_t)>& sized);
  Fetched Fetch(const base::Context& ctx, const std::string& path, base::Writer& w) {
    return FetchSized(ctx, path, w, nullptr);
  }
  base::Result<std::string> Thumb(const base::Context& ctx, const std::string& path);
  // Uploads `size` bytes from r (-1: unknown, sent without a declared length); gives `size`.
  base::Result<int64_t> PushWith(const base::Context& ctx, const std::string& path, base::Reader& r,
                                 int64_t size, const PushOpts& opts);
  base::Result<int64_t> Push(const base::Context& ctx, const std::string& path, base::Reader& r,
                             int64_t size) {
    return PushWith(ctx, path, r, size, {});
  }
  base::Result<int64_t> PushReplace(const base::Context& ctx, const std::string& path,
                                    base::Reader& r, int64_t size) {
    return PushWith(ctx, path, r, size, {.Replace = true});
  }

 private:
  std::unique_ptr<base::http::Client> hc_;
};

std::shared_ptr<Client> NewClient(DialFunc dial);

// One-shot forms: a client over dial for one operation, its idle connection closed after.
base::Result<std::string> Call(const base::Context& ctx, const DialFunc& dial,
                               std::string_view method,
                               const std::vector<std::string>& params = {});
Fetched FetchSized(const base::Context& ctx, const DialFunc& dial, const std::string& path,
                   base::Writer& w, const std::function<void(int64_t)>& sized);
Fetched Fetch(const base::Context& ctx, const DialFunc& dial, const std::string& path,
              base::Writer& w);
base::Result<std::string> Thumb(const base::Context& ctx, const DialFunc& dial,
                                const std::string& path);

// Watches a folder: `changed` runs once per "changed" line, on this task. Ends with the
// context's error when cancelled, with none when the server ends the stream.
base::Error Watch(const base::Context& ctx, const DialFunc& dial, const std::string& path,
                  const WatchFunc& changed);

}  // namespace vantrel::filesrpc
