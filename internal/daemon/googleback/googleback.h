// The part of a Google sign-in that happens on this machine: asking the control server whether it
// offers one, a one-time web server on the loopback address with a short local address for the
// browser, the hand-off to the server with a PKCE challenge (S256), a random state and the
// loopback redirect, and the browser's return, whose code the caller's finishing function turns
// into a sign-in. This machine never talks to Google itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/sync.h"
#include "base/task.h"

namespace vantrel::googleback {

VANTREL_SENTINEL(ErrDenied, "google login cancelled");
VANTREL_SENTINEL(ErrSignupClosed, "no account with that Google address, and signup is not open");
VANTREL_SENTINEL(ErrUnverified, "google has not verified that address");
VANTREL_SENTINEL(ErrServer, "the server could not finish the google login");
VANTREL_SENTINEL(ErrTimeout, "google login was not finished in time");
VANTREL_SENTINEL(ErrNotOffered, "this server does not offer google login");

// The longest a flow stays open.
inline constexpr base::Duration Wait = std::chrono::minutes(10);

// Completes the sign-in with the server's code and the PKCE verifier; no error means signed in.
// Called at most once per flow, with the flow's context, the return's code (possibly empty) and
// the verifier and redirect address exactly as they were sent.
using Finish = std::function<base::Error(const base::Context& ctx, const std::string& code,
                                         const std::string& verifier, const std::string& redirect)>;
// The sentence of the result page for a result, in Korean when wanted. Plain text: it is
// HTML-escaped when shown.
using Page = std::function<std::string(const base::Error& result, bool korean)>;

// The built-in sentences, English or Korean.
std::string DefaultPage(const base::Error& result, bool korean);

// Whether the server at `server` offers Google sign-in: ErrNotOffered on 404, no error on any
// other answer (a redirect is not followed). `http` may be null: a client with a 10 s limit.
base::Error Offered(const base::Context& ctx, const std::shared_ptr<base::http::Client>& http,
                    std::string_view server);

// One running sign-in. The caller reads URL and Done; everything else runs on the flow's tasks.
class Flow {
 public:
  Flow(std::string url, std::shared_ptr<base::Chan<base::Error>> done, base::TaskHandle watcher)
      : URL(std::move(url)), done_(std::move(done)), watcher_(std::move(watcher)) {}

  // The local address to open in a browser: http://127.0.0.1:<port>/go/<16 characters>.
  std::string URL;
  // Receives the flow's one result: no error when Finish succeeded, else the reason.
  const std::shared_ptr<base::Chan<base::Error>>& Done() const { return done_; }
  // Waits until the flow has ended and its server has shut down, so that nothing of it is left
  // running (at most 2 s after the result of a good return).
  void Wait() const { watcher_.Join(); }

 private:
  std::shared_ptr<base::Chan<base::Error>> done_;
  base::TaskHandle watcher_;
};

// Opens the loopback listener and starts the flow; returns once the listener is open. The flow
// ends with the first good return, after Wait, or when ctx ends.
base::Result<std::shared_ptr<Flow>> Start(const base::Context& ctx, std::string_view server,
                                          Finish finish, Page page = nullptr,
                                          base::Clock& clock = base::RealClock());

// Writes the result page: one paragraph holding the sentence, HTML-escaped.
void show(base::http::ResponseWriter& w, int status, std::string_view sentence);
// 32 bytes of the secure random source as base64url without padding (43 characters).
base::Result<std::string> random();
// The error for a word the server put in the return's "error" value (ErrServer if unknown).
base::Error errorOfWord(std::string_view word);

}  // namespace vantrel::googleback
