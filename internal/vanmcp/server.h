// The Model Context Protocol server that an AI coding assistant starts as `vantrel mcp`: JSON-RPC
// 2.0 over the child's standard streams, one message a line, the tool table, and the mailbox
// through which letters from assistants on the account's other devices arrive as notifications.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "internal/daemon/ipc/snapshot.h"

namespace vantrel::vanmcp {

// The protocol versions this server speaks, the first the default.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
// The longest input line, its newline included; a longer one is answered with a parse error and
// skipped.
inline constexpr size_t kMaxLine = 4 << 20;
// Tool calls that run at once, and that wait for one of those to answer (in all, and the bytes
// of their requests). A call past these is answered at once with kErrBusyCode, so that a runaway
// client cannot take the machine's threads or memory.
inline constexpr int kMaxCallsRunning = 32;
inline constexpr size_t kMaxCallsWaiting = 1024;
inline constexpr size_t kMaxWaitingBytes = size_t{32} << 20;
// JSON-RPC's range of server errors.
inline constexpr int kErrBusyCode = -32000;

class Server;

// Opens one stream connection for the file link.
using filesDial =
    std::function<base::Result<std::shared_ptr<base::net::Conn>>(const base::Context&)>;

// One tool of the table: its body gives one text, or (content) a list of content items.
struct tool {
  std::string name;
  std::string desc;
  base::json::Json schema;
  std::function<base::Result<std::string>(const base::Context&, Server&, std::string_view args)>
      run;
  std::function<base::Result<std::vector<base::json::Json>>(const base::Context&, Server&,
                                                            std::string_view args)>
      content;
};

// The table, in the order tools/list gives it; built once.
const std::vector<tool>& tools();

// One incoming message: id and params kept as their raw JSON text (empty when absent).
struct request {
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::string params;
};
// Decodes one line as a request; the error is the decoder's.
base::Result<request> decodeRequest(std::string_view line);

// One answer: result (JSON text) or error, never both.
struct response {
  std::string id;  // raw JSON
  std::string result;
  bool has_error = false;
  int code = 0;
  std::string message;
};
base::Result<std::string> encodeResponse(const response& r);

// The instructions text of initialize, with the mailbox paragraph when box is not empty.
std::string instructions(std::string_view box);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Set by whoever builds the server, before Serve.
  std::function<base::Result<ipc::Snapshot>(const base::Context&)> Fetch;
  std::function<bool(const base::Context&, int port)> Listening;
  std::function<base::Result<std::shared_ptr<base::net::Conn>>(
      const base::Context&, const std::string& device, const std::string& door)>
      Door;
  std::string Version;
  std::string Box;       // guarded by bmu once Serve runs
  std::string NoBoxWhy;  // written once before Serve
  std::shared_ptr<base::net::Listener> Mailbox;  // guarded by bmu once Serve runs
  // The daemon's control socket: a mailbox connection is taken only from root or the owner of
  // this socket, that is, from the daemon, which alone knows who opened the door.
  std::string DaemonSocket;
  // The clock of the remote tools' deadlines and waits; null: the real clock.
  base::Clock* Clock = nullptr;

  // Runs until the input ends; the end of the input is no error.
  base::Error Serve(const base::Context& ctx, base::Reader& in, std::shared_ptr<base::Writer> out);

  // One line of JSON (already encoded) to the client.
  base::Error writeLine(std::string_view json);
  base::Error notify(std::string_view method, const base::json::Json& params);
  // The answer, and whether to give one.
  std::pair<response, bool> handle(const base::Context& ctx, const request& req);

  std::string box();
  void ReplaceMailbox(std::string name, std::shared_ptr<base::net::Listener> listener);
  base::Result<ipc::Snapshot> snapshot(const base::Context& ctx);
  std::string staleNote();
  std::string mailboxLine();

