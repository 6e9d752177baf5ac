// gui.sock: where the tray and a second start of the program reach the running app window. The
// frames are the ones internal/appwindow writes (its header describes them): a tag and a length,
// each 4 bytes big-endian, and the body; view requests are answered with 4 bytes, 1 or 0, posted
// requests (appwindow::MsgShow, MsgDismiss) are not answered. One connection carries one
// request.
//
// The socket lives in the per-user folder, which must be the user's own and closed to everyone
// else, and only connections from the user this process runs as are served (SO_PEERCRED): a
// device name or a query never comes from another user's program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "base/time.h"

namespace vantrel::gui {

// The largest body taken: device names and organisation requests are far shorter.
inline constexpr uint32_t kMaxBody = 64 * 1024;
// How long a connection may take to send its frame.
inline constexpr base::Duration kFrameWait = std::chrono::seconds(2);

struct SockRequest {
  uint32_t tag = 0;
  std::string body;  // as sent: UTF-16LE
  // Whether the sender waits for an answer (every tag but the posted ones).
  bool answered() const;
};

// The text of a body: UTF-16LE code units up to the first NUL, as UTF-8 (lone surrogates become
// U+FFFD). Nothing for a body shorter than 2 bytes.
std::optional<std::string> DecodeBody(std::string_view body);

class SockServer {
 public:
  // Runs on the server's task, one request at a time; answers whether the request was taken.
  using Handler = std::function<bool(const SockRequest&)>;

  // Claims the socket at path and serves it on a task of its own. owner is the user whose
  // connections are served.
  static base::Result<std::shared_ptr<SockServer>> Serve(const std::string& path, Handler handler,
                                                         uid_t owner);
  // Stops serving and removes the socket; waits for the task. A second call does nothing.
  void Close();
  ~SockServer();

  const std::string& path() const { return path_; }

 private:
  SockServer() = default;
  void serve();
  void serveOne(base::net::Conn& conn);

  std::string path_;
  Handler handler_;
  uid_t owner_ = 0;
  std::shared_ptr<base::net::Listener> listener_;
  base::TaskHandle task_;
  std::once_flag closed_;
};

}  // namespace vantrel::gui
