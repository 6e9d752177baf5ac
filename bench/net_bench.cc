// Bulk transfer through net::Conn next to a plain blocking read/write loop on the same kind of
// socket with the same chunk size, so the cost of the poll/eventfd layer shows as the difference.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/net/conn.h"
#include "base/net/socket.h"

namespace vantrel::base::net {
namespace {

constexpr size_t kChunk = 64 * 1024;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "net_bench: %s failed\n", what);
    std::abort();
  }
}

// The writer is the benchmark loop; a thread drains the other end until end of stream.
void RunConn(benchmark::State& state, std::shared_ptr<Conn> w, std::shared_ptr<Conn> r) {
  std::thread reader([r] {
    std::vector<uint8_t> buf(kChunk);
    while (r->Read(std::span<uint8_t>(buf))) {
    }
  });
  std::vector<uint8_t> chunk(kChunk, 'x');
  for (auto _ : state) Check(!w->Write(chunk), "write");
  (void)w->CloseWrite();
  reader.join();
  (void)w->Close();
  (void)r->Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

void RunPlain(benchmark::State& state, int w, int r) {
  std::thread reader([r] {
    std::vector<char> buf(kChunk);
    while (::read(r, buf.data(), buf.size()) > 0) {
    }
  });
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::write(w, chunk.data() + off, chunk.size() - off);
      Check(n > 0, "write");
      off += static_cast<size_t>(n);
    }
  }
  shutdown(w, SHUT_WR);
  reader.join();
  close(w);
  close(r);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

void BM_ConnTCPLoopback(benchmark::State& state) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  Check(l.has_value(), "listen");
  std::shared_ptr<Conn> server;
  std::thread accept([&] {
    auto c = (*l)->Accept();
    Check(c.has_value(), "accept");
    server = *c;
  });
  auto client = Dial(Context(), "tcp4", (*l)->LocalAddr().text);
  Check(client.has_value(), "dial");
  accept.join();
  (void)(*l)->Close();
  RunConn(state, *client, server);
}
BENCHMARK(BM_ConnTCPLoopback)->UseRealTime();

void BM_PlainTCPLoopback(benchmark::State& state) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0, "bind");
  Check(listen(lfd, 1) == 0, "listen");
  socklen_t len = sizeof sin;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &len);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  Check(connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0, "connect");
  int server = accept(lfd, nullptr, nullptr);
  Check(server >= 0, "accept");
  close(lfd);
  // The same socket options as Dial and Accept set.
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  RunPlain(state, client, server);
}
BENCHMARK(BM_PlainTCPLoopback)->UseRealTime();

void BM_ConnSocketPair(benchmark::State& state) {
  auto p = SocketPair();
  Check(p.has_value(), "socketpair");
  RunConn(state, p->first, p->second);
}
BENCHMARK(BM_ConnSocketPair)->UseRealTime();

void BM_PlainSocketPair(benchmark::State& state) {
  int sv[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "socketpair");
  RunPlain(state, sv[0], sv[1]);
}
BENCHMARK(BM_PlainSocketPair)->UseRealTime();

// The in-memory pipe: each chunk is one hand-over between threads.
void BM_Pipe(benchmark::State& state) {
  auto [a, b] = Pipe();
  RunConn(state, a, b);
}
BENCHMARK(BM_Pipe)->UseRealTime();

// 1200-byte datagrams out of one UDP socket, to a socket nobody reads (the kernel drops what its
// buffer cannot hold, the same for every variant): a bare sendto loop as the reference, then
// WriteTo, WriteBatch of 64 and one 40-segment GSO send. items_per_second is datagrams.
constexpr size_t kDatagram = 1200;

struct UDPPair {
  std::shared_ptr<PacketConn> out;
  std::shared_ptr<PacketConn> sink;
  AddrPort to;
};

UDPPair MakeUDPPair() {
  auto out = ListenPacket("udp4", "127.0.0.1:0");
  auto sink = ListenPacket("udp4", "127.0.0.1:0");
  Check(out.has_value() && sink.has_value(), "listen udp");
  return {*out, *sink, (*sink)->LocalAddr().IPPort().value()};
}

void BM_UDPBareSendto(benchmark::State& state) {
  UDPPair p = MakeUDPPair();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage ss;
  socklen_t len = p.to.ToSockaddr(&ss);
  std::vector<uint8_t> d(kDatagram, 'x');
  for (auto _ : state) {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UDPBareSendto);

void BM_UDPWriteTo(benchmark::State& state) {
  UDPPair p = MakeUDPPair();
  std::vector<uint8_t> d(kDatagram, 'x');
  for (auto _ : state) Check(!p.out->WriteTo(d, p.to), "write");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UDPWriteTo);

void BM_UDPWriteBatch(benchmark::State& state) {
  UDPPair p = MakeUDPPair();
  std::vector<uint8_t> d(kDatagram, 'x');
  std::vector<PacketConn::Message> msgs(64, PacketConn::Message{.buf = d, .addr = p.to});
  for (auto _ : state) Check(!p.out->WriteBatch(msgs), "write batch");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * msgs.size()));
}
BENCHMARK(BM_UDPWriteBatch);

void BM_UDPWriteGSO(benchmark::State& state) {
  UDPPair p = MakeUDPPair();
  std::vector<uint8_t> d(kDatagram * 40, 'x');
  std::vector<PacketConn::Message> msgs = {{.buf = d, .addr = p.to, .segment_size = kDatagram}};
  for (auto _ : state) Check(!p.out->WriteBatch(msgs), "write gso");
  state.counters["gso"] = dynamic_cast<UDPConn&>(*p.out).GSO();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 40));
}
BENCHMARK(BM_UDPWriteGSO);

}  // namespace
}  // namespace vantrel::base::net
