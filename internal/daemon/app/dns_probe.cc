// The DNS carry probe: counts what the built-in resolver decides about each name and what the
// upstream lookups of names it does not carry bring back, and writes a line to the log when
// something looks wrong (at most one a second) and one when it looks right again.
#include "base/format.h"
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

using namespace std::chrono_literals;

void dnsProbe::setOut(std::function<void(const std::string&)> out) {
  std::lock_guard lk(mu_);
  out_ = std::move(out);
}

void dnsProbe::verdict(const std::string& name, int v, const std::function<std::string()>& exit) {
  // The exit is asked before the lock: it reads daemon state under locks of its own.
  const bool exit_off = v == 1 && exit && exit().empty();
  std::lock_guard lk(mu_);
  switch (v) {
    case 0:
      ++not_carried_;
      break;
    case 1:
      ++by_device_;
      if (exit_off && name.find('.') != std::string::npos) {
        sample_ = base::Sprintf("placeholder-suspect name=%q verdict=CarriedByDevice exit=off",
                                name);
      }
      break;
    case 2:
      ++by_exit_;
      break;
    default:
      break;
  }
}

namespace {

std::string serverList(const std::vector<base::net::IP>& servers) {
  std::string out = "[";
  for (size_t i = 0; i < servers.size(); ++i) out += (i ? " " : "") + servers[i].String();
  return out + "]";
}

}  // namespace

void dnsProbe::upstream(const std::string& name, const std::vector<base::net::IP>& addrs,
                        base::Duration took, const base::Error& err,
                        const std::vector<base::net::IP>& servers, const std::string& path) {
  const std::string after = base::FormatDuration(base::Round(took, 1ms));
  std::lock_guard lk(mu_);
  if (err) {
    ++upstream_err_;
    sample_ = base::Sprintf("upstream-failed name=%q after %s asking %s: %s", name, after,
                            serverList(servers), err.Message()) +
              " · socket " + path;
  } else if (!addrs.empty()) {
    ++upstream_ok_;
  } else {
    ++upstream_nil_;
    sample_ = base::Sprintf("upstream-empty name=%q after %s asking %s: answered with no v4 "
                            "address",
                            name, after, serverList(servers)) +
              " · socket " + path;
  }
}

std::string dnsProbe::countsLocked(base::Time now) const {
  return base::Sprintf(
      "in %s — carry: %d not-carried · %d by-device · %d by-exit | upstream: %d ok · %d empty · "
      "%d failed",
      base::FormatDuration(base::Round(now - window_from_, 1ms)), not_carried_, by_device_,
      by_exit_, upstream_ok_, upstream_nil_, upstream_err_);
}

void dnsProbe::resetLocked(base::Time now) {
  not_carried_ = by_device_ = by_exit_ = 0;
  upstream_ok_ = upstream_nil_ = upstream_err_ = 0;
  sample_.clear();
  window_from_ = now;
  last_line_ = now;
}

std::string dnsProbe::line(base::Time now) {
  std::lock_guard lk(mu_);
  if (window_from_.IsZero()) window_from_ = now;
  const bool due = last_line_.IsZero() || now - last_line_ >= kProbeEvery;
  if (by_device_ != 0 || upstream_nil_ != 0 || upstream_err_ != 0) {
    if (!due) return {};
    std::string out = "dns probe: " + countsLocked(now);
    if (!sample_.empty()) out += " · last: " + sample_;
    resetLocked(now);
    was_bad_ = true;
    return out;
  }
  if (was_bad_ && due) {
    std::string out = "dns probe: answering again — " + countsLocked(now);
    resetLocked(now);
    was_bad_ = false;
    return out;
  }
  return {};
}

void dnsProbe::flush() {
  const std::string l = line(clock_->Now());
  if (l.empty()) return;
  std::function<void(const std::string&)> out;
  {
    std::lock_guard lk(mu_);
    out = out_;
  }
  if (out) out(l);
}

base::Result<l3::Addrs> Daemon::resolveDeclined(const base::Context& ctx, const std::string& name) {
  const base::Time start = clock_->Now();
  base::Result<l3::Addrs> got = own_lookup_ ? own_lookup_(ctx, name) : processLookup4(ctx, name);
  static const std::vector<base::net::IP> kNoServers;
  dnsprobe_->upstream(name, got ? *got : l3::Addrs{}, clock_->Since(start),
                      got ? base::Error() : got.error(), kNoServers, "");
  dnsprobe_->flush();
  return got;
}

}  // namespace vantrel::app
