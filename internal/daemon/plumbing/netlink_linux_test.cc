// Which netlink ports count as this process's: a socket's own from the moment it is opened,
// since the kernel tells the route watchers of a change while the request that asks for it is
// still being sent; and no socket opened some other way.
#include "internal/daemon/plumbing/netlink_linux.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "base/file.h"

namespace vantrel::plumbing::nl {
namespace {

TEST(NetlinkPorts, ASocketIsThisProcesssBeforeItsFirstRequest) {
  base::Result<Socket> s = Socket::Open(NETLINK_ROUTE);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_NE(s->Port(), 0u);
  EXPECT_TRUE(MadeHere(s->Port()));

  // The port is the one the kernel answers on (and names in its notices of what was asked).
  Request links(RTM_GETLINK, 0);
  links.Header<ifinfomsg>()->ifi_family = AF_UNSPEC;
  int answers = 0;
  ASSERT_FALSE(s->Dump(links, [&](const nlmsghdr* nh) {
    ++answers;
    EXPECT_EQ(nh->nlmsg_pid, s->Port());
  }));
  EXPECT_GT(answers, 0);

  // Another program's socket, or the kernel: not this process's.
  base::Fd other(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  ASSERT_TRUE(other.valid());
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(other.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_FALSE(MadeHere(addr.nl_pid));
  EXPECT_FALSE(MadeHere(0));
}

}  // namespace
}  // namespace vantrel::plumbing::nl
