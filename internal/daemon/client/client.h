// The control server's REST client: every request is one JSON exchange under /v1/ with the
// bearer token, a time limit per try, the stale-connection retry and the mapping of refusals to
// ErrUnauthorized and StatusError. It also keeps the TURN credential cached for the tunnel
// dialler, and carries the device certificate and key that the signaling socket proves with.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/time.h"
#include "internal/daemon/identity/identity.h"
#include "internal/protocol/protocol.h"

namespace vantrel::client {

class Signal;

// The answer to any request had status 401.
VANTREL_SENTINEL(ErrUnauthorized, "unauthorized");

// The most of an error answer's body that is read and kept.
inline constexpr size_t kMaxErrorBody = 4096;
// The most of a successful answer's body that is read; a longer one fails to decode, so that a
// broken or hostile server cannot make the daemon buffer without end.
inline constexpr uint64_t kMaxAnswerBody = 16 << 20;
// Total limit of one exchange on the client's own HTTP client.
inline constexpr base::Duration kExchangeLimit = std::chrono::seconds(30);
// The first try of a request whose caller has more than kRetryFloor left.
inline constexpr base::Duration kFirstTryLimit = std::chrono::seconds(10);
inline constexpr base::Duration kRetryFloor = std::chrono::seconds(20);
// How long a 503 from the TURN credential route counts as "no relay".
inline constexpr base::Duration kTURNUnavailableFor = std::chrono::minutes(5);

// A refusal other than 401: the method and path as sent (query included), the status and at
// most kMaxErrorBody bytes of the answer's body, trimmed.
class StatusError final : public base::ErrorNode {
 public:
  StatusError(std::string method, std::string path, int status, std::string body)
      : Method(std::move(method)), Path(std::move(path)), Status(status), Body(std::move(body)) {}
  // "%s %s: server said %d: %s".
  std::string Text() const override;
  std::string TypeName() const override { return "*client.StatusError"; }
  // The text to show a person: the body's "error" member when it is a JSON object holding a
  // non-empty one, else the body, else Text().
  std::string Message() const;
  // Status 400 to 499.
  bool ClientFault() const { return Status >= 400 && Status <= 499; }

  std::string Method;
  std::string Path;
  int Status;
  std::string Body;
};

// Whether err is or wraps a StatusError with status 409 (a name another device uses).
bool IsNameTaken(const base::Error& err);

// One device of the account as the server lists it.
struct Device {
  std::string device_id{};
  std::string device_type{};
  std::string name{};  // with "." and the tag appended when the server sent a tag
  std::string tag{};
  std::string fingerprint{};
  bool online = false;
  std::string version{};
  std::vector<std::string> capabilities{};
  std::optional<base::Time> last_seen{};
  // Absent and present-but-empty differ: an absent list puts no restriction on admission.
  std::optional<std::vector<std::string>> admits{};

