// Test helpers of self-update: digests and manifest entries of test files, and a setup program
// of the test's own that writes down how it was started.
#pragma once

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/text.h"
#include "internal/release/release.h"

namespace vantrel::selfupdate::testing {

inline std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return base::text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

inline release::File FileOf(std::string name, std::string_view body, std::string flavor = "") {
  return {std::move(name), "linux", "amd64",          std::move(flavor), "exe",
          static_cast<int64_t>(body.size()), Sha256Hex(body)};
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Spit(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string MakeTemp(std::string_view what) {
  std::string tmpl = ::testing::TempDir() + std::string(what) + "-XXXXXX";
  return mkdtemp(tmpl.data());
}

// What the stand-in setup program wrote down about itself.
struct Record {
  std::string self;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> env;
  bool probe_open = false;
  std::string flavor;
};

inline std::optional<Record> ReadRecord(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Record r;
  std::string line;
  while (std::getline(in, line)) {
    auto value = [&](std::string_view key) { return line.substr(key.size()); };
    if (line.starts_with("self=")) r.self = value("self=");
    if (line.starts_with("arg=")) r.args.push_back(value("arg="));
    if (line.starts_with("cwd=")) r.cwd = value("cwd=");
    if (line.starts_with("env=")) r.env.push_back(value("env="));
    if (line == "probe=open") r.probe_open = true;
    if (line.starts_with("flavor=")) r.flavor = value("flavor=");
  }
  return r;
}

// A setup program of the test's own: writes its path, arguments, working folder, environment as
// it was started with, and whether descriptor `probe_fd` is open in it into `record`; may wait
// for a line on `gate` (a FIFO), may append `step` to the step file in `run_dir` or plant a link
// there, and exits with `code`.
struct Stub {
  std::string record{};
  int code = 0;
  int probe_fd = -1;
  std::string flavor{};
  std::string gate{};
  std::string run_dir{};
  std::string step{};
  std::string plant{};  // a link to this is put in place of the step file

  std::string Text() const {
    std::string s = "#!/bin/sh\n";
    if (!gate.empty()) s += "read go < '" + gate + "'\n";
    s += "{\n";
    s += "  echo \"self=$0\"\n";
    s += "  for a in \"$@\"; do echo \"arg=$a\"; done\n";
    s += "  echo \"cwd=$(pwd -P)\"\n";
    s += "  tr '\\000' '\\n' < /proc/$$/environ | sed 's/^/env=/'\n";
    if (probe_fd >= 0) {
      s += base::Sprintf("  if [ -e /proc/$$/fd/%d ]; then echo probe=open; fi\n", probe_fd);
    }
    s += "  echo 'flavor=" + flavor + "'\n";
    s += "} > '" + record + ".tmp' && mv '" + record + ".tmp' '" + record + "'\n";
    if (!step.empty()) s += "echo '" + step + "' >> '" + run_dir + "/update-steps'\n";
    if (!plant.empty()) s += "ln -sf '" + plant + "' '" + run_dir + "/update-steps'\n";
    s += base::Sprintf("exit %d\n", code);
    return s;
  }
};

inline const std::vector<std::string> kCleanEnv = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};

}  // namespace vantrel::selfupdate::testing
