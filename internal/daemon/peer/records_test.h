// A record file in a temporary folder on a virtual clock, for the tests of the connection's
// records and sampler.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "internal/daemon/diag/diag.h"

namespace vantrel::peer::testutil {

struct RecordFile {
  RecordFile(bool on = true) {
    std::string tmpl =
        (std::filesystem::path(::testing::TempDir()) / "peer_records.XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    rec = std::make_shared<diag::Recorder>(diag::Recorder::New(
        dir, [] { return std::string("self"); }, on, clock));
  }
  ~RecordFile() { std::filesystem::remove_all(dir); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : diag::ReadFile(rec->Path()).lines) out.push_back(l.raw);
    return out;
  }
  std::vector<std::string> linesOf(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& l : diag::ReadFile(rec->Path()).lines) {
      if (l.head.kind == kind) out.push_back(l.raw);
    }
    return out;
  }

  // 2023-11-14T22:13:20Z: the `t` of every record.
  base::VirtualClock clock{base::FromUnixMilli(1700000000000)};
  std::string dir;
  std::shared_ptr<diag::Recorder> rec;
};

}  // namespace vantrel::peer::testutil
