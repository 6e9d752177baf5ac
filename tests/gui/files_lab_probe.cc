// The app window's file calls to another device through a real daemon and its tunnel, for the
// lab test: run in host a, with a's control socket folder where the app window looks for the
// daemon's, against device b whose vantrel-files shares `folder` (the lab's hosts share one file
// system, so the probe makes the far files itself and sees what the far calls did).
//
//   gui_files_lab_probe <a's run folder> <b's device id> <folder>
//
// One line per check, "ok ..." or "FAIL ..."; the exit status is the number of failures.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/config/config.h"
#include "internal/gui/files.h"
#include "internal/gui/files_testing.h"
#include "tests/gui/lab_probe.h"

namespace vantrel::gui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using probe::call;
using probe::check;
using probe::Q;
using probe::text;
using probe::within;

base::json::Json parsed(const rpcAnswer& a) {
  return a ? base::json::Parse(*a).value_or(nullptr) : base::json::Json(nullptr);
}

int run(const std::string& run_dir, const std::string& device, const std::string& folder) {
  probe::DaemonAt daemon(run_dir);

  std::mutex mu;
  std::vector<std::string> events;
  auto done = std::make_shared<base::Signal>();
  rpcWin win;
  win.Handle = 1;
  win.Done = done;
  win.Push = [&](const std::string& name, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(name + " " + payload);
  };
  const std::string dev = Q(device);
  const std::string dir = folder + "/probe";
  fs::create_directories(dir);
  std::ofstream(dir + "/pic.jpg", std::ios::binary) << testing::MakeJpeg(640, 480);
  std::ofstream(dir + "/note.txt") << "words";
  std::ofstream(dir + "/README.md") << "# From b\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
  std::ofstream(dir + "/big.log", std::ios::binary) << std::string(3 << 20, 'l');
  std::ofstream(dir + "/over.png", std::ios::binary) << std::string(imageViewMax + 1, 'p');

  // The first call opens the tunnel.
  rpcAnswer listed;
  const auto t0 = Clock::now();
  bool up = within(std::chrono::seconds(60), [&] {
    listed = call(win, "fs.list", {dev, Q(dir)});
    return listed.has_value();
  });
  check(up, "fs.list through the tunnel",
        base::Sprintf("%d ms, %s", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
                      text(listed).substr(0, 200)));
  if (!up) return probe::failures;
  check(parsed(listed)["entries"].size() == 5, "the listing names the five files");
  check(parsed(call(win, "fs.places", {dev, "[]"})).is_object(), "fs.places");
  check(parsed(call(win, "fs.size", {dev, Q(dir)}))["size"].is_number(), "fs.size");
  check(parsed(call(win, "fs.mkdir", {dev, Q(dir), Q("made")}))["name"] == "made" &&
            fs::is_directory(dir + "/made"),
        "fs.mkdir");
  check(parsed(call(win, "fs.rename", {dev, Q(dir + "/made"), Q("kept")}))["name"] == "kept" &&
            fs::is_directory(dir + "/kept"),
        "fs.rename");
  check(parsed(call(win, "fs.delete", {dev, "[" + Q(dir + "/kept") + "]", "true"}))["n"] == 1 &&
            !fs::exists(dir + "/kept"),
        "fs.delete");
  rpcAnswer missing = call(win, "fs.list", {dev, Q(dir + "/nothing")});
  check(!missing && filesrpc::AsFar(missing.error()) != nullptr &&
            !missing.error().Message().starts_with("그 기기"),
        "a far refusal comes in the far server's words", text(missing));
  const std::string unknown = text(call(win, "fs.list", {Q("no-such-device"), Q(dir)}));
  check(unknown.starts_with("error: "), "an unknown device is an error", unknown);

  check(text(call(win, "fs.watch", {dev, Q("R"), Q(dir)})) == "true", "fs.watch");
  const std::string want = "fsChanged {\"side\":\"R\",\"dev\":\"" + device + "\",\"path\":\"" + dir + "\"}";
  int n = 0;
  bool heard = within(std::chrono::seconds(20), [&] {
    std::ofstream(dir + "/new-" + std::to_string(++n) + ".txt") << n;
    std::lock_guard<std::mutex> lock(mu);
    return std::find(events.begin(), events.end(), want) != events.end();
  });
  check(heard, "a file made on the far side is reported");

  auto thumb = parsed(call(win, "fs.thumb", {dev, Q(dir + "/pic.jpg")}));
  const std::string jpeg = thumb.is_object() ? base::text::Base64Decode(thumb["data"].get<std::string>()).value_or("") : "";
  check(jpeg.starts_with("\xFF\xD8"), "a thumbnail of the JPEG", base::Sprintf("%d bytes", jpeg.size()));
  check(text(call(win, "fs.thumb", {dev, Q(dir + "/note.txt")})) == R"({"data":""})",
        "no thumbnail of the text file");

  auto pic = parsed(call(win, "fs.view", {dev, Q(dir + "/pic.jpg")}));
  check(pic.is_object() && pic["mime"] == "image/jpeg" &&
            pic["size"] == static_cast<int64_t>(fs::file_size(dir + "/pic.jpg")),
        "fs.view of the picture");
  auto md = parsed(call(win, "fs.view", {dev, Q(dir + "/README.md")}));
  check(md.is_object() && base::text::Base64Decode(md["data"].get<std::string>()).value_or("").starts_with("# From b"),
        "fs.view of the Markdown file");
  check(text(call(win, "fs.view", {dev, Q(dir + "/big.log")})) ==
            "error: 내장 뷰어의 천장(2 MB)을 넘습니다 — Shift+Enter 로 여십시오",
        "fs.view of 3 MiB of text is over the ceiling");
  check(text(call(win, "fs.view", {dev, Q(dir + "/over.png")})) ==
            "error: 내장 뷰어의 천장(24 MB)을 넘습니다 — Shift+Enter 로 여십시오",
        "fs.view of 24 MiB and a byte is over the ceiling");

  auto staged = parsed(call(win, "fs.stage", {dev, Q(dir + "/pic.jpg")}));
  check(staged.is_object() && staged["copy"] == true &&
            base::ReadFile(staged["path"].get<std::string>()).value_or("") ==
                base::ReadFile(dir + "/pic.jpg").value_or("-"),
        "fs.stage copies the far file here");

  done->Raise();
  check(within(std::chrono::seconds(10), [&] { return watchesOf(1) == 0; }),
        "closing the window ends its watch");
  stageClean();
  return probe::failures;
}

}  // namespace
}  // namespace vantrel::gui

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: gui_files_lab_probe <run folder> <device id> <folder>\n");
    return 2;
  }
  return vantrel::gui::run(argv[1], argv[2], argv[3]);
}