  // The mailbox side: the accept loop, and one receiving exchange.
  void serveMailbox(const base::Context& ctx, std::shared_ptr<base::net::Listener> listener);
  void takeLetter(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn);
  std::string deviceName(const base::Context& ctx, const std::string& id);
  // The device a remote tool names, checked to be another online device offering `capability`
  // (none when empty).
  base::Result<screen::Device> farDevice(const base::Context& ctx, const std::string& name,
                                         std::string_view capability);
  base::Clock& clock() const;
  // One call to the device's session server with the 30 s wait: the raw answer, or an error
  // already worded for the assistant.
  base::Result<std::string> sessQuick(const base::Context& ctx, std::string_view method,
                                      const std::string& request, const screen::Device& d);
  // Where a far session server sends a letter for this session: {device, box}.
  base::Result<base::json::OrderedJson> notifyHere(const base::Context& ctx);
  // Opens a door on the device for one file-link connection.
  filesDial dialer(const screen::Device& d, std::string door);

 private:
  struct Calls;
  // Runs the call now when fewer than kMaxCallsRunning run, queues it when there is room, and
  // answers it busy otherwise (false when that answer could not be written).
  bool startCall(const base::Context& ctx, const base::CancelFunc& cancel,
                 const std::shared_ptr<Calls>& calls, const std::shared_ptr<base::WaitGroup>& wg,
                 request req);
  // Answers one request (when it asks for an answer); false when the answer could not be
  // written.
  bool answer(const base::Context& ctx, const request& req);
  // One error answer with a null id; the write's error.
  base::Error answerError(int code, std::string message);
  void startAcceptLocked(std::shared_ptr<base::net::Listener> listener);
  // Whether a mailbox connection comes from the daemon.
  bool fromDaemon(const base::net::Conn& conn);

  std::mutex bmu_;  // guards Box, Mailbox, bctx_, daemon_version_ (never held across I/O)
  std::optional<base::Context> bctx_;
  std::string daemon_version_;

  std::mutex wmu_;  // every line written to the client
  std::shared_ptr<base::Writer> enc_;
};

// The first device of the model flagged self, or whose id is the model's self id.
const screen::Device* self(const screen::Model& m);

// The local tools and their helpers.
std::string Host(std::string_view name);
std::string offerWords(const std::vector<std::string>& codes);
std::string pathWord(std::string_view status);
std::string BoxName(std::string_view folder);
bool DialLocal(const base::Context& ctx, int port);
base::Result<std::string> runWhoami(const base::Context& ctx, Server& s, std::string_view args);
base::Result<std::string> runDevices(const base::Context& ctx, Server& s, std::string_view args);
base::Result<std::string> runURL(const base::Context& ctx, Server& s, std::string_view args);
base::Result<std::string> runMessage(const base::Context& ctx, Server& s, std::string_view args);

// Letters.
inline constexpr size_t maxChanText = 65536;
inline constexpr base::Duration chanIOTimeout = std::chrono::seconds(15);
inline constexpr size_t kMaxPreamble = 1024;
inline constexpr size_t kMaxLetter = 66560;
inline constexpr size_t kMaxReceipt = 4096;

// A reader of lines with a bounded buffer (4 KiB).
class LineReader {
 public:
  explicit LineReader(base::Reader& r) : r_(r) {}
  // The next line without its newline; the empty line and no error at a clean end; "the line
  // is over %d bytes" once more than limit bytes (newline included) arrive.
  base::Result<std::string> readLine(size_t limit);

 private:
  base::Reader& r_;
  std::string buf_;
  size_t pos_ = 0;
};

void writeAck(base::net::Conn& conn, bool ok, std::string_view error);
// One sending exchange on an open mailbox door stream. The caller closes the stream.
base::Error WriteLetter(base::net::Conn& conn, std::string_view from_box, std::string_view text);

// The letter and receipt records.
base::Result<std::string> encodeLetter(std::string_view from_box, std::string_view text);
struct chanMsg {
  std::string from_box;
  std::string text;
};
base::Result<chanMsg> decodeLetter(std::string_view line);
struct chanAck {
  bool ok = false;
  std::string error;
};
base::Result<chanAck> decodeAck(std::string_view line);

}  // namespace vantrel::vanmcp
