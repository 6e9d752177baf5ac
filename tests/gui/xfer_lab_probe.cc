// The app window's transfers with another device through a real daemon and its tunnel, for the
// lab test: run in host a, with a's control socket folder where the app window looks for the
// daemon's, against device b whose vantrel-files shares `folder` (the lab's hosts share one file
// system, so the probe makes the trees itself and sees what the transfers did).
//
//   gui_xfer_lab_probe <a's run folder> <b's device id> <folder> <MiB of the tree>
//
// One line per check, "ok ..." or "FAIL ..."; the exit status is the number of failures.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "internal/gui/files.h"
#include "tests/gui/lab_probe.h"

namespace vantrel::gui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using probe::call;
using probe::check;
using probe::Q;
using probe::text;

template <typename F>
bool within(std::chrono::seconds limit, F f) {
  return probe::within(limit, f, std::chrono::milliseconds(20));
}

// A window whose xfer events are kept.
struct Win {
  explicit Win(uint64_t handle) {
    win.Handle = handle;
    win.Done = std::make_shared<base::Signal>();
    win.Push = [this](const std::string& name, const std::string& payload) {
      if (name != "xfer") return;
      auto v = base::json::Parse(payload);
      std::lock_guard<std::mutex> lock(mu);
      if (v) events.push_back(*v);
    };
  }
  // The number of events in the state, and whether every event carried (id, dev, dst).
  size_t count(const std::string& state) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const auto& e : events) n += e["state"] == state;
    return n;
  }
  int64_t bytes() {
    std::lock_guard<std::mutex> lock(mu);
    int64_t b = 0;
    for (const auto& e : events) b = std::max(b, e["bytes"].get<int64_t>());
    return b;
  }
  bool all(int64_t id, const std::string& dev, const std::string& dst) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& e : events) {
      if (e["id"] != id || e["dev"] != dev || e["dst"] != dst) return false;
    }
    return !events.empty();
  }
  base::json::Json last(const std::string& state) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if ((*it)["state"] == state) return *it;
    }
    return nullptr;
  }
  rpcWin win;
  std::mutex mu;
  std::vector<base::json::Json> events;
};

// A tree of `mib` MiB: four large files in folders and a few small ones, each file starting with
// its own name so that a mix-up shows.
void makeTree(const std::string& root, int64_t mib) {
  const int64_t big = (mib << 20) / 4;
  for (int i = 0; i < 4; ++i) {
    const std::string dir = root + "/part" + std::to_string(i % 2);
    fs::create_directories(dir);
    const std::string path = dir + "/big" + std::to_string(i) + ".bin";
    std::ofstream(path, std::ios::binary) << path;
    fs::resize_file(path, big);
  }
  for (int i = 0; i < 20; ++i) {
    std::ofstream(root + "/small" + std::to_string(i) + ".txt") << "small " << i;
  }
}

