// Test certificates made with the openssl tool, shared by the TLS and DTLS tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace vantrel::base::net::testutil {

// Runs a tool to completion with its output discarded; true when it exits 0.
inline bool RunTool(std::vector<std::string> argv, int stdout_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test CA, a second CA nobody trusts, and server certificates for a DNS name and an IP.
class PKI {
 public:
  PKI() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tls_test.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ok_ = MakeCA("ca") && MakeCA("other") && MakeLeaf("dns", "DNS:localhost") &&
          MakeLeaf("ip", "IP:127.0.0.1,IP:::1");
  }
  ~PKI() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  bool MakeCA(const std::string& name) {
    return RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", Path(name + ".key"), "-out",
                    Path(name + ".pem"), "-days", "2", "-subj", "/CN=vantrel test " + name});
  }
  bool MakeLeaf(const std::string& name, const std::string& san) {
    std::ofstream(Path(name + ".ext")) << "subjectAltName=" << san << "\n";
    return RunTool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", Path(name + ".key"), "-out", Path(name + ".csr"), "-subj",
                    "/CN=" + name}) &&
           RunTool({"openssl", "x509", "-req", "-in", Path(name + ".csr"), "-CA", Path("ca.pem"),
                    "-CAkey", Path("ca.key"), "-CAcreateserial", "-out", Path(name + ".pem"),
                    "-days", "2", "-extfile", Path(name + ".ext")});
  }

  std::string dir_;
  bool ok_ = false;
};

}  // namespace vantrel::base::net::testutil
