// A small netlink client: requests built from a fixed header and attributes, sent on a socket
// of their own, their answers read until the kernel's acknowledgement or the end of a dump.
// Failures the kernel reports come back as the errno it gave (base::ErrnoOf reads it).
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/net/addr.h"

namespace vantrel::plumbing::nl {

// One request: the netlink header, then a family header (rtmsg, ifinfomsg, ...), then
// attributes, each aligned as the kernel wants.
class Request {
 public:
  Request(uint16_t type, uint16_t flags);

  // Appends the family header, zeroed; the pointer stays valid until the next append.
  template <typename T>
  T* Header() {
    size_t at = Grow(sizeof(T));
    return reinterpret_cast<T*>(buf_.data() + at);
  }
  void Attr(uint16_t type, const void* data, size_t len);
  void AttrU32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  void AttrString(uint16_t type, std::string_view s);  // with its terminating zero
  // The address's 4 or 16 bytes.
  void AttrIP(uint16_t type, const base::net::IP& ip);

  nlmsghdr* Head() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::span<const uint8_t> Bytes() const { return buf_; }

 private:
  size_t Grow(size_t len);  // aligned room at the end, zeroed; returns where it starts

  std::vector<uint8_t> buf_;
};

// The attributes that follow a family header, by type (the last of a repeated type wins).
class Attrs {
 public:
  // `header_len` is the size of the family header before the attributes.
  Attrs(const nlmsghdr* nh, size_t header_len);
  // The attributes nested inside one attribute's payload.
  explicit Attrs(std::span<const uint8_t> nested);

  std::span<const uint8_t> Get(uint16_t type) const;
  bool Has(uint16_t type) const { return !Get(type).empty(); }
  // A 32-bit value, or `fallback` when the attribute is missing or short.
  uint32_t U32(uint16_t type, uint32_t fallback = 0) const;
  // An address of the family (AF_INET, AF_INET6), invalid when missing or short.
  base::net::IP Address(uint16_t type, int family) const;

 private:
  void Read(const uint8_t* data, size_t len);

  std::vector<std::span<const uint8_t>> by_type_;
};

// A netlink socket of one protocol (NETLINK_ROUTE, NETLINK_SOCK_DIAG). Not shared between
// threads; every operation of the package opens its own.
class Socket {
 public:
  static base::Result<Socket> Open(int protocol);

  // Sends the request with NLM_F_ACK and reads until its acknowledgement. Answers before it go
  // to `each`. The kernel's refusal is returned as its errno.
  base::Error Call(Request& req, const std::function<void(const nlmsghdr*)>& each = {});
  // Sends the request with NLM_F_DUMP and hands every answer to `each` until the dump ends.
  base::Error Dump(Request& req, const std::function<void(const nlmsghdr*)>& each);

  // The port id the kernel gave the socket at Open; MadeHere knows it from then on.
  uint32_t Port() const { return port_; }

 private:
  Socket(base::Fd fd, uint32_t port) : fd_(std::move(fd)), port_(port) {}
  base::Error Exchange(Request& req, bool dump, const std::function<void(const nlmsghdr*)>& each);

  base::Fd fd_;
  uint32_t port_;
  uint32_t seq_ = 0;
};

// Whether a netlink port id is one the kernel gave a recent socket of this process: a notice
// carrying it tells of a change this process asked for.
bool MadeHere(uint32_t port_id);

// The payload of a message after its netlink header, when it holds at least `len` bytes.
template <typename T>
const T* Payload(const nlmsghdr* nh) {
  if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(T))) return nullptr;
  return static_cast<const T*>(NLMSG_DATA(nh));
}

}  // namespace vantrel::plumbing::nl
