// The tool table and the tools that answer from this machine's own state: whoami, devices, url.
#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/net/conn.h"
#include "base/text.h"
#include "internal/vanmcp/remote.h"
#include "internal/vanmcp/server.h"

namespace vantrel::vanmcp {

namespace json = base::json;

namespace {

using Json = json::Json;

Json prop(std::string_view type, std::string_view desc = "") {
  Json p{{"type", std::string(type)}};
  if (!desc.empty()) p["description"] = std::string(desc);
  return p;
}

Json schema(std::vector<std::pair<std::string, Json>> props, std::vector<std::string> required) {
  Json p = Json::object();
  for (auto& [name, value] : props) p[name] = std::move(value);
  return Json{{"type", "object"}, {"properties", std::move(p)}, {"required", required}};
}

Json withEnum(Json p, std::vector<std::string> values) {
  p["enum"] = std::move(values);
  return p;
}

using Body =
    std::function<base::Result<std::string>(const base::Context&, Server&, std::string_view)>;

// A tool that acts on another device.
tool remote(std::string name, std::string desc, Json schema_, Body run) {
  return tool{std::move(name), std::move(desc), std::move(schema_), std::move(run), nullptr};
}

std::vector<tool> buildTools() {
  const Json noArgs{{"type", "object"}, {"properties", Json::object()}};
  const Json device = prop("string", "device name from vantrel_devices");
  std::vector<tool> t;
  t.push_back({"vantrel_whoami",
               "This machine on the vantrel account: its device name, the address other devices "
               "reach it by, and the HTTP proxy programs can use when names do not resolve.",
               noArgs, runWhoami, nullptr});
  t.push_back({"vantrel_devices",
               "Every device on this vantrel account: its name, the address to reach it by "
               "(<device>.vantrel.internal), whether it is online, the path a tunnel to it takes "
               "now (lan, p2p, relay, or none yet), what it offers (sessions, files, remote "
               "desktop, exit) and its version.",
               noArgs, runDevices, nullptr});
  t.push_back({"vantrel_url",
               "Turn a server on this machine's localhost:<port> into the URL the account's other "
               "devices open it by, and check that something is answering there.",
               schema({{"port", prop("integer", "the port the server listens on here (1-65535)")},
                       {"path", prop("string", "path to append, e.g. /index.html (default /)")},
                       {"scheme", prop("string", "http or https (default http)")}},
                      {"port"}),
               runURL, nullptr});
  t.push_back(remote(
      "vantrel_exec",
      "Run one command on another device of this account and return its stdout, stderr and exit "
      "code (no terminal: nothing can be typed into it). It runs as the person logged in there, "
      "through PowerShell on Windows or $SHELL elsewhere, starting in their home folder unless "
      "cwd is given. Default time limit 60 s, at most 600 s; the whole process tree is killed "
      "when it runs out. Output past 1 MiB per stream is cut. For longer jobs use detach=true: it "
      "starts the command with no window, apart from the session server, and returns its pid at "
      "once; output goes to the stdout file (stderr too unless given its own), and the exit code "
      "is written to <stdout>.exit when it ends. keep_awake holds off idle sleep while it runs "
      "(Windows; lid close and low battery still sleep). notify sends a letter to this session's "
      "mailbox when it ends. If the session server there restarts (an upgrade), its watching, "
      "keep_awake and letter are lost; on Linux the job itself ends with it, on Windows the job "
      "runs on. On Windows a command can be about 24,000 ASCII or 8,000 Korean characters; for "
      "longer, send a script file and run that. Files that already exist are refused, never "
      "overwritten.",
      schema({{"device", device},
              {"command", prop("string", "the command line, in that device's shell syntax")},
              {"cwd", prop("string", "working directory there (default: the person's home)")},
              {"timeout_sec",
               prop("integer", "time limit in seconds, 1-600 (default 60); not with detach")},
              {"detach",
               prop("boolean", "start it and return its pid without waiting (needs stdout)")},
              {"stdout", prop("string",
                              "detach: file there for the output, relative to cwd or absolute; "
                              "must not exist")},
              {"stderr",
               prop("string", "detach: file there for errors (default: into the stdout file)")},
              {"keep_awake",
               prop("boolean", "detach: hold off idle sleep there until it ends (Windows)")},
              {"notify",
               prop("boolean", "detach: send a letter to this session's mailbox when it ends")}},
             {"device", "command"}),
      runExec));
  t.push_back(remote(
      "vantrel_watch",
      "Get a letter in this session's mailbox when a process on another device of this account "
      "ends (pid) or a file there appears (path), for example the <stdout>.exit file of a "
      "detached vantrel_exec. It returns at once; the session server there does the watching, so "
      "the watch is lost if that server restarts. keep_awake holds off idle sleep there meanwhile "
      "(Windows). A pid can be reused by another process after it ends, so a file is the surer "
      "thing to watch. A path counts as soon as it exists, even empty: watch a file that is "
      "created only when the work is done (the .exit file, or a done marker), not an output file "
      "a program creates at its start.",
      schema({{"device", device},
              {"pid", prop("integer", "a process running there")},
              {"path", prop("string", "absolute path there of a file that is not there yet")},
              {"keep_awake", prop("boolean", "hold off idle sleep there until then (Windows)")}},
             {"device"}),
      runWatch));
  t.push_back(remote(
      "vantrel_open",
      "Open a terminal tab on another device of this account, through its vantrel session "
      "server. kind=claude (default) starts Claude Code there with the vantrel mailbox switched "
      "on; kind=shell opens the person's shell. The tab shows in the vantrel app on that device, "
      "so the person there can watch and type into it. A new Claude first shows a warning screen "
      "that the person there has to answer; after that, write to it with vantrel_message. "
      "Nothing else can be started this way: use vantrel_exec for commands.",
      schema({{"device", device},
              {"dir", prop("string",
                           "folder to start in, in that device's own form (default: the "
                           "person's home)")},
              {"kind", withEnum(prop("string", "claude (default) or shell"), {"claude", "shell"})}},
             {"device"}),
      runOpen));
  t.push_back(remote(
      "vantrel_ls",
      "List a folder on another device of this account: size, modified time (UTC) and name of "
      "each entry.",
      schema({{"device", device},
              {"path", prop("string", "absolute folder path there (default: the person's home)")}},
             {"device"}),
      runLs));
  t.push_back(remote(
      "vantrel_send",
      "Copy one file from this machine to another device of this account. An existing file there "
      "is refused unless overwrite is true, and the folder there must already exist.",
      schema({{"device", device},
              {"local_path", prop("string", "the file on this machine")},
              {"remote_path", prop("string",
                                   "absolute path there; ending in / or \\ means a folder and "
                                   "keeps the file's name")},
              {"overwrite", prop("boolean",
                                 "replace a file of that name there (default false: refuse). The "
                                 "old file stays if the copy breaks off")}},
             {"device", "local_path", "remote_path"}),
      runSend));
  t.push_back(remote(
      "vantrel_fetch",
      "Copy one file from another device of this account to this machine. An existing file here "
      "is refused unless overwrite is true; a folder as local_path keeps the file's name.",
      schema({{"device", device},
              {"remote_path", prop("string", "absolute path of the file there")},
              {"local_path", prop("string",
                                  "where to put it on this machine (a file path, or an existing "
                                  "folder)")},
              {"overwrite", prop("boolean",
                                 "replace a file of that name here (default false: refuse). The "
                                 "old file stays if the copy breaks off")}},
             {"device", "remote_path", "local_path"}),
      runFetch));
  t.push_back({"vantrel_message",
               "Write a letter to a Claude session on another device of this account, into the "
               "mailbox that session opened (its name is usually its folder name, e.g. "
               "my-project). It arrives in that session as a channel event naming this device, "
               "so it can reply with this same tool. Text only, up to 64 KiB; send files with "
               "vantrel_send and name the path.",
               schema({{"device", device},
                       {"to", prop("string", "the mailbox name there (lowercase letters, digits, -)")},
                       {"text", prop("string", "the letter")}},
                      {"device", "to", "text"}),
               runMessage, nullptr});
  Json crop = prop("array", "capture: [x, y, w, h] in full-size pixels");
  crop["items"] = Json{{"type", "integer"}};
  crop["minItems"] = 4;
  crop["maxItems"] = 4;
  tool screen_tool = remote(
      "vantrel_screen",
      "See the screen of another device of this account (Windows so far). op=windows lists its "
      "windows top first: handle, program, position and size in screen pixels, title, and which "
      "one has the keyboard. op=capture returns a picture of the whole screen, or of one window "
      "by handle (drawn by the window itself, so windows covering it do not show; a browser "
      "window that is covered may come out with empty parts, so raise it first). Pictures wider "
      "than max_w (default 1280) are scaled down; the text beside the picture gives the formula "
      "from picture point to screen pixel. crop [x, y, w, h] cuts a part first, in full-size "
      "pixels from the top-left of what is captured: use it to read small text. delay_ms waits "
      "that long before looking, for a screen that is still changing (after typing, a click or a "
      "page load).",
      schema({{"device", device},
              {"op", withEnum(prop("string", "capture (default) or windows"),
                              {"capture", "windows"})},
              {"window",
               prop("integer", "capture: a handle from op=windows (default: the whole screen)")},
              {"crop", crop},
              {"max_w",
               prop("integer", "capture: widest picture to send, 1-4096 (default 1280)")},
              {"format", withEnum(prop("string",
                                       "capture: png (default, sharp text) or jpeg (smaller)"),
                                  {"png", "jpeg"})},
              {"delay_ms", prop("integer",
                                "wait this many milliseconds before looking, 0-60000 (default "
                                "0)")}},
             {"device"}),
      nullptr);
  screen_tool.content = runScreen;
  t.push_back(std::move(screen_tool));
  const std::string pixel = "screen pixel (click, scroll, drag start, move)";
  t.push_back(remote(
      "vantrel_input",
      "Act on the screen of another device of this account (Windows so far): this really moves "
      "the person's mouse and types on their keyboard, so capture with vantrel_screen first and "
      "after. x, y are screen pixels (use the formula given beside a capture). op=click (button "
      "left|right|middle, double), scroll (dy notches, > 0 is up; dx), drag (x,y to x2,y2 with the "
      "left button), key (keys like ctrl+s, alt+f4, enter, win+r), type (text, typed as is "
      "whatever the input language), raise, move (x, y, w, h; omitted ones stay) or close (asks "
      "the window to close, like its X button). key and type go to the front window; give window "
      "to raise it first, and nothing is sent if it will not come up. The answer says how long "
      "the windows took to settle.",
      schema({{"device", device},
              {"op", withEnum(prop("string"), {"click", "scroll", "drag", "key", "type", "raise",
                                               "move", "close"})},
              {"x", prop("integer", pixel)},
              {"y", prop("integer", pixel)},
              {"x2", prop("integer", "drag: end")},
              {"y2", prop("integer", "drag: end")},
              {"w", prop("integer", "move: width")},
              {"h", prop("integer", "move: height")},
              {"button", withEnum(prop("string", "click: default left"),
                                  {"left", "right", "middle"})},
              {"double", prop("boolean", "click: double-click")},
              {"dy", prop("integer", "scroll: notches, > 0 is up")},
              {"dx", prop("integer", "scroll: notches, > 0 is right")},
              {"keys", prop("string", "key: e.g. ctrl+shift+n")},
              {"text", prop("string", "type: the text")},
              {"window", prop("integer",
                              "a handle from vantrel_screen op=windows: the target of raise, "
                              "move, close; for key and type, the window to bring up first")}},
             {"device", "op"}),
      runInput));
  return t;
}

}  // namespace

const std::vector<tool>& tools() {
  static const std::vector<tool> kTools = buildTools();
  return kTools;
}

std::string Host(std::string_view name) { return std::string(name) + ".vantrel.internal"; }

std::string offerWords(const std::vector<std::string>& codes) {
  std::vector<std::string> words;
  for (const std::string& c : codes) {
    if (c == "SESS") words.push_back("sessions");
    if (c == "FILES") words.push_back("files");
    if (c == "RD") words.push_back("remote-desktop");
    if (c == "EXIT") words.push_back("exit");
  }
  if (words.empty()) return "-";
  std::sort(words.begin(), words.end());
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ",";
    out += w;
  }
  return out;
}

