// Test support around OpenSSL: self-signed identities made in process, and the openssl tool run
// as a peer (s_server, s_client) with its input and output on pipes.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/eventually_test.h"
#include "base/net/dtls_core.h"

extern char** environ;

namespace vantrel::base::net::testutil {

struct SelfSignedIdentity {
  std::shared_ptr<x509_st> cert;
  std::shared_ptr<evp_pkey_st> key;
};

// A P-256 key and a certificate for it, valid from an hour ago for a day.
inline SelfSignedIdentity SelfSigned(const char* cn) {
  std::shared_ptr<evp_pkey_st> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<x509_st> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {cert, key};
}

inline std::vector<uint8_t> DER(x509_st* cert) {
  int n = i2d_X509(cert, nullptr);
  std::vector<uint8_t> out(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// The openssl tool with its stdin and stdout on pipes (stderr joins stdout unless dropped).
class OpenSSLTool {
 public:
  explicit OpenSSLTool(std::vector<std::string> argv, bool keep_stderr = true) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (keep_stderr) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    out_fd_ = out[0];
    in_fd_ = in[1];
  }
  ~OpenSSLTool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (in_fd_ >= 0) close(in_fd_);
  }
  OpenSSLTool(const OpenSSLTool&) = delete;
  OpenSSLTool& operator=(const OpenSSLTool&) = delete;

  // Reads output until a line not yet looked at satisfies pred (true), or the output ends or
  // the tests' patience runs out (false).
  bool WaitFor(const std::function<bool(const std::string&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + testwait::kPatience;
    while (true) {
      for (; scanned_ < lines_.size(); ++scanned_) {
        if (pred(lines_[scanned_])) {
          ++scanned_;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n <= 0) return false;
      partial_.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }
  bool WaitForLine(const std::string& want) {
    return WaitFor([&](const std::string& l) { return l == want; });
  }
  // The text after `marker` on the next line that holds it; empty when none comes.
  std::string After(const std::string& marker) {
    if (!WaitFor([&](const std::string& l) { return l.find(marker) != std::string::npos; })) {
      return "";
    }
    const std::string& l = lines_[scanned_ - 1];
    return l.substr(l.find(marker) + marker.size());
  }
  bool Send(const std::string& text) {
    return write(in_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Output() const {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, in_fd_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t scanned_ = 0;
};

// A DTLS client's and server's configuration, each with its own certificate and taking any peer's
// that has one; the server asks for the client's.
inline std::pair<DTLSCoreConfig, DTLSCoreConfig> MutualConfigs(const SelfSignedIdentity& client,
                                                               const SelfSignedIdentity& server) {
  auto accept_any = [](const std::vector<std::vector<uint8_t>>& certs) {
    return certs.empty() ? NewError("no certificate") : Error();
  };
  DTLSCoreConfig cc;
  cc.certificate = client.cert;
  cc.private_key = client.key;
  cc.verify_chain = false;
  cc.check_peer_certificate = accept_any;
  DTLSCoreConfig sc = cc;
  sc.role = DTLSRole::kServer;
  sc.certificate = server.cert;
  sc.private_key = server.key;
  sc.client_auth = DTLSClientAuth::kRequireAnyClientCert;
  return {cc, sc};
}

}  // namespace vantrel::base::net::testutil
