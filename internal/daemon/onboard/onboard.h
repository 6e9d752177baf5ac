// Signing a machine in with an e-mail address and a password typed on a terminal, and the two
// steps that end a first sign-in whichever way it came (password or Google code): ask the control
// server for a token and save it as the sign-in state.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/state/state.h"

namespace vantrel::onboard {

// Ctrl+C while the password was being typed.
VANTREL_SENTINEL(errInterrupted, "interrupted");

// E-mail and password tries in one Run.
inline constexpr int maxTries = 3;

struct Creds {
  std::string email;
  std::string password;  // a secret: never logged or shown
};

// How Run asks a person; the terminal is the one implementation.
class Prompter {
 public:
  virtual ~Prompter() = default;
  // E-mail and password, offering `default_email` for the address.
  virtual base::Result<Creds> Credentials(std::string_view default_email) = 0;
  // Tells the person that the last try was refused, with the tries left.
  virtual void Refused(int tries_left) = 0;
};

// Reads from `In` and writes to `Out` (file descriptors; both users pass the process's standard
// input and output). One buffered reader serves every line, so typed-ahead input (a piped
// address and password) is never lost between reads. On a terminal the password is read in raw
// mode with each character shown as "*"; the terminal's mode is restored on every way out.
class TerminalPrompter final : public Prompter {
 public:
  TerminalPrompter(int in, int out) : In(in), Out(out) {}

  const int In;
  const int Out;

  base::Result<Creds> Credentials(std::string_view default_email) override;
  void Refused(int tries_left) override;

  // One line up to and including its line feed; a last line without one comes without an error;
  // an end of input with nothing read is base::kEOF.
  base::Result<std::string> ReadLine();
  base::Result<std::string> askEmail(std::string_view default_email);
  base::Result<std::string> readPassword();

 private:
  void write(std::string_view text) const;
  // Reads what is buffered first, then In.
  base::Result<size_t> fill();

  static constexpr size_t kBuffer = 4096;
  char buf_[kBuffer];
  size_t pos_ = 0, end_ = 0;
};

// The reason `email` is not an e-mail address, or "" when it passes.
std::string emailProblem(std::string_view email);

// The password typed so far. Each byte goes through feed, which says what to echo and whether
// the reading ends.
class maskedInput {
 public:
  struct Step {
    std::string echo;
    bool done = false;
    base::Error err;  // errInterrupted
  };
  Step feed(uint8_t b);
  std::string password() const { return typed_; }

 private:
  std::string typed_;
};

// Reads a password from the terminal `console` in raw mode, echoing "*" to `out`.
base::Result<std::string> readMasked(int console, int out);

// The interactive sign-in: up to maxTries tries; only a 401 is tried again.
base::Result<state::State> Run(const base::Context& ctx, client::Client& api, Prompter& prompter,
                               const std::string& state_dir, std::string_view device_label);

// Asks the server for a token and saves it (token and e-mail, all else empty).
base::Result<state::State> Login(const base::Context& ctx, client::Client& api,
                                 std::string_view email, std::string_view password,
                                 const std::string& state_dir, std::string_view device_label);

// Trades the code of a Google sign-in for a token and saves it with the server's e-mail.
base::Result<state::State> LoginGoogle(const base::Context& ctx, client::Client& api,
                                       std::string_view code, std::string_view verifier,
                                       std::string_view redirect, const std::string& state_dir,
                                       std::string_view device_label);

}  // namespace vantrel::onboard