std::string pathWord(std::string_view status) {
  if (status.empty()) return "none yet (opens on first use)";
  if (status == "vpn") return "blocked: another VPN on this machine has the way out";
  if (status == "hairpin") return "lan (same router)";
  return std::string(status);
}

std::string BoxName(std::string_view folder) {
  std::string p(folder);
  std::replace(p.begin(), p.end(), '\\', '/');
  // The drive ("C:") or share ("//host/share") in front of a Windows path.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    p.erase(0, 2);
  } else if (p.size() > 2 && p[0] == '/' && p[1] == '/' && p[2] != '/') {
    size_t host_end = p.find('/', 2);
    size_t share_end = host_end == std::string::npos ? std::string::npos : p.find('/', host_end + 1);
    p.erase(0, share_end == std::string::npos ? p.size() : share_end);
  }
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (size_t slash = p.rfind('/'); slash != std::string::npos) p.erase(0, slash + 1);
  std::string lower = base::text::ToLower(p);
  std::string name;
  for (size_t i = 0; i < lower.size();) {
    auto r = base::text::DecodeRune(std::string_view(lower).substr(i));
    i += std::max<size_t>(r.size, 1);
    if ((r.rune >= U'a' && r.rune <= U'z') || (r.rune >= U'0' && r.rune <= U'9')) {
      name.push_back(static_cast<char>(r.rune));
    } else if (name.empty() || name.back() != '-') {
      name.push_back('-');
    }
  }
  std::string trimmed(base::text::Trim(name, "-"));
  if (trimmed.size() > 32) trimmed = std::string(base::text::TrimRight(trimmed.substr(0, 32), "-"));
  return trimmed.empty() ? "claude" : trimmed;
}

