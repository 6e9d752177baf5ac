#include "internal/daemon/onboard/onboard.h"

#include <errno.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/io.h"
#include "base/syscall_error.h"
#include "base/text.h"

namespace vantrel::onboard {

using base::Error;
using base::Result;

namespace {

// Writes all of text to fd; a terminal that went away is not worth failing the sign-in over.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// One read of up to n bytes; 0 at the end of input.
Result<size_t> ReadSome(int fd, char* p, size_t n) {
  while (true) {
    ssize_t got = ::read(fd, p, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return base::Fail(base::Errorf("read: %w", base::Errno(errno)));
  }
}

// Puts the terminal into a mode for the life of the guard and restores the mode it found on
// every way out.
class TermMode {
 public:
  // Switches fd to `change` applied to its current mode; an error (nothing changed) on failure.
  template <typename F>
  Error Set(int fd, F change) {
    if (tcgetattr(fd, &saved_) != 0) return base::Errorf("tcgetattr: %w", base::Errno(errno));
    termios mode = saved_;
    change(mode);
    if (tcsetattr(fd, TCSANOW, &mode) != 0)
      return base::Errorf("tcsetattr: %w", base::Errno(errno));
    fd_ = fd;
    return {};
  }
  ~TermMode() {
    if (fd_ >= 0) tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  int fd_ = -1;
  termios saved_{};
};

bool IsTerminal(int fd) {
  termios t;
  return tcgetattr(fd, &t) == 0;
}

// Whether the terminal's echo is off now: a mode change can be taken in part.
bool EchoIsOff(int fd) {
  termios t;
  return tcgetattr(fd, &t) == 0 && !(t.c_lflag & ECHO);
}

std::string Trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// Reads the masked password: `pending` (bytes already read ahead) first, then the terminal.
Result<std::string> ReadMaskedFrom(int console, int out, std::string_view pending) {
  TermMode raw;
  if (Error err = raw.Set(console, [](termios& t) {
        // No echo, no line editing, and Ctrl+C as the byte 3 instead of a signal.
        t.c_lflag &= ~(ECHO | ICANON | ISIG | IEXTEN);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
      })) {
    return base::Fail(err);
  }
  maskedInput in;
  auto step = [&](uint8_t b) -> std::optional<Result<std::string>> {
    maskedInput::Step s = in.feed(b);
    if (!s.echo.empty()) WriteAll(out, s.echo);
    if (s.err) return Result<std::string>(base::Fail(s.err));
    if (s.done) return Result<std::string>(in.password());
    return std::nullopt;
  };
  for (char c : pending) {
    if (auto r = step(static_cast<uint8_t>(c))) return std::move(*r);
  }
  while (true) {
    char c;
    Result<size_t> n = ReadSome(console, &c, 1);
    if (!n) return base::Fail(base::Errorf("read password: %w", n.error()));
    // A terminal that hung up reads nothing for ever: that is the end of the input.
    if (*n == 0) return base::Fail(base::Errorf("read password: %w", base::kEOF));
    if (auto r = step(static_cast<uint8_t>(c))) return std::move(*r);
  }
}

}  // namespace

// --- Checks and masking --------------------------------------------------------------------------

std::string emailProblem(std::string_view email) {
  if (email.empty()) return "an email address is needed";
  if (!base::text::ValidUTF8(email)) {
    return "that has a character an email address cannot contain; was it pasted?";
  }
  for (std::string_view rest = email; !rest.empty();) {
    base::text::DecodedRune r = base::text::DecodeRune(rest);
    rest.remove_prefix(r.size);
    if (r.rune < 32 || r.rune == 127) return "that has a control character in it; was it pasted?";
    if (base::text::IsSpace(r.rune)) return "an email address cannot contain a space";
  }
  size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at == email.size() - 1) {
    return "that does not look like an email address";
  }
  return "";
}

maskedInput::Step maskedInput::feed(uint8_t b) {
  Step s;
  switch (b) {
    case 3:
      s.done = true;
      s.err = errInterrupted;
      return s;
    case 8:
    case 127:
      if (!typed_.empty()) {
        // The last character goes whole; a byte that is no part of a whole character goes
        // alone. The echo takes back a "*" only where one was shown for what went.
        size_t size = base::text::DecodeLastRune(typed_).size;
        uint8_t first = static_cast<uint8_t>(typed_[typed_.size() - size]);
        typed_.resize(typed_.size() - size);
        if (first < 128 || first >= 192) s.echo = "\b \b";
      }
      return s;
    case 10:
    case 13:
      s.done = true;
      return s;
    default:
      if (b < 32) return s;
      typed_ += static_cast<char>(b);
      if (b < 128 || b >= 192) s.echo = "*";
      return s;
  }
}

Result<std::string> readMasked(int console, int out) { return ReadMaskedFrom(console, out, ""); }

// --- The terminal --------------------------------------------------------------------------------

void TerminalPrompter::write(std::string_view text) const { WriteAll(Out, text); }

Result<size_t> TerminalPrompter::fill() {
  if (pos_ < end_) return end_ - pos_;
  pos_ = end_ = 0;
  Result<size_t> n = ReadSome(In, buf_, kBuffer);
  if (!n) return n;
  end_ = *n;
  return n;
}

Result<std::string> TerminalPrompter::ReadLine() {
  std::string line;
  while (true) {
    Result<size_t> n = fill();
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (line.empty()) return base::Fail(base::kEOF);
      return line;
    }
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    size_t take = nl ? static_cast<const char*>(nl) - start + 1 : end_ - pos_;
    line.append(start, take);
    pos_ += take;
    if (nl) return line;
  }
}

Result<std::string> TerminalPrompter::askEmail(std::string_view default_email) {
  while (true) {
    write(default_email.empty() ? std::string("email: ")
                                : base::Sprintf("email [%s]: ", default_email));
    Result<std::string> line = ReadLine();
    if (!line) return base::Fail(base::Errorf("read email: %w", line.error()));
    std::string email = Trimmed(*line);
    if (email.empty()) email = std::string(default_email);
    if (std::string problem = emailProblem(email); !problem.empty()) {
      write("  " + problem + "\n");
      continue;
    }
    return email;
  }
}

Result<std::string> TerminalPrompter::readPassword() {
  // The echo goes off before the prompt shows: keys typed as soon as it shows would otherwise be
  // echoed in the clear before the masked reader takes over the terminal. A terminal that keeps
  // echoing is never asked for the password, whatever reader would follow: it would show it.
  const bool terminal = IsTerminal(In);
  TermMode quiet;
  if (terminal) {
    Error err = quiet.Set(In, [](termios& t) { t.c_lflag &= ~ECHO; });
    if (!err && !EchoIsOff(In)) err = base::NewError("the terminal still echoes");
    if (err) {
      return base::Fail(base::Errorf(
          "read password: the terminal's echo cannot be switched off, so the password would "
          "show: %w",
          err));
    }
  }
  write("password: ");
  struct NewLine {
    const TerminalPrompter* p;
    ~NewLine() { p->write("\n"); }
  } on_the_way_out{this};

  if (terminal) {
    // Bytes already read ahead of the address belong to the password.
    std::string_view pending(buf_ + pos_, end_ - pos_);
    pos_ = end_ = 0;
    Result<std::string> masked = ReadMaskedFrom(In, Out, pending);
    if (masked) return Trimmed(*masked);
    if (masked.error() == errInterrupted) return masked;
    // A terminal that refuses raw mode: one line, read with the echo off (checked above).
    Result<std::string> line = ReadLine();
    if (!line) return base::Fail(base::Errorf("read password: %w", line.error()));
    return Trimmed(*line);
  }
  Result<std::string> line = ReadLine();
  if (!line) return base::Fail(base::Errorf("read password: %w", line.error()));
  return Trimmed(*line);
}

Result<Creds> TerminalPrompter::Credentials(std::string_view default_email) {
  Result<std::string> email = askEmail(default_email);
  if (!email) return base::Fail(email.error());
  Result<std::string> password = readPassword();
  if (!password) return base::Fail(password.error());
  if (password->empty()) return base::Fail(base::NewError("a password is needed"));
  return Creds{std::move(*email), std::move(*password)};
}

void TerminalPrompter::Refused(int tries_left) {
  write(base::Sprintf("  that email or password was not accepted (%d %s left)\n", tries_left,
                      tries_left == 1 ? "try" : "tries"));
  write("  enter accepts the address shown; type a different one to change it\n");
}

// --- Signing in ----------------------------------------------------------------------------------

Result<state::State> Run(const base::Context& ctx, client::Client& api, Prompter& prompter,
                         const std::string& state_dir, std::string_view device_label) {
  std::string default_email;
  for (int attempt = 1; attempt <= maxTries; ++attempt) {
    Result<Creds> creds = prompter.Credentials(default_email);
    if (!creds) return base::Fail(creds.error());
    default_email = creds->email;
    Result<state::State> st =
        Login(ctx, api, creds->email, creds->password, state_dir, device_label);
    if (st) return st;
    if (!base::Is(st.error(), client::ErrUnauthorized) || attempt == maxTries) return st;
    prompter.Refused(maxTries - attempt);
  }
  return base::Fail(base::NewError("no tries left"));  // not reached
}

Result<state::State> Login(const base::Context& ctx, client::Client& api, std::string_view email,
                           std::string_view password, const std::string& state_dir,
                           std::string_view device_label) {
  if (email.empty() || password.empty()) {
    return base::Fail(base::NewError("email and password are required"));
  }
  Result<std::string> token = api.Login(ctx, email, password, device_label);
  if (!token) return base::Fail(base::Errorf("login failed: %w", token.error()));
  state::State st;
  st.token = std::move(*token);
  st.email = std::string(email);
  if (Error err = state::Save(state_dir, st)) return base::Fail(err);
  return st;
}

Result<state::State> LoginGoogle(const base::Context& ctx, client::Client& api,
                                 std::string_view code, std::string_view verifier,
                                 std::string_view redirect, const std::string& state_dir,
                                 std::string_view device_label) {
  Result<client::Client::GoogleLogin> got =
      api.LoginGoogle(ctx, code, verifier, redirect, device_label);
  if (!got) return base::Fail(base::Errorf("google login failed: %w", got.error()));
  state::State st;
  st.token = std::move(got->token);
  st.email = std::move(got->email);
  if (Error err = state::Save(state_dir, st)) return base::Fail(err);
  return st;
}

}  // namespace vantrel::onboard
