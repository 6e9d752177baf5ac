#include "internal/daemon/plumbing/run.h"

#include <atomic>

#include "base/format.h"

namespace vantrel::plumbing {
namespace {

std::atomic<bool> force_fallback{false};
std::atomic<base::Clock*> runner_clock{nullptr};
std::atomic<uint64_t> commands_run{0};

base::proc::Options Limited(std::vector<std::string> argv) {
  base::proc::Options o;
  o.argv = std::move(argv);
  o.timeout = kCommandLimit;
  o.clock = runner_clock.load();
  o.wait_delay = kOutputWait;
  return o;
}

base::proc::Outcome Start(const base::Context& ctx, const base::proc::Options& o) {
  commands_run.fetch_add(1);
  return base::proc::Run(ctx, o);
}

}  // namespace

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

base::Error RunCmd(const base::Context& ctx, std::string_view program,
                   const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  base::proc::Options o = Limited(std::move(argv));
  o.combine_output = true;
  base::proc::Outcome out = Start(ctx, o);
  if (out.Ok()) return {};
  std::string doing = base::Sprintf("plumbing: %s", program);
  for (const std::string& a : args) doing += " " + a;
  return base::proc::CommandFailure(doing, out, out.stdout_data);
}

base::Error Ip(const base::Context& ctx, const std::vector<std::string>& args) {
  return RunCmd(ctx, "ip", args);
}

base::Result<std::string> RunQuery(const base::Context& ctx, std::string_view doing,
                                   std::string_view program, const std::vector<std::string>& args,
                                   std::optional<std::string> input) {
  std::vector<std::string> argv{std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  base::proc::Options o = Limited(std::move(argv));
  o.stdin_data = std::move(input);
  o.stdout_cap = kAnswerCap;
  base::proc::Outcome out = Start(ctx, o);
  if (!out.Ok()) return base::Fail(base::proc::CommandFailure(doing, out, out.stderr_data));
  // A cut answer would read as a shorter list, and a short list of connections is one that
  // lets the capture cut the rest.
  if (out.stdout_dropped > 0) {
    return base::Fail(base::Errorf("%s: its answer went past %d bytes", doing, kAnswerCap));
  }
  return std::move(out.stdout_data);
}

base::Result<std::string> QueryIP(const base::Context& ctx, const std::vector<std::string>& args,
                                  std::optional<std::string> input) {
  std::vector<std::string> full{"-N", "-json"};
  full.insert(full.end(), args.begin(), args.end());
  return RunQuery(ctx, kAskingForARoute, "ip", full, std::move(input));
}

void SetForceFallback(bool on) { force_fallback.store(on); }
bool ForcedFallback() { return force_fallback.load(); }
void SetRunnerClock(base::Clock* clock) { runner_clock.store(clock); }
uint64_t CommandsRun() { return commands_run.load(); }

}  // namespace vantrel::plumbing