std::string Server::mailboxLine() {
  const std::string name = box();
  if (!name.empty()) {
    return base::Sprintf(
        "mailbox: %s  (other Claude sessions on the account write here with vantrel_message "
        "device=<this device> to=%s)\n",
        name, name);
  }
  if (!NoBoxWhy.empty()) return "mailbox: none (" + NoBoxWhy + ")\n";
  return "mailbox: none (start this MCP server with --channel to receive messages from other "
         "Claude sessions)\n";
}

base::Result<std::string> runWhoami(const base::Context& ctx, Server& s, std::string_view) {
  auto snap = s.snapshot(ctx);
  if (!snap) return base::Fail(snap.error());
  const screen::Device* me = self(snap->model);
  if (!me) {
    return base::Fail(base::Errorf(
        "the vantrel daemon here answered, but this machine is not on an account yet (log in "
        "with: %s login)",
        "vantrel"));
  }
  std::string out = base::Sprintf("device: %s\n", me->name);
  out += base::Sprintf(
      "address: %s  (other devices on the account reach this machine by this name)\n",
      Host(me->name));
  if (!snap->proxy_address.empty()) {
    out += base::Sprintf("proxy for programs: http://%s  (use it when %s names do not resolve here)\n",
                         snap->proxy_address, "vantrel.internal");
  }
  if (!me->version.empty()) out += base::Sprintf("version: %s\n", me->version);
  out += s.mailboxLine();
  if (snap->engine_off) {
    out += "⚠ networking is switched off on this machine: no tunnel can be built until it is "
           "switched back on\n";
  }
  return out;
}