  bool HasCapability(std::string_view capability) const;
  friend bool operator==(const Device&, const Device&) = default;
};
base::Result<std::string> EncodeDevice(const Device& d);

// Decoders of the server's answers, exposed for the fuzz target. Members in any order, names
// matched without regard to case, unknown members ignored.
base::Result<std::vector<Device>> DecodeDeviceList(std::string_view text);

// --- Organisation and seat records ---------------------------------------------------------------

struct Seat {
  std::string account_id{}, member_id{}, role{}, kind{}, name{}, tag{};
  friend bool operator==(const Seat&, const Seat&) = default;
};
struct PendingJoin {
  std::string account_id{}, name{};
  std::optional<base::Time> requested_at{};
  friend bool operator==(const PendingJoin&, const PendingJoin&) = default;
};
struct Seats {
  std::vector<Seat> seats{};
  std::string current{};  // the account id of the seat in use
  std::vector<PendingJoin> pending{};
  std::string tag{};  // the person's own tag
  friend bool operator==(const Seats&, const Seats&) = default;
};
struct Switched {
  std::string token{};  // a bearer secret: never log it
  std::string account_id{};
  std::vector<Seat> seats{};
};
struct JoinTarget {
  std::string account_id{}, name{};
  friend bool operator==(const JoinTarget&, const JoinTarget&) = default;
};
struct JoinRequest {
  std::string request_id{}, email{}, role{};
  std::optional<base::Time> requested_at{};
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};
struct JoinLink {
  std::string link_id{};
  std::string code{};  // left out when empty
  std::string link{};  // left out when empty
  std::string role{};
  std::optional<base::Time> created_at{};  // left out when absent
  std::optional<base::Time> expires_at{};
  friend bool operator==(const JoinLink&, const JoinLink&) = default;
};
struct ConsoleToken {
  std::string url{};
  std::string token{};  // a bearer secret: never log it
  std::string account_id{};
  std::string email{};
  std::string seats{};  // any JSON value, carried byte for byte; left out when empty
};

// The records as the daemon passes them on to its own clients, keys in the order above.
base::Result<std::string> EncodeSeats(const Seats& s);
base::Result<std::string> EncodeJoinTarget(const JoinTarget& t);
base::Result<std::string> EncodeJoinRequests(const std::vector<JoinRequest>& list);
base::Result<std::string> EncodeJoinLink(const JoinLink& l);
base::Result<std::string> EncodeConsoleToken(const ConsoleToken& t);

base::Result<Seats> DecodeSeats(std::string_view text);
base::Result<JoinLink> DecodeJoinLink(std::string_view text);
base::Result<ConsoleToken> DecodeConsoleToken(std::string_view text);
base::Result<JoinTarget> DecodeJoinTarget(std::string_view text);
// Lists as EncodeJoinRequests and the daemon's list of join links write them (a JSON array).
base::Result<std::vector<JoinRequest>> DecodeJoinRequests(std::string_view text);
base::Result<std::vector<JoinLink>> DecodeJoinLinks(std::string_view text);

// The join code in whatever a person pasted: a bare code or a whole join link.
std::string JoinCodeOf(std::string_view pasted);

// --- The client ------------------------------------------------------------------------------------

// Test hooks and transport settings; the daemon uses the defaults.
struct Options {
  // Trusted roots in place of the system's (a private deployment, or a test CA).
  std::string ca_file{};
  // Measures the first try's 10 seconds (tests use a virtual clock).
  base::Clock* clock = &base::RealClock();
  // The most of a successful answer's body that is read.
  uint64_t max_answer_body = kMaxAnswerBody;
};

class Client {
 public:
  // base_url loses every trailing "/". Set the public members before sharing the client.
  explicit Client(std::string base_url, Options options = {});

  // Set once, before the client is shared.
  std::function<std::string()> token;                 // the session token; absent or "" for none
  std::function<void(std::string_view path)> on_stale_retry;
  std::function<std::string()> self;                  // this device's id, "" until registered
  std::string device_cert;                            // DER, for the signaling hello
  std::shared_ptr<const identity::PrivateKey> device_key;

  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<base::http::Client>& http() const { return http_; }

  // Replaces the transport by a fresh one; exchanges running on the old one run to their end.
  void DropPooledConnections();
  // The token the next request would carry.
  std::string TokenNow() const;
  base::Clock& clock() const { return clock_; }

  // Opens the signaling socket for device_id and greets it (signal.cc); ctx bounds the dial and
  // the wait for the server's answer. ErrUnauthorized when the server refuses the token.
  base::Result<std::shared_ptr<Signal>> Connect(const base::Context& ctx,
                                                std::string_view device_id);
  // The greeting: signed with the device key over the token when the client holds a key and a
  // certificate.
  base::Result<protocol::Envelope> hello(std::string_view device_id, std::string_view token) const;

  // One JSON request: body (already encoded) when given, answer decoded by `decode` when given.
  // A null HTTP client means the client's own.
  using Decoder = std::function<base::Error(std::string_view body)>;
  base::Error doWith(const base::Context& ctx, const std::shared_ptr<base::http::Client>& http,
                     std::string_view method, std::string_view path,
                     const std::optional<std::string>& body, const Decoder& decode);
  base::Error Do(const base::Context& ctx, std::string_view method, std::string_view path,
                 const std::optional<std::string>& body, const Decoder& decode) {
    return doWith(ctx, nullptr, method, path, body, decode);
  }

