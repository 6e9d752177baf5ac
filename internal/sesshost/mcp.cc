// "sess.mcp" and "sess.mcpset": whether the MCP server is registered with the assistant's
// command-line tool on this device, and switching that on or off through the tool itself.
#include "internal/sesshost/mcp.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/sesshost/conn.h"
#include "internal/sesshost/exec.h"
#include "internal/sesshost/home.h"

namespace vantrel::sesshost {

namespace json = base::json;

namespace {

constexpr base::Duration kMcpSetTimeout = std::chrono::seconds(30);

// The daemon program beside this executable.
base::Result<std::string> VantrelBeside() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::NewPathError("readlink", "/proc/self/exe", ec.value()));
  return base::filepath::Join({base::filepath::Dir(exe.string()), "vantrel"});
}

sessrpc::Value Answer(json::Writer& w) {
  return sessrpc::Value{sessrpc::RawJSON{w.Finish().value_or("{}")}};
}

struct Places {
  std::string home;
  std::string vantrel;
};

base::Result<Places> Find() {
  base::Result<std::string> home = HomeDir();
  if (!home) return base::Fail(home.error());
  base::Result<std::string> vantrel = VantrelBeside();
  if (!vantrel) return base::Fail(vantrel.error());
  return Places{*home, *vantrel};
}

// Whether the assistant's user configuration registers "vantrel"; a missing file is false, a
// broken one an error.
base::Result<bool> McpRegistered(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) {
    const auto* pe = base::As<base::PathError>(text.error());
    if (pe != nullptr && pe->code == ENOENT) return false;
    return base::Fail(text.error());
  }
  base::Result<json::OrderedJson> rec = json::ParseRecord(*text, "sesshost.claudeConfig");
  if (!rec) return base::Fail(rec.error());
  const json::OrderedJson* servers = json::Member(*rec, "mcpServers");
  if (servers == nullptr || servers->is_null()) return false;
  if (!servers->is_object()) {
    return base::Fail(base::MakeError<json::UnmarshalTypeError>(
        json::KindName(*servers), "map[string]json.RawMessage", "mcpServers"));
  }
  return servers->contains("vantrel");
}

}  // namespace

std::string McpAddCommand(std::string_view vantrel) {
  return base::Sprintf(
      "claude mcp add --scope user vantrel -- \"%s\" mcp --channel; claude mcp get vantrel",
      vantrel);
}

base::Result<sessrpc::Value> Conn::Mcp(const Params&) {
  base::Result<Places> at = Find();
  if (!at) return base::Fail(at.error());
  base::Result<bool> registered = McpRegistered(base::filepath::Join({at->home, ".claude.json"}));
  if (!registered) return base::Fail(registered.error());
  const std::string add = McpAddCommand(at->vantrel);
  const std::string remove = "claude mcp remove vantrel -s user; claude mcp get vantrel";
  json::Writer w;
  w.BeginObject()
      .Bool("registered", *registered)
      .String("add", add)
      .String("remove", remove)
      .EndObject();
  return Answer(w);
}

base::Result<sessrpc::Value> Conn::McpSet(const Params& p) {
  if (p.empty()) return base::Fail(base::Errorf("sess.mcpset: register or not is missing"));
  bool on = false;
  {
    base::Result<json::OrderedJson> v = json::ParseOrdered(p[0]);
    base::Error err = v ? base::Error() : v.error();
    if (!err && !v->is_boolean()) {
      err = v->is_null()
                ? base::Error()
                : base::MakeError<json::UnmarshalTypeError>(json::KindName(*v), "bool", "");
    }
    if (err)
      return base::Fail(base::Errorf("sess.mcpset: the argument is not true/false: %w", err));
    on = v->is_boolean() && v->get<bool>();
  }
  base::Result<Places> at = Find();
  if (!at) return base::Fail(at.error());
  if (!FindClaude()) {
    return base::Fail(
        base::Errorf("claude was not found on this device (not on PATH, not in ~/.local/bin)"));
  }
  const std::string claude = *FindClaude();
  std::vector<std::string> argv = {claude};
  if (on) {
    argv.insert(argv.end(), {"mcp", "add", "--scope", "user", "vantrel", "--", at->vantrel, "mcp",
                             "--channel"});
  } else {
    argv.insert(argv.end(), {"mcp", "remove", "vantrel", "-s", "user"});
  }
  const base::proc::Outcome out =
      RunBounded(ctx_, std::move(argv), at->home, kMcpSetTimeout, h_->Clock(), /*combine=*/true);
  if (!out.started) return base::Fail(base::Errorf("could not run %s: %w", claude, out.err));
  int64_t code = 0;
  if (out.timed_out) {
    code = out.status.code;
  } else if (const auto* exit = base::As<base::proc::ExitError>(out.err)) {
    code = exit->Status().code;
  } else if (out.err && !out.held) {
    return base::Fail(base::Errorf("could not run %s: %w", claude, out.err));
  }
  base::Result<bool> registered = McpRegistered(base::filepath::Join({at->home, ".claude.json"}));
  if (!registered) return base::Fail(registered.error());
  json::Writer w;
  w.BeginObject()
      .Bool("registered", *registered)
      .Int("exit", code)
      .String("output", base::text::TrimSpace(out.stdout_data))
      .EndObject();
  return Answer(w);
}

}  // namespace vantrel::sesshost
