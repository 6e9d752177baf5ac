// The page that drives headless Chromium as the far end of our peer connection
// (tests/node/webrtc_page.js): started through node, commands out and results back as JSON
// lines, and a clear reason to skip when the browser or its driver cannot start.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/http/test_peer.h"
#include "base/json.h"
#include "rtc/webrtc/peer_connection_testutil.h"

namespace vantrel::webrtc::testutil {

using namespace std::chrono_literals;

inline const std::string kDriver = std::string(VANTREL_SOURCE_DIR) + "/tests/node/webrtc_page.js";

class Page {
 public:
  bool Start(std::string* skip) {
    if (!std::filesystem::exists(std::string(VANTREL_SOURCE_DIR) +
                                 "/tests/node/node_modules/playwright-core")) {
      *skip = "playwright-core is not installed in tests/node (run scripts/setup)";
      return false;
    }
    if (!node_.Start({"node", kDriver})) {
      *skip = "node does not start";
      return false;
    }
    auto first = Next();
    if (!first) {
      *skip = "the page driver said nothing";
      return false;
    }
    if ((*first)["kind"] == "skip") {
      *skip = (*first)["why"].get<std::string>();
      return false;
    }
    return (*first)["kind"] == "ready";
  }
  std::optional<base::json::Json> Next() {
    while (auto line = node_.ReadLine(60s)) {
      if (auto doc = base::json::Parse(*line); doc && doc->is_object()) return *doc;
    }
    return std::nullopt;
  }
  void Send(const std::string& op, int pc, const std::string& extra = "") {
    node_.WriteLine("{\"op\":\"" + op + "\",\"pc\":" + std::to_string(pc) + extra + "}");
  }
  // A description the page wrote in answer to a command.
  std::string Ask(const std::string& op, int pc, const std::string& extra, const char* kind) {
    Send(op, pc, extra);
    auto got = Next();
    if (!got || (*got)["kind"] != kind) {
      ADD_FAILURE() << "the page answered " << (got ? got->dump() : "nothing");
      return "";
    }
    return (*got)["sdp"].get<std::string>();
  }
  int Finish() {
    node_.CloseStdin();
    return node_.Wait();
  }

 private:
  base::http::testing::Peer node_;
};

inline std::string SDP(const std::string& sdp) { return ",\"sdp\":" + base::json::Quote(sdp); }

inline std::string Gathered(PeerConnection& pc) {
  auto d = testutil::GatheredLocal(pc);
  return d ? d->SDP : "";
}

}  // namespace vantrel::webrtc::testutil