  // --- Requests ---
  base::Result<std::string> Login(const base::Context& ctx, std::string_view email,
                                  std::string_view password, std::string_view device_label);
  struct GoogleLogin {
    std::string token, email;
  };
  base::Result<GoogleLogin> LoginGoogle(const base::Context& ctx, std::string_view code,
                                        std::string_view verifier, std::string_view redirect,
                                        std::string_view device_label);
  base::Result<std::string> RegisterDevice(const base::Context& ctx, std::string_view device_type,
                                           std::string_view name, std::string_view fingerprint,
                                           const std::vector<std::string>& capabilities,
                                           std::string_view version);
  base::Error SetCapabilities(const base::Context& ctx, std::string_view device_id,
                              const std::vector<std::string>& capabilities);
  base::Error SetVersion(const base::Context& ctx, std::string_view device_id,
                         std::string_view version);
  base::Error RenameDevice(const base::Context& ctx, std::string_view device_id,
                           std::string_view name);
  base::Result<std::vector<Device>> ListDevices(const base::Context& ctx);
  base::Error DeleteDevice(const base::Context& ctx, std::string_view device_id);
  // The caller's address as the server saw it, through `http` (null: the client's own).
  base::Result<std::string> Whoami(const base::Context& ctx,
                                   const std::shared_ptr<base::http::Client>& http = nullptr);
  base::Result<std::string> AccountEmail(const base::Context& ctx);

  struct TURN {
    protocol::TURNCredential credential;
    bool available = false;
  };
  // The cached credential, fetched when stale (see the cache rules in client.cc). A 503 means
  // "no relay" for 5 minutes, without an error.
  base::Result<TURN> TURNCredential(const base::Context& ctx, std::string_view device_id);
  void InvalidateTURN();

  // --- Organisations and seats ---
  // Seats, PeekJoin, Join and WebToken hand back what was decoded beside an error, as the caller
  // may show it; the error is to be looked at first.
  base::Error Seats(const base::Context& ctx, client::Seats* out);
  base::Result<Switched> SwitchSeat(const base::Context& ctx, std::string_view account_id,
                                    std::string_view device_id, std::string_view device_label);
  base::Error PeekJoin(const base::Context& ctx, std::string_view code, JoinTarget* out);
  base::Error Join(const base::Context& ctx, std::string_view code, JoinTarget* out);
  base::Result<std::vector<JoinRequest>> JoinRequests(const base::Context& ctx);
  base::Error AnswerJoin(const base::Context& ctx, std::string_view request_id, bool approve);
  base::Result<JoinLink> CreateJoinLink(const base::Context& ctx, std::string_view name,
                                        std::string_view role);
  base::Result<std::vector<JoinLink>> JoinLinks(const base::Context& ctx);
  base::Error RevokeJoinLink(const base::Context& ctx, std::string_view link_id);
  base::Error SetMyTag(const base::Context& ctx, std::string_view tag);
  base::Error ChangePassword(const base::Context& ctx, std::string_view current,
                             std::string_view password, bool end_sessions);
  base::Error UpdateOrg(const base::Context& ctx, std::string_view name, std::string_view tag);
  base::Error WebToken(const base::Context& ctx, ConsoleToken* out);

 private:
  struct Sent;
  base::Result<Sent> send(const base::Context& ctx, base::http::Client& http,
                          std::string_view method, std::string_view path,
                          const std::optional<std::string>& body);
  // PeekJoin and Join: the code to path, the organisation it leads to into *out.
  base::Error PostJoinCode(const base::Context& ctx, std::string_view path, std::string_view code,
                           JoinTarget* out);
  base::Result<base::http::Request> build(const base::Context& ctx, std::string_view method,
                                          std::string_view path,
                                          const std::optional<std::string>& body) const;

  const std::string base_url_;
  base::Clock& clock_;
  std::shared_ptr<base::http::Client> http_;

  struct TurnCache {
    protocol::TURNCredential cred;
    bool available = false;
    base::Time renew_at{};
    bool fetched = false;
  };
  std::mutex turn_mu_;  // held across the fetch; no other lock is taken under it
  TurnCache turn_;      // guarded by turn_mu_
};

}  // namespace vantrel::client
