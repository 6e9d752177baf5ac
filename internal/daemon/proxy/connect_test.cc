#include "internal/daemon/proxy/connect.h"

#include <array>
#include <future>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "gtest/gtest.h"

namespace vantrel::proxy {
namespace {

using base::net::Conn;

TEST(ConnectArgs, ValidateVia) {
  struct Case {
    std::string via;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"127.0.0.1:3128", ""},
      {"[::1]:3128", ""},
      {"localhost:99999", ""},  // the range is the proxy's business
      {"127.0.0.1",
       "--via \"127.0.0.1\" is not host:port: address 127.0.0.1: missing port in address"},
      {":3128", "--via \":3128\" names no host"},
      {"127.0.0.1:http", "--via \"127.0.0.1:http\": port \"http\" is not a number"},
  };
  for (const auto& c : cases) {
    base::Error err = ValidateVia(c.via);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.via;
  }
}

TEST(ConnectArgs, ParseConnectTarget) {
  auto ok = ParseConnectTarget("nas", "22");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Target{"nas", 22}));
  struct Case {
    std::string host, port, err;
  };
  const Case cases[] = {
      {"", "0", "no host to connect to"},  // the host is checked before the port
      {"nas", "0", "port 0 is outside 1-65535"},
      {"nas", "65536", "port 65536 is outside 1-65535"},
      {"nas", "ssh", "port \"ssh\" is not a number"},
  };
  for (const auto& c : cases) {
    auto got = ParseConnectTarget(c.host, c.port);
    ASSERT_FALSE(got) << c.host << " " << c.port;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

// A one-connection stand-in for the proxy: reads the request head, answers with `answer` and
// then runs `after` on the connection.
struct FakeProxy {
  std::shared_ptr<base::net::Listener> listener;
  std::promise<std::string> request;
  base::TaskHandle task;

  FakeProxy(std::string answer, std::function<void(const std::shared_ptr<Conn>&)> after) {
    listener = *base::net::Listen("tcp", "127.0.0.1:0");
    task = base::Go("fake proxy", [this, answer = std::move(answer), after = std::move(after)] {
      auto conn = listener->Accept();
      if (!conn) return;
      std::string head;
      std::array<uint8_t, 1> b;
      while (!head.ends_with("\r\n\r\n")) {
        auto n = (*conn)->Read(b);
        if (!n) break;
        head.push_back(static_cast<char>(b[0]));
      }
      request.set_value(head);
      (void)(*conn)->Write(answer);
      if (after) after(*conn);
      (void)(*conn)->Close();
    });
  }
  ~FakeProxy() {
    (void)listener->Close();
    task.Join();
  }
  std::string Address() const { return listener->LocalAddr().String(); }
};

// Reads from r until it holds `want` bytes or ends.
std::string ReadN(Conn& r, size_t want) {
  std::string got;
  std::array<uint8_t, 256> buf;
  while (got.size() < want) {
    auto n = r.Read(std::span<uint8_t>(buf.data(), std::min(buf.size(), want - got.size())));
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return got;
}

TEST(Connect, RefusalCarriesTheProxysReason) {
  const std::string reason = "the tunnel could not carry this request";
  FakeProxy proxy(base::Sprintf("HTTP/1.1 502 %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Content-Length: %d\r\nConnection: close\r\n\r\n%s\n",
                                reason, reason.size() + 1, reason),
                  nullptr);
  auto [in, in_far] = base::net::Pipe();
  auto [out, out_far] = base::net::Pipe();
  base::Error err = Connect(base::Background(), proxy.Address(), Target{"nas", 22}, in, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the proxy refused nas:22: 502 " + reason);
  EXPECT_EQ(proxy.request.get_future().get(), "CONNECT nas:22 HTTP/1.1\r\nHost: nas:22\r\n\r\n");
  (void)in_far->Close();
}

TEST(Connect, NoProxyListening) {
  auto l = *base::net::Listen("tcp", "127.0.0.1:0");
  std::string address = l->LocalAddr().String();
  (void)l->Close();
  auto [in, in_far] = base::net::Pipe();
  auto [out, out_far] = base::net::Pipe();
  base::Error err = Connect(base::Background(), address, Target{"nas", 22}, in, out);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("connecting to the local proxy at " + address + ": "))
      << err.Message();
}

// The far side's first bytes arrive with the answer; the input ending leaves the connection open;
// the far side's end ends Connect without an error.
TEST(Connect, OutlivesTheInputUntilTheFarSideEnds) {
  std::promise<void> input_ended;
  std::promise<void> let_far_end;
  FakeProxy proxy("HTTP/1.1 200 Connection Established\r\nConnection: close\r\n\r\nhello",
                  [&](const std::shared_ptr<Conn>& c) {
                    std::string got = ReadN(*c, 4);
                    (void)c->Write("echo:" + got);
                    // The client closed its input: the proxy sees no end, and still sends.
                    input_ended.get_future().wait();
                    (void)c->Write(" after");
                    let_far_end.get_future().wait();
                  });
  auto [in, in_far] = base::net::Pipe();
  auto [out, out_far] = base::net::Pipe();
  auto done = std::async(std::launch::async, [&, in = in, out = out] {
    return Connect(base::Background(), proxy.Address(), Target{"nas", 22}, in, out);
  });
  EXPECT_EQ(ReadN(*out_far, 5), "hello");
  ASSERT_FALSE(in_far->Write("ping"));
  EXPECT_EQ(ReadN(*out_far, 9), "echo:ping");
  (void)in_far->Close();
  input_ended.set_value();
  EXPECT_EQ(ReadN(*out_far, 6), " after");
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  let_far_end.set_value();
  EXPECT_FALSE(done.get());
}

TEST(Connect, ContextEndClosesTheConnection) {
  std::promise<void> hold;
  auto held = hold.get_future().share();
  FakeProxy proxy("HTTP/1.1 200 Connection Established\r\n\r\n",
                  [held](const std::shared_ptr<Conn>& c) {
                    (void)c->Write("!");
                    std::array<uint8_t, 16> b;
                    while (c->Read(b)) {
                    }
                    held.wait();
                  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [in, in_far] = base::net::Pipe();
  auto [out, out_far] = base::net::Pipe();
  auto done = std::async(std::launch::async, [&, ctx = ctx, in = in, out = out] {
    return Connect(ctx, proxy.Address(), Target{"nas", 22}, in, out);
  });
  EXPECT_EQ(ReadN(*out_far, 1), "!");  // joined
  cancel();
  base::Error err = done.get();
  EXPECT_FALSE(err) << err.Message();
  hold.set_value();
  (void)in_far->Close();
}

TEST(Carried, CloseAllCutsEveryConnection) {
  Carried carried;
  EXPECT_EQ(carried.CloseAll(), 0);
  std::vector<std::shared_ptr<Conn>> near, far;
  std::vector<std::function<void()>> removals;
  for (int i = 0; i < 4; ++i) {
    auto [a, b] = base::net::Pipe();
    near.push_back(a);
    far.push_back(b);
    removals.push_back(carried.Add(a));
  }
  removals[3]();  // done before the cut: left alone
  EXPECT_EQ(carried.CloseAll(), 3);
  std::array<uint8_t, 1> buf;
  for (int i = 0; i < 3; ++i) {
    auto n = far[i]->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), base::kEOF)) << n.error().Message();
  }
  EXPECT_FALSE(far[3]->SetReadDeadline(base::RealClock().Now() + std::chrono::milliseconds(1)));
  auto n = far[3]->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::net::kErrDeadlineExceeded)) << n.error().Message();
  EXPECT_EQ(carried.CloseAll(), 0);
  for (auto& remove : removals) remove();  // still harmless
  auto [a, b] = base::net::Pipe();
  auto remove = carried.Add(a);
  EXPECT_EQ(carried.CloseAll(), 1);
  remove();
}

}  // namespace
}  // namespace vantrel::proxy
