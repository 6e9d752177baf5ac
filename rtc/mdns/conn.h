// A multicast-DNS connection (RFC 6762): asks the link for the address of a ".local" name, and
// answers the link's questions for this host's own names with A and AAAA records. It listens on
// 224.0.0.251 and ff02::fb, port 5353, on the interfaces it is given, sharing the port with the
// other responders of the host (a browser's, the system's).
//
// Only senders on the link are heard (RFC 6762 section 11): a datagram whose source is not in
// one of the receiving interface's prefixes (or, for IPv6, link-local) is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "base/task.h"
#include "rtc/mdns/message.h"
#include "rtc/stdnet/net.h"

namespace vantrel::mdns {

inline constexpr uint16_t kPort = 5353;
// 224.0.0.251 and ff02::fb.
const base::net::IP& GroupV4();
const base::net::IP& GroupV6();

VANTREL_SENTINEL(ErrConnectionClosed, "mDNS: connection is closed");
VANTREL_SENTINEL(ErrJoiningMulticastGroup, "mDNS: failed to join multicast group");

struct Config {
  // Where to listen and ask: interfaces that are up and can multicast (a loopback interface only
  // with IncludeLoopback).
  std::vector<stdnet::Interface> Interfaces;
  bool IncludeLoopback = false;
  // Answers carry this address; unset: the addresses of the interface the question came in on.
  std::optional<base::net::IP> LocalAddress;
  // The names answered for; none makes a querier only.
  std::vector<std::string> LocalNames;
  std::shared_ptr<base::LoggerFactory> LoggerFactory;
  // Runs the schedule of repeated questions (the real clock when unset).
  base::Clock* Clock = nullptr;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Joins the group on every usable interface (at least one must take it) and starts reading.
  // Either socket may be null (a family not in use). The sockets are owned from then on.
  static base::Result<std::shared_ptr<Conn>> Server(std::shared_ptr<base::net::UDPConn> v4,
                                                    std::shared_ptr<base::net::UDPConn> v6,
                                                    Config config);
  ~Conn();

  // Asks for name's address (A or AAAA, whichever comes first) until an answer comes, ctx ends
  // or the connection closes. The question goes out at once, again after 1 s, then at doubling
  // intervals (RFC 6762 section 5.2).
  base::Result<base::net::IP> Query(const base::Context& ctx, std::string_view name);
  // Closes the sockets and waits for the readers to end. Pending queries fail.
  base::Error Close();

  struct Key {
   private:
    friend class Conn;
    Key() = default;
  };
  Conn(Key, Config config);

 private:
  struct Socket {
    std::shared_ptr<base::net::UDPConn> conn;
    bool v6 = false;
    // The interfaces the group was joined on, by index.
    std::map<int, stdnet::Interface> joined;
    std::mutex send_mu;  // the multicast interface is chosen per send
    base::TaskHandle reader;
    std::atomic<std::thread::id> reader_thread{};
  };
  struct Pending {
    std::string name;
    base::Signal answered;
    base::net::IP ip;  // set before answered is raised
  };

  static void readLoop(const std::weak_ptr<Conn>& weak, Socket* s,
                       const std::shared_ptr<base::net::UDPConn>& conn);
  void handle(Socket* s, std::span<const uint8_t> b, const base::net::PacketConn::Packet& p);
  void answer(Socket* s, const Message& query, const stdnet::Interface& iface,
              const base::net::AddrPort& from);
  void resolve(const Message& response, const stdnet::Interface& iface);
  void sendQuestion(const std::string& name);
  base::Error sendMulticast(Socket* s, int ifindex, std::span<const uint8_t> b);
  std::vector<base::net::IP> addressesFor(const stdnet::Interface& iface, uint16_t type) const;

  const Config config_;
  const base::Logger log_;
  base::Clock* const clock_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::vector<std::string> names_;  // lower case

  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  uint64_t next_query_ = 0;                               // guarded by mu_
  base::Signal closed_;
  base::Once close_once_;
  base::Error close_err_;
};

}  // namespace vantrel::mdns
