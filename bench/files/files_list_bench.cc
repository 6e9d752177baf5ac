// fs.list of a folder of 100,000 entries over the file server's socket (a running vantrel-files,
// a new connection per call, the whole answer read), next to the same folder listed in this
// process (localfs::List, and with its JSON) and by `ls -l`, in the same run. Each figure is the
// best of a few runs, after one that warms the kernel's caches.
//
//   files_list_bench [ENTRIES] [FOLDER-TO-MAKE-IT-IN]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "bench/localfs/listing_bench.h"
#include "internal/localfs/localfs.h"
#include "internal/localfs/machine.h"

namespace localfs = vantrel::localfs;
namespace base = vantrel::base;
namespace http = vantrel::base::http;

namespace {

// One call over the socket on a connection of its own; the answer's body.
base::Result<std::string> Call(const std::string& sock, const std::string& body) {
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(120);
  opts.transport.max_idle_per_host = 0;
  opts.transport.dial = [sock](const base::Context& ctx, std::string_view, std::string_view) {
    return base::net::Dial(ctx, "unix", sock);
  };
  http::Client client(opts);
  http::Request req;
  req.method = "POST";
  req.url = http::URL::Parse("http://files/rpc").value();
  req.body = body;
  req.content_length = static_cast<int64_t>(body.size());
  base::Result<http::Response> resp = client.Do(std::move(req));
  if (!resp) return base::Fail(resp.error());
  return http::ReadBody(*resp);
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string under = argc > 2 ? argv[2] : "/tmp";
  std::string dir = under + "/files-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string folder = dir + "/folder";
  const std::string state = dir + "/state";
  const std::string sock = state + "/files.sock";
  int rc = 0;
  base::proc::Outcome server;
  base::TaskHandle run;
  if (mkdir(folder.c_str(), 0755) != 0 || !vantrel::bench::FillFolder(folder, entries)) {
    std::perror("making the folder's entries");
    rc = 1;
  } else {
    run = base::Go("vantrel-files", [&] {
      base::proc::Options o;
      o.argv = {VANTREL_FILES_PROGRAM, "--config", state, "--daemon-socket", dir + "/none.sock"};
      server = base::proc::Run(base::Background(), o);
    });
    bool up = false;
    for (int i = 0; i < 3000 && !up; ++i) {
      up = Call(sock, R"({"id":1,"method":"files.build"})").has_value();
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!up) {
      std::fprintf(stderr, "the file server did not come up\n");
      rc = 1;
    }
  }
  if (rc == 0) {
    size_t listed = 0, json_bytes = 0, answer_bytes = 0;
    const double list_ms = vantrel::bench::BestMs([&] {
      base::Result<localfs::Listing> l = localfs::List(folder, "");
      listed = l ? l->entries.size() : 0;
      return l.has_value();
    });
    const double json_ms = vantrel::bench::BestMs([&] {
      base::Result<localfs::Listing> l = localfs::List(folder, "");
      json_bytes = l ? localfs::ToJson(*l).size() : 0;
      return l.has_value();
    });
    const std::string request =
        R"({"id":1,"method":"fs.list","params":[)" + base::json::Quote(folder) + "]}";
    const double rpc_ms = vantrel::bench::BestMs([&] {
      base::Result<std::string> answer = Call(sock, request);
      if (!answer) std::fprintf(stderr, "fs.list: %s\n", answer.error().Message().c_str());
      answer_bytes = answer ? answer->size() : 0;
      return answer.has_value() && answer->starts_with("{\"id\":1,\"result\":");
    });
    base::proc::Options ls;
    ls.argv = {"ls", "-l", "--all", folder};
    ls.env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    ls.stdout_cap = 64 << 20;
    const double ls_ms =
        vantrel::bench::BestMs([&] { return base::proc::Run(base::Background(), ls).Ok(); });
    std::printf("folder of %d entries on %s (%zu listed, JSON %zu bytes, answer %zu bytes)\n",
                entries, under.c_str(), listed, json_bytes, answer_bytes);
    std::printf("  fs.list over files.sock   %9.1f ms\n", rpc_ms);
    std::printf("  localfs::List + ToJson    %9.1f ms  (reference: the same work in-process)\n",
                json_ms);
    std::printf("  localfs::List             %9.1f ms\n", list_ms);
    std::printf("  ls -l --all               %9.1f ms  (reference)\n", ls_ms);
    if (json_ms > 0 && rpc_ms > 0 && ls_ms > 0) {
      std::printf("  fs.list / (List + ToJson) %9.2f\n  fs.list / ls -l           %9.2f\n",
                  rpc_ms / json_ms, rpc_ms / ls_ms);
    }
    if (!Call(sock, R"({"id":2,"method":"files.quit"})")) rc = 1;
  }
  run.Join();
  if (base::Error err = localfs::detail::RemoveAll(dir)) {
    std::fprintf(stderr, "cleaning up: %s\n", err.Message().c_str());
    rc = 1;
  }
  return rc;
}
