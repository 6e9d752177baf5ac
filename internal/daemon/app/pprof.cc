// The debug endpoint: when VANTREL_PPROF names a loopback address, a small HTTP server there
// reports the process's memory, gives free memory back on request and counts the tunnels' flows.
// This build has no profiler, no soft memory limit and no collector to tune: those pages answer
// 501, and nothing they would set is changed.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/format.h"
#include "base/http/server.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/memory.h"

namespace vantrel::app {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

void writeText(ResponseWriter& w, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(text);
}

// A decimal integer, sign allowed, nothing else.
bool parseNumber(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

// A control this allocator lacks: the current value reads as -1, a set is refused with 501.
void control(ResponseWriter& w, Request& r, std::string_view key, std::string_view lacks) {
  auto q = r.url.Query();
  if (!q.Has(key)) {
    writeText(w, base::Sprintf("%d\n", kNoFigure));
    return;
  }
  int64_t v;
  if (!parseNumber(q.Get(key), &v)) {
    base::http::WriteError(w, base::Sprintf("%s must be a number", key), 400);
    return;
  }
  base::http::WriteError(w, base::Sprintf("%s; nothing was changed", lacks), 501);
}

void notAvailable(ResponseWriter& w, std::string_view what) {
  base::http::WriteError(w, base::Sprintf("%s are not available in this build", what), 501);
}

std::string commandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

base::http::ServeMux routes(FlowCount flows) {
  base::http::ServeMux mux;
  mux.Handle("/debug/pprof/", [](ResponseWriter& w, Request& r) {
    if (r.url.path != "/debug/pprof/") {
      base::http::WriteError(w, "Unknown profile", 404);
      return;
    }
    writeText(w,
              "cmdline: the command line of this process\n"
              "profile, symbol, trace: not available in this build\n"
              "/debug/gc: give free memory back to the system\n"
              "/debug/memstats: memory figures\n"
              "/debug/flows: streams in use and closed over all tunnels\n");
  });
  mux.Handle("/debug/pprof/cmdline",
             [](ResponseWriter& w, Request&) { writeText(w, commandLine()); });
  mux.Handle("/debug/pprof/profile",
             [](ResponseWriter& w, Request&) { notAvailable(w, "CPU profiles"); });
  mux.Handle("/debug/pprof/symbol",
             [](ResponseWriter& w, Request&) { notAvailable(w, "symbol lookups"); });
  mux.Handle("/debug/pprof/trace",
             [](ResponseWriter& w, Request&) { notAvailable(w, "execution traces"); });
  mux.Handle("/debug/gc", [](ResponseWriter& w, Request&) {
    const MemFigures before = readMemory();
    releaseMemory();
    const MemFigures after = readMemory();
    writeText(w, base::Sprintf("heap_inuse %d -> %d\nheap_released %d -> %d\nsys %d -> %d\n",
                               before.heap_inuse, after.heap_inuse, before.heap_released,
                               after.heap_released, before.sys, after.sys));
  });
  mux.Handle("/debug/memlimit", [](ResponseWriter& w, Request& r) {
    control(w, r, "bytes", "this allocator has no soft memory limit");
  });
  mux.Handle("/debug/gcpercent", [](ResponseWriter& w, Request& r) {
    control(w, r, "v", "this allocator has no collector to tune");
  });
  mux.Handle("/debug/flows", [flows](ResponseWriter& w, Request&) {
    if (!flows) {
      base::http::WriteError(w, "no registry", 503);
      return;
    }
    auto [live, closed] = flows();
    writeText(w, base::Sprintf("live %d\nclosed %d\n", live, closed));
  });
  mux.Handle("/debug/memstats", [](ResponseWriter& w, Request&) {
    const MemFigures f = readMemory();
    writeText(w, base::Sprintf("heap_inuse %d\nheap_idle %d\nheap_released %d\nsys %d\nnum_gc "
                               "%d\ngc_percent %d\nmem_limit %d\n",
                               f.heap_inuse, f.heap_idle, f.heap_released, f.sys, f.num_gc,
                               kNoFigure, kNoFigure));
  });
  return mux;
}

}  // namespace

std::function<void()> startPprof(const base::Logger& log, FlowCount flows, std::string_view value) {
  if (value.empty()) return {};
  auto hp = base::net::SplitHostPort(value);
  if (!hp) {
    log.Warnf("! VANTREL_PPROF=%q is not host:port; not opening it", value);
    return {};
  }
  // Only a literal loopback address: a name could resolve anywhere, and "localhost" is a name.
  auto ip = base::net::IP::Parse(hp->first);
  if (!ip || !ip->IsLoopback()) {
    log.Warnf("! VANTREL_PPROF=%q is not a loopback address; not opening it", value);
    return {};
  }
  auto ln = base::net::Listen("tcp", value);
  if (!ln) {
    log.Warnf("! could not open the pprof window on %s: %v", value, ln.error());
    return {};
  }
  std::shared_ptr<base::net::Listener> listener = *ln;
  log.Infof("pprof is open on %s (VANTREL_PPROF)", listener->LocalAddr().String());
  base::http::ServerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(5);
  auto server = base::http::Server::New(routes(std::move(flows)).AsHandler(), opts);
  base::TaskHandle task =
      base::Go("pprof serve", [server, listener] { (void)server->Serve(listener); });
  auto once = std::make_shared<std::once_flag>();
  return [server, listener, task, once] {
    std::call_once(*once, [&] {
      (void)server->Close();
      (void)listener->Close();
      task.Join();
    });
  };
}

}  // namespace vantrel::app