base::Result<std::string> runDevices(const base::Context& ctx, Server& s, std::string_view) {
  auto snap = s.snapshot(ctx);
  if (!snap) return base::Fail(snap.error());
  if (snap->model.devices.empty()) return std::string("no devices: this machine is not on an account yet");
  struct Row {
    int rank;
    std::string lower;
    const screen::Device* d;
  };
  std::vector<Row> rows;
  for (const screen::Device& d : snap->model.devices) {
    rows.push_back({d.self ? 0 : d.online ? 1 : 2, base::text::ToLower(d.name), &d});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.lower < b.lower;
  });
  std::string out;
  for (const Row& r : rows) {
    const screen::Device& d = *r.d;
    std::string state = "offline", path = "-";
    if (d.self) {
      state = "this machine";
    } else if (d.online) {
      state = "online";
      path = pathWord(d.status);
    }
    out += d.name + "\n";
    out += "  address: " + Host(d.name) + "\n";
    out += "  state: " + state + "\n";
    out += "  path: " + path + "\n";
    out += "  offers: " + offerWords(d.capabilities) + "\n";
    out += "  version: " + (d.version.empty() ? std::string("?") : d.version) + "\n";
  }
  return out;
}

namespace {

bool portNumber(std::string_view text, int* port) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if (text[0] == '-') return false;
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > 65535) return false;
  }
  if (v < 1) return false;
  *port = static_cast<int>(v);
  return true;
}

}  // namespace

