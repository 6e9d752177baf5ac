// The session link: requests, answers and pushes between two processes on one machine, one JSON
// object per line over a stream connection (a door server's local socket, or a door stream the
// daemon spliced to one for another device). The session server and the remote desktop host
// serve it; the tray, the app window and the assistants' tools call it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"

namespace vantrel::sessrpc {

// Capacity of a client's push queue.
inline constexpr size_t kPushBuf = 64;
// Slots of the push queue kept free of screen frames, so that other pushes still get through
// while a slow window falls behind on frames.
inline constexpr size_t kEventRoom = 8;
// Bytes of a connection's received stream a server keeps to describe where it went wrong.
inline constexpr size_t kTailKeep = 4096;
// Time limit of Dial.
inline constexpr base::Duration kDialTimeout = std::chrono::milliseconds(500);
// File name of the session server's socket.
inline constexpr std::string_view kSockName = "sess.sock";
// The push that carries a session's screen frame: the only one dropped early.
inline constexpr std::string_view kLossyPush = "sess";
// The guest socket's path is the main socket's with this appended.
inline constexpr std::string_view kGuestSuffix = ".guest";

// A message longer than this ends the link, so that a peer cannot grow the reader's buffer
// without end.
inline constexpr size_t kMaxMessage = size_t{16} << 20;
VANTREL_SENTINEL(kErrMessageTooLong, "a message on the session link is longer than 16 MiB");

// What one server holds for its clients, its guests included: connections, and the bytes of
// unfinished messages buffered beyond what each connection holds at rest. The guest socket's
// connections (door streams of other devices) have a share of their own below the whole, so
// that they can never take what the owner's own programs need. A connection past any of these
// ends as a bad message does, for the reasons below.
inline constexpr size_t kMaxConns = 128;
inline constexpr size_t kMaxBuffered = size_t{64} << 20;
inline constexpr size_t kMaxGuestConns = 32;
inline constexpr size_t kMaxGuestBuffered = size_t{16} << 20;
VANTREL_SENTINEL(kErrLinkFull,
                 "the session link's connections hold as many unfinished messages as it takes");
VANTREL_SENTINEL(kErrTooManyLinks,
                 "this server holds as many session link connections as it takes");
VANTREL_SENTINEL(kErrTooManyGuests,
                 "this server holds as many watch-only connections as it takes");
struct ServerLimits {
  size_t max_conns = kMaxConns;
  size_t max_buffered = kMaxBuffered;
  // Of the above, what the guest socket's connections may hold together.
  size_t max_guest_conns = kMaxGuestConns;
  size_t max_guest_buffered = kMaxGuestBuffered;
  // The longest message one connection may send; a longer one ends the connection.
  size_t max_message = kMaxMessage;
};

// How the server's log lines name it: "session server", or "remote desktop" for that host.
void SetWho(std::string who);
std::string Who();
// Where the package's lines go; nowhere until set.
void SetLogger(std::shared_ptr<const base::Logger> logger);

// One received push.
struct Push {
  std::string name;
  std::string payload;  // raw JSON, as the server sent it
};

// An error that is the far side's answer rather than a failure on this side. Callers tell the
// two apart with IsFarRefusal; the file link's far error derives from it as well.
class FarRefusalError : public base::ErrorNode {
 public:
  // The marker itself; it does nothing.
  virtual void FarRefusal() const {}
};
bool IsFarRefusal(const base::Error& err);

// The far side's error text of an answer.
class FarError final : public FarRefusalError {
 public:
  explicit FarError(std::string msg) : msg_(std::move(msg)) {}
  std::string Text() const override { return msg_; }
  std::string TypeName() const override { return "*sessrpc.FarError"; }
  const std::string& Msg() const { return msg_; }