std::string head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s(256, '\0');
  in.read(s.data(), s.size());
  s.resize(in.gcount());
  return s.substr(0, s.find('\0'));
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int run(const std::string& run_dir, const std::string& device, const std::string& folder,
        int64_t mib) {
  probe::DaemonAt daemon(run_dir);

  const std::string dev = Q(device);
  const std::string here = folder + "/here";
  const std::string there = folder + "/there";
  fs::create_directories(here + "/tree");
  fs::create_directories(there + "/tree");
  makeTree(here + "/tree", mib);
  const int64_t total = (mib << 20) + 0;
  // One file already on b: the copy asks about it.
  std::ofstream(there + "/tree/small3.txt") << "old";

  // The tunnel and b's file server are up once a listing comes.
  Win w1(1), w2(2);
  check(within(std::chrono::seconds(60), [&] { return call(w1.win, "fs.list", {dev, Q(there)}).has_value(); }),
        "b's folder lists through the tunnel");

  // Copy: one question, answered "overwrite" through fs.xfer.answer.
  auto t0 = Clock::now();
  auto copy = std::async(std::launch::async, [&] {
    return call(w1.win, "fs.transfer",
                {Q("local"), "[" + Q(here + "/tree") + "]", dev, Q(there), "false", "null", "1"});
  });
  bool asked = within(std::chrono::seconds(600), [&] { return w1.count("ask") == 1; });
  check(asked && w1.last("ask")["ask"]["name"] == "small3.txt" && w1.last("ask")["ask"]["old_size"] == 3,
        "the copy asks about the file already there");
  check(text(call(w1.win, "fs.xfer.answer", {"1", Q("overwrite")})) == R"({"on":true})",
        "fs.xfer.answer takes the answer");
  const std::string copied = text(copy.get());
  const double copy_s = secondsSince(t0);
  check(copied == R"({"n":24,"move":false})", "the copy answers its count", copied);
  bool same = head(there + "/tree/small3.txt") == "small 3";
  for (int i = 0; i < 4; ++i) {
    const std::string rel = "/tree/part" + std::to_string(i % 2) + "/big" + std::to_string(i) + ".bin";
    same = same && fs::file_size(there + rel) == static_cast<uintmax_t>(total / 4) &&
           head(there + rel) == here + rel;
  }
  check(same, "b holds the tree, the asked file overwritten");
  check(w1.all(1, device, there) && w1.count("walk") >= 1 && w1.count("end") == 1 &&
            w1.bytes() > 0,
        "progress from the walk to the end, with bytes within files");
  printf("figure copy %lld MiB here to b: %.2f s, %.1f MiB/s\n", static_cast<long long>(mib), copy_s,
         mib / copy_s);

  // A stop mid-way: the transfer ends with the stop, and leaves the table.
  fs::create_directories(there + "/stopped");
  auto stopped = std::async(std::launch::async, [&] {
    return call(w1.win, "fs.transfer",
                {Q("local"), "[" + Q(here + "/tree") + "]", dev, Q(there + "/stopped"), "false", "null", "2"});
  });
  const int64_t before = w1.bytes();
  bool moving = within(std::chrono::seconds(120), [&] {
    std::lock_guard<std::mutex> lock(w1.mu);
    return !w1.events.empty() && w1.events.back()["id"] == 2 && w1.events.back()["bytes"].get<int64_t>() > 0;
  });
  (void)before;
  check(moving && text(call(w1.win, "fs.xfer.stop", {"2"})) == R"({"on":true})", "fs.xfer.stop mid-file");
  const std::string cut = text(stopped.get());
  check(cut.find("전송을 멈췄습니다") != std::string::npos, "the stopped transfer says so", cut);
  check(xferCount() == 0, "the stopped transfer left the table");

  // Two windows at once, each with its own id 3: a move of the tree from b back here, and a
  // copy of a small folder from here to b.
  fs::create_directories(here + "/back");
  fs::create_directories(here + "/little");
  std::ofstream(here + "/little/one.txt") << "one";
  t0 = Clock::now();
  auto moved = std::async(std::launch::async, [&] {
    return call(w1.win, "fs.transfer",
                {dev, "[" + Q(there + "/tree") + "]", Q("local"), Q(here + "/back"), "true", "null", "3"});
  });
  auto little = std::async(std::launch::async, [&] {
    return call(w2.win, "fs.transfer",
                {Q("local"), "[" + Q(here + "/little") + "]", dev, Q(there), "false", "null", "3"});
  });
  const std::string l = text(little.get());
  const std::string m = text(moved.get());
  const double move_s = secondsSince(t0);
  check(l == R"({"n":1,"move":false})" && head(there + "/little/one.txt") == "one",
        "the second window's copy with its own id", l);
  check(m == R"({"n":24,"move":true})" && !fs::exists(there + "/tree") &&
            fs::file_size(here + "/back/tree/part1/big3.bin") == static_cast<uintmax_t>(total / 4),
        "the first window's move brings the tree back and removes it there", m);
  check(w2.all(3, device, there), "the second window hears only its own transfer");
  printf("figure move %lld MiB b to here (beside a small copy): %.2f s, %.1f MiB/s\n",
         static_cast<long long>(mib), move_s, mib / move_s);

  fs::remove_all(here);
  fs::remove_all(there);
  return probe::failures;
}

}  // namespace
}  // namespace vantrel::gui

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: gui_xfer_lab_probe <run folder> <device id> <folder> <MiB>\n");
    return 2;
  }
  return vantrel::gui::run(argv[1], argv[2], argv[3], std::atoll(argv[4]));
}