base::Result<std::string> runURL(const base::Context& ctx, Server& s, std::string_view args) {
  std::string port_text, path, scheme;
  {
    auto doc = json::ParseRecord(args, "struct { Port json.Number; Path string; Scheme string }");
    if (!doc) return base::Fail(base::Errorf("arguments: %w", doc.error()));
    if (const json::OrderedJson* p = json::Member(*doc, "port"); p && !p->is_null()) {
      if (p->is_number_integer() || p->is_number_unsigned() || p->is_number_float()) {
        // The number as the caller wrote it.
        auto raws = json::RawMembers(args);
        if (raws) {
          for (const auto& [k, raw] : *raws) {
            if (base::text::EqualFold(k, "port")) port_text = std::string(raw);
          }
        }
      } else if (p->is_string()) {
        port_text = p->get<std::string>();
      } else {
        return base::Fail(base::Errorf(
            "arguments: %w",
            base::Error(std::make_shared<json::UnmarshalTypeError>(json::KindName(*p),
                                                                   "json.Number", "port"))));
      }
    }
    if (base::Error err = json::Get(*doc, "path", &path)) {
      return base::Fail(base::Errorf("arguments: %w", err));
    }
    if (base::Error err = json::Get(*doc, "scheme", &scheme)) {
      return base::Fail(base::Errorf("arguments: %w", err));
    }
  }
  int port = 0;
  if (!portNumber(port_text, &port)) {
    return base::Fail(base::Errorf("port must be a number from 1 to 65535, got %q", port_text));
  }
  std::string lower = base::text::ToLower(scheme);
  if (lower.empty()) lower = "http";
  if (lower != "http" && lower != "https") {
    return base::Fail(base::Errorf("scheme must be http or https, got %q", scheme));
  }
  if (path.empty() || path[0] != '/') path = "/" + path;
  auto snap = s.snapshot(ctx);
  if (!snap) return base::Fail(snap.error());
  const screen::Device* me = self(snap->model);
  if (!me) {
    return base::Fail(base::NewError(
        "this machine is not on a vantrel account yet, so it has no address other devices can "
        "use"));
  }
  std::string host = Host(me->name);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = base::Sprintf("%s://%s:%d%s\n", lower, host, port, path);
  out += base::Sprintf(
      "The account's other devices open this; it arrives at this machine's localhost:%d.\n", port);
  if (s.Listening && !s.Listening(ctx, port)) {
    out += base::Sprintf(
        "⚠ nothing answers on localhost:%d here right now. Start the server first, or check the "
        "port.\n",
        port);
  }
  return out;
}

bool DialLocal(const base::Context& ctx, int port) {
  auto [dctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
  auto conn = base::net::Dial(dctx, "tcp", base::Sprintf("localhost:%d", port));
  cancel();
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

}  // namespace vantrel::vanmcp