 private:
  std::string msg_;
};

// The answer to "link.hello".
struct Hello {
  int64_t pid = 0;
  std::string version;
};

// Why a link or a served connection ended, from the error that ended its reader (none, this
// side's close, the end of the stream, or that error's own text).
std::string WhyEnded(const base::Error& err);

// The session server's socket path in the per-user folder (the override when given).
base::Result<std::string> SocketPath(std::string_view override_dir);

namespace internal {
struct Link;
// An answer as it reaches a waiter: the raw result and the far side's error text.
using Answer = std::pair<std::string, std::string>;
using Slot = base::Chan<Answer>;
}  // namespace internal

// One end of a link, usable from any number of threads. Dropping it closes the connection and
// waits for its reader to end.
class Client {
 public:
  Client(std::shared_ptr<internal::Link> link, base::TaskHandle reader)
      : link_(std::move(link)), reader_(std::move(reader)) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Waits for the answer of a request Start sent; meant to be called once. Gives the raw JSON of
  // the answer's result (empty when the answer had none), or a FarError.
  using Wait = std::function<base::Result<std::string>()>;

  // Sends one request and returns at once. Each parameter is one raw JSON value.
  base::Result<Wait> Start(std::string_view method, const std::vector<std::string>& params = {});
  // Start, then the wait. There is no time limit: a caller that needs one closes the client.
  base::Result<std::string> Call(std::string_view method,
                                 const std::vector<std::string>& params = {});
  // Sends one request whose answer, when it comes, is dropped.
  base::Error Post(std::string_view method, const std::vector<std::string>& params = {});
  // Asks "link.hello".
  base::Result<sessrpc::Hello> Hello();
  // The pushes, in order, less those dropped for a slow consumer; closed when the link ends.
  std::shared_ptr<base::Chan<Push>> Pushes() const;
  // Why the link ended; empty while it lives.
  std::string Why() const;
  // Closes the connection; the link then ends with "this side closed the socket".
  base::Error Close();

 private:
  // Sends one request; its answer goes to slot when one is given.
  base::Result<int64_t> Send(std::string_view method, const std::vector<std::string>& params,
                             std::shared_ptr<internal::Slot> slot);
  std::shared_ptr<internal::Link> link_;
  base::TaskHandle reader_;
};

// A client over an already open connection; its reader starts at once.
std::unique_ptr<Client> NewClient(std::shared_ptr<base::net::Conn> conn);
// Connects to the socket at path within kDialTimeout.
base::Result<std::unique_ptr<Client>> Dial(const std::string& path);

// --- Server ---------------------------------------------------------------------------------------

// A value a handler gives back: a document, or text already encoded (checked and compacted when
// written). The default, a null document, is what a method that returns nothing gives.
struct RawJSON {
  std::string text;
};
using Value = std::variant<base::json::OrderedJson, RawJSON>;
// The value as one line's worth of JSON.
base::Result<std::string> Marshal(const Value& v);

// What a program does with the requests of one connection.
class Handler {
 public:
  virtual ~Handler() = default;
  // One request; its error's text becomes the answer's error. Each parameter is one raw value.
  virtual base::Result<Value> Call(std::string_view method,
                                   const std::vector<std::string>& params) = 0;
  // The connection ended, for the reason given; called once.
  virtual void Close(std::string_view reason) = 0;
  // The answer to the last request was handed to the socket (or could not be); called before the
  // next request is read. What must follow an answer, such as stopping the server, goes here.
  virtual void Answered() {}
  // The server is closing the connection, perhaps while a request runs: a request that waits on
  // anything should end soon, since its answer has nowhere to go. Called at most once, from the
  // closing thread, at any time (also just after Close, when the two cross).
  virtual void Interrupt() {}
};

// Sends a push on the connection; callable from any thread, at any time, also after the
// connection ended (it then does nothing). A payload that cannot be written is dropped.
using PushFunc = std::function<void(std::string_view name, const Value& payload)>;
// Makes a connection's handler, given its push function.
using NewHandler = std::function<std::shared_ptr<Handler>(PushFunc push)>;

// Who is at the other end of a served connection: the kernel's word for a local socket (none
// where it gives none), and whether it came in on the guest socket.
struct Peer {
  std::optional<base::net::PeerCred> cred;
  bool guest = false;
};
// Makes a connection's handler knowing its peer, or refuses the peer: a refused connection is
// closed before anything is read from it, and the refusal is logged.
using AdmitHandler =
    std::function<base::Result<std::shared_ptr<Handler>>(PushFunc push, const Peer& peer)>;

namespace internal {
struct ServedConn;
}
class Budget;

// Serves the link on a socket, and optionally guests on its twin.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Claims the socket at path (kErrAlreadyServing of doorsock when another server answers
  // there) and starts accepting. nh may be empty: the server then answers "link.hello" only.
  static base::Result<std::shared_ptr<Server>> Serve(const std::string& path, NewHandler nh,
                                                     ServerLimits limits = {});
  // Serve, with each connection's peer judged before it is served.
  static base::Result<std::shared_ptr<Server>> ServeAdmitting(const std::string& path,
                                                              AdmitHandler ah,
                                                              ServerLimits limits = {});

