// impair: the impairment relay as a program. Forwards UDP between its listening address and a
// target, impaired as asked, until SIGINT or SIGTERM; then prints its counters.
//
//   impair --listen ADDR:PORT --to ADDR:PORT [--loss P] [--delay D] [--jitter D] [--reorder P]
//          [--duplicate P] [--rate BYTES_PER_SECOND] [--queue N] [--seed N]
//
// P is a probability (0.05) or a percentage (5%); D a duration (20ms); a rate may end in k or m
// (thousands, millions of bytes per second). Delays and jitter go up to 24h.

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/packet.h"
#include "base/net/addr.h"
#include "base/time.h"
#include "tools/impair/relay.h"

namespace {

using vantrel::base::Sprintf;
namespace net = vantrel::base::net;
namespace impair = vantrel::impair;

bool ParseProbability(std::string_view text, double* out) {
  std::string s(text);
  bool percent = !s.empty() && s.back() == '%';
  if (percent) s.pop_back();
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0') return false;
  if (percent) v /= 100;
  if (!(v >= 0 && v <= 1)) return false;
  *out = v;
  return true;
}

// Digits only (no sign, space or base prefix), with an optional k or m; refuses what does not
// fit in 64 bits rather than wrapping it.
bool ParseCount(std::string_view text, uint64_t* out, bool suffixes) {
  uint64_t scale = 1;
  if (suffixes && !text.empty() && (text.back() == 'k' || text.back() == 'm')) {
    scale = text.back() == 'k' ? 1000 : 1000000;
    text.remove_suffix(1);
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) {
      return false;
    }
  }
  if (__builtin_mul_overflow(v, scale, &v)) return false;
  *out = v;
  return true;
}

bool ParseDurationFlag(std::string_view text, vantrel::base::Duration* out) {
  auto d = vantrel::base::ParseDuration(text);
  if (!d || *d < vantrel::base::Duration::zero() || *d > impair::kMaxDelay) return false;
  *out = *d;
  return true;
}

int Usage(std::string_view why) {
  std::fprintf(stderr,
               "impair: %.*s\nusage: impair --listen ADDR:PORT --to ADDR:PORT [--loss P] "
               "[--delay D] [--jitter D] [--reorder P] [--duplicate P] [--rate BYTES_PER_SECOND] "
               "[--queue N] [--seed N]\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

void Print(std::string_view name, const impair::Counters& c) {
  std::printf("%s\n",
              Sprintf("impair: %s received=%d sent=%d lost=%d duplicated=%d reordered=%d "
                      "overflow=%d",
                      name, c.received, c.sent, c.lost, c.duplicated, c.reordered, c.overflow)
                  .c_str());
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::base::TuneAllocator();
  net::AddrPort listen, target;
  impair::Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return Usage(Sprintf("%s needs a value", flag));
    std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--listen" || flag == "--to") {
      auto a = net::AddrPort::Parse(value);
      ok = a.has_value();
      if (ok) (flag == "--listen" ? listen : target) = *a;
    } else if (flag == "--loss") {
      ok = ParseProbability(value, &s.loss);
    } else if (flag == "--reorder") {
      ok = ParseProbability(value, &s.reorder);
    } else if (flag == "--duplicate") {
      ok = ParseProbability(value, &s.duplicate);
    } else if (flag == "--delay") {
      ok = ParseDurationFlag(value, &s.delay);
    } else if (flag == "--jitter") {
      ok = ParseDurationFlag(value, &s.jitter);
    } else if (flag == "--rate") {
      ok = ParseCount(value, &s.rate, true);
    } else if (flag == "--queue") {
      uint64_t q = 0;
      ok = ParseCount(value, &q, false) && q > 0;
      s.queue = q;
    } else if (flag == "--seed") {
      ok = ParseCount(value, &s.seed, false);
    } else {
      return Usage(Sprintf("unknown flag %s", flag));
    }
    if (!ok) return Usage(Sprintf("bad value %q for %s", value, flag));
  }
  if (!listen.IsValid() || !target.IsValid()) return Usage("--listen and --to are required");

  // Blocked before the relay's thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto relay = impair::Relay::Start(listen, target, s);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().Message().c_str());
    return 1;
  }
  std::printf("impair: listening on %s, forwarding to %s\n", (*relay)->LocalAddr().String().c_str(),
              target.String().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*relay)->Stop();
  auto counts = (*relay)->Snapshot();
  Print("up", counts[impair::kUp]);
  Print("down", counts[impair::kDown]);
  return 0;
}
