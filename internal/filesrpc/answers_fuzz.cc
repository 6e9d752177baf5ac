// Fuzzes the file link client's reading of what a far file server answers, through a real
// exchange: a server on loopback answers each request with the status, thumbnail mark and body
// the input gives, and a fresh client makes the request the input picks (a call, a download, a
// thumbnail, an upload with its room figures, a folder watch). A far device is outside input:
// whatever it sends, the client keeps its limits, tells refusals from answers and ends.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/filesrpc/filesrpc.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/pieces.h"
#include "tests/fuzz/threads.h"

using namespace vantrel;

namespace {

struct Answer {
  int status = 200;
  bool thumb = false;
  std::string body;
};

std::mutex g_mu;
Answer g_answer;  // guarded by g_mu

// The far server for the whole run; never stopped. Each answer is the one the input set.
std::string ServerAddr() {
  static const std::string addr = [] {
    auto server =
        base::http::Server::New([](base::http::ResponseWriter& w, base::http::Request& r) {
          Answer a;
          {
            std::lock_guard lk(g_mu);
            a = g_answer;
          }
          // What the request carried is read first, as a real server does.
          if (r.body_reader) {
            std::string sink;
            (void)base::ReadAll(*r.body_reader, &sink);
          }
          if (a.thumb) w.header().Set("Vantrel-Thumb", "1");
          w.WriteHeader(a.status);
          (void)w.Write(a.body);
        });
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    if (!l) std::abort();
    std::string at = (*l)->LocalAddr().text;
    base::Go("fuzz file server", [server, l = *l] { (void)server->Serve(l); });
    return at;
  }();
  return addr;
}

// A writer that counts what it is given.
class Counter final : public base::Writer {
 public:
  int64_t n = 0;

 private:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    n += static_cast<int64_t>(p.size());
    return {};
  }
};

void Request(filesrpc::Client& c, const filesrpc::DialFunc& dial, uint32_t which, const Answer& a) {
  const base::Context ctx = base::Background();
  switch (which) {
    case 0: {
      auto r = c.Call(ctx, "files.list", {"\"/\""});
      if (a.status != 200 && r) std::abort();
      if (!r) (void)r.error().Message();
      if (r && r->size() > filesrpc::kMaxAnswer) std::abort();
      break;
    }
    case 1: {
      Counter w;
      bool heard = false;
      filesrpc::Fetched f = c.FetchSized(ctx, "/a", w, [&](int64_t) { heard = true; });
      if (f.n != w.n) std::abort();
      if (a.status != 200 && (!f.err || heard)) std::abort();
      if (a.status == 200 && !f.err && f.n != static_cast<int64_t>(a.body.size())) std::abort();
      break;
    }
    case 2: {
      auto r = c.Thumb(ctx, "/a.jpg");
      if (r && (a.status != 200 || !a.thumb || r->size() > filesrpc::kMaxThumb)) std::abort();
      break;
    }
    case 3: {
      fuzz::Pieces body("uploaded bytes", 5);
      filesrpc::Space space{.Room = 7, .Total = 9};
      filesrpc::PushOpts opts;
      opts.space = &space;
      auto r = c.PushWith(ctx, "/a", body, 14, opts);
      if (a.status != 200 && r) std::abort();
      break;
    }
    default: {
      int changed = 0;
      base::Error err = filesrpc::Watch(ctx, dial, "/", [&] { ++changed; });
      if (a.status != 200 && !err) std::abort();
      // Each "changed" takes a line of its own after "armed".
      if (static_cast<size_t>(changed) * 8 > a.body.size()) std::abort();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr int kStatuses[] = {200, 200, 200, 204, 400, 403, 404, 409, 500, 507};
  fuzz::FuzzInput in(data, size);
  const uint32_t which = in.Pick(5);
  Answer a;
  a.status = kStatuses[in.Pick(static_cast<uint32_t>(std::size(kStatuses)))];
  a.thumb = in.Chance(50);
  a.body = std::string(in.Rest());
  {
    std::lock_guard lk(g_mu);
    g_answer = a;
  }
  const std::string addr = ServerAddr();
  const size_t threads = fuzz::ThreadCount();
  {
    filesrpc::DialFunc dial = [addr](const base::Context& ctx) {
      return base::net::Dial(ctx, "tcp", addr);
    };
    filesrpc::Client c(dial);
    Request(c, dial, which, a);
    c.Close();
  }
  fuzz::AwaitThreads(threads);
  return 0;
}