  // Claims the guest socket (the path with ".guest") and accepts there with nh.
  base::Error ServeGuests(NewHandler nh);
  // The main socket's path.
  std::string Addr() const;
  // Stops accepting, interrupts every connection's handler, ends every connection (each
  // handler's Close comes once its running request returns) and gives the main listener's close
  // error. Later calls do nothing.
  base::Error Close();
  // After Close: waits until the accept loops and every connection's task have ended. Not to be
  // called from a handler.
  void Wait();
  // Wait for at most `limit` of real time; true when everything has ended.
  bool WaitFor(base::Duration limit);

 private:
  Server(std::shared_ptr<base::net::Listener> ln, AdmitHandler ah, ServerLimits limits);
  void StartAccepting(std::shared_ptr<base::net::Listener> ln, AdmitHandler ah, bool guests);
  void AcceptLoop(const std::shared_ptr<base::net::Listener>& ln, const AdmitHandler& ah,
                  bool guests);
  void ServeConn(const std::shared_ptr<base::net::Conn>& conn, const AdmitHandler& ah,
                 bool guest);
  // Ends a connection past the limits at once, through its handler, as a bad message would.
  static void Refuse(const std::shared_ptr<base::net::Conn>& conn, const AdmitHandler& ah,
                     bool guest, const base::Error& why);
  bool IsClosed() const;

  std::shared_ptr<base::net::Listener> ln_;
  AdmitHandler ah_;
  std::string addr_;
  const ServerLimits limits_;
  const std::shared_ptr<Budget> budget_;        // of every connection's framer
  const std::shared_ptr<Budget> guest_budget_;  // the guests' share of budget_
  base::Signal closing_;                  // raised by Close; wakes an accept loop backing off

  mutable std::mutex mu_;
  std::shared_ptr<base::net::Listener> gln_;  // guarded by mu_
  // Each served connection and its handler, once the handler is made (null until then, and for
  // a server without handlers).
  std::unordered_map<std::shared_ptr<base::net::Conn>, std::shared_ptr<Handler>>
      conns_;               // guarded by mu_
  size_t guest_conns_ = 0;  // of conns_, the guest socket's; guarded by mu_
  bool closed_ = false;     // guarded by mu_
  // The accept loops and the connections' tasks still running, counted apart from the server:
  // a task lets go of the server and of all it holds before it counts itself done, so that once
  // Wait has returned the last holder of the server is its caller and nothing of it (the admit
  // function and what that keeps) is dropped on a task, as while a program returns from main.
  struct Tasks {
    std::mutex mu;
    std::condition_variable cv;
    int64_t running = 0;  // guarded by mu
    void Add();
    void Done();
  };
  const std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

inline base::Result<std::shared_ptr<Server>> Serve(const std::string& path, NewHandler nh,
                                                   ServerLimits limits = {}) {
  return Server::Serve(path, std::move(nh), limits);
}

}  // namespace vantrel::sessrpc
