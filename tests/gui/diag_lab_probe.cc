// The diagnostics window's calls against a real daemon and a real second device, for the lab
// test: run in host a, with a's control socket folder where the app window looks for the
// daemon's. Recording on, a tunnel to b, b's samples in the rings and on the diag stream, the
// records of the tunnel, the speed test in both directions (its rates printed), and the log
// export writing the daemon's log and records.
//
//   gui_diag_lab_probe <a's run folder> <b's device id> <folder for the export>
//
// One line per check, "ok ..." or "FAIL ..."; the exit status is the number of failures.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/diag.h"
#include "tests/gui/lab_probe.h"

namespace vantrel::gui {
namespace {

using base::json::Json;
using probe::check;
using probe::Q;
using probe::text;
using probe::within;

rpcAnswer method(std::string_view name, std::vector<std::string> params) {
  rpcWin win;
  for (methodArea area : {daemonMethods(), diagMethods()}) {
    for (auto& [n, handler] : area) {
      if (n == name) return handler(win, params);
    }
  }
  return base::Fail(base::NewError("no such method"));
}

Json parsed(const rpcAnswer& a) { return a ? base::json::Parse(*a).value_or(nullptr) : Json(nullptr); }

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double mbps(const Json& r) { return r.value("rate", 0.0) * 8 / 1e6; }

int run(const std::string& run_dir, const std::string& peer, const std::string& folder) {
  probe::DaemonAt daemon(run_dir);
  setenv("XDG_STATE_HOME", folder.c_str(), 1);
  std::vector<std::string> shown;
  setRevealer([&](const std::string& path) -> base::Error {
    shown.push_back(path);
    return {};
  });

  rpcAnswer set = method("daemon.settings", {R"({"diag_record": true})"});
  check(parsed(set).is_object() && parsed(set).value("diag_record", false), "recording on", text(set).substr(0, 160));
  std::string name;
  within(std::chrono::seconds(30), [&] {
    const Json model = parsed(method("daemon.state", {}));
    if (!model.is_object()) return false;
    for (const Json& d : model.value("devices", Json::array())) {
      if (d.value("device_id", "") == peer) name = d.value("name", "");
    }
    return !name.empty();
  });
  check(!name.empty(), "b is in the model", name);
  check(method("daemon.tunnel", {Q(name), "true"}).has_value(), "daemon.tunnel");
  std::string status;
  const bool up = within(std::chrono::seconds(60), [&] {
    const Json model = parsed(method("daemon.state", {}));
    if (!model.is_object()) return false;
    for (const Json& d : model.value("devices", Json::array())) {
      if (d.value("device_id", "") == peer) status = d.value("status", "");
    }
    return status == "p2p" || status == "lan" || status == "hairpin" || status == "relay";
  });
  check(up, "the tunnel is up", status);
  if (!up) return probe::failures;

  // Samples: in the rings, and on the diag stream as the window's watcher reads it.
  Json rings;
  rpcAnswer answered;
  // (Each wait runs before its check line, whose detail tells what the wait saw last.)
  bool held = within(std::chrono::seconds(20), [&] {
    answered = method("diag.rings", {});
    rings = parsed(answered);
    return rings.is_object() && rings["rings"].is_object() && rings["rings"].contains(peer) &&
           rings["rings"][peer].size() >= 2;
  });
  check(held, "b's ring fills", text(answered).substr(0, 160));
  if (rings.is_object() && rings["rings"].is_object() && rings["rings"].contains(peer)) {
    const Json& last = rings["rings"][peer].back();
    check(last.contains("t") && last.contains("checks") && last.contains("tun") && last.contains("path"),
          "a sample carries its time, checks, tunnel and path", last.dump().substr(0, 200));
  }
  std::atomic<int> samples{0};
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(8));
    base::TaskHandle t = base::Go("probe events", [&, ctx = ctx] {
      watchDaemon(
          ctx, [](std::string_view) {},
          [&](std::string_view j) {
            Json v = base::json::Parse(j).value_or(nullptr);
            if (v.is_object() && v.value("peer", "") == peer && v["point"].is_object()) ++samples;
          },
          [](const base::Error&) {});
    });
    t.Join();
    cancel();
  }
  check(samples >= 2, "b's samples come on the diag stream", base::Sprintf("%d in 8 s", samples.load()));

  // The speed test, as the page runs it: down, then up.
  for (const char* dir : {"down", "up"}) {
    const auto t0 = std::chrono::steady_clock::now();
    rpcAnswer a = method("diag.probe", {Q(peer), Q(dir)});
    const Json r = parsed(a).is_object() ? parsed(a) : Json::object();
    check(r.value("rate", 0.0) > 0, std::string("diag.probe ") + dir,
          a ? base::Sprintf("%.1f Mbps, %d bytes in %d ms%s%s (call %d ms)", mbps(r), r.value("bytes", int64_t{0}),
                            r.value("ms", 0), r.value("capped", false) ? ", capped" : "",
                            r.value("rough", false) ? ", rough" : "",
                            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count())
            : text(a));
  }

  // The records of the tunnel, as the history reads them.
  Json recs;
  held = within(std::chrono::seconds(20), [&] {
    answered = method("diag.records", {Q(peer), "0"});
    recs = parsed(answered);
    if (!recs.is_object() || !recs["records"].is_array()) return false;
    for (const Json& r : recs["records"]) {
      if (r.is_object() && r.value("kind", "") == "ice") return true;
    }
    return false;
  });
  check(held, "the records tell of the connection", text(answered).substr(0, 300));

  // The export: the daemon's log and its records in the folder, the log shown.
  rpcAnswer ex = method("app.exportLogs", {});
  const Json e = parsed(ex).is_object() ? parsed(ex) : Json::object();
  const std::string dir = folder + "/vantrel";
  check(e.value("daemon", false) && e.value("why", "x").empty(), "the daemon's log exported", text(ex));
  check(!slurp(dir + "/vantrel.log").empty(), "vantrel.log holds the daemon's log",
        base::Sprintf("%d bytes", slurp(dir + "/vantrel.log").size()));
  const std::string lines = slurp(dir + "/diag.jsonl");
  const int64_t n = std::count(lines.begin(), lines.end(), '\n');
  check(n > 0 && n == e.value("diag", int64_t{-1}), "diag.jsonl holds the records", base::Sprintf("%d lines", n));
  check(shown == std::vector<std::string>{dir + "/vantrel.log"}, "the copied log is shown");
  setRevealer(nullptr);
  return probe::failures;
}

}  // namespace
}  // namespace vantrel::gui

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: gui_diag_lab_probe <a's run folder> <b's device id> <folder>\n");
    return 2;
  }
  return vantrel::gui::run(argv[1], argv[2], argv[3]);
}
