// DTLS 1.2 connections: the DTLS core (dtls_core.h) run over a datagram path, which is a UDP
// socket or anything else that behaves as one (a transport multiplexer's endpoint). The handshake
// runs in the caller's task; the retransmission timer runs on the connection's clock. Each
// record travels in one datagram and each read gives one record's payload, so the connection
// keeps datagram boundaries. Records are sealed and opened in batches under one lock hold
// (ReadRecords, WriteRecords).
//
// The TURN client's form (Client) checks the server's chain against the system's trust store (or
// a CA file given for tests) and its name, as for TLS.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/dtls_core.h"
#include "base/net/tls.h"

namespace vantrel::base::net {

struct DTLSConfig {
  // The host name sent as SNI and checked against the certificate's names, or an IP address
  // checked against its IP entries.
  std::string server_name;
  // A PEM file of trusted roots in place of the system store (tests, private deployments).
  std::string ca_file;
};

class DTLSConn final : public Conn, public std::enable_shared_from_this<DTLSConn> {
 public:
  struct Options {
    // Where datagrams go. With filter_peer, datagrams from anyone else are dropped (a socket that
    // others can reach); without it every datagram the path gives is the peer's.
    AddrPort peer;
    bool filter_peer = false;
    // The clock of the retransmission timer.
    Clock* clock = nullptr;
    // Once the handshake is done, the peer's close_notify or a failed connection closes the
    // path (which tells whoever watches the path that the connection ended).
    bool close_on_peer_close = false;
    // Datagrams read at one wake, and the largest one taken whole; longer ones are dropped.
    size_t read_batch = 32;
    size_t max_datagram = 2048;
  };

  ~DTLSConn() override;

  // Runs the client handshake with `peer` over `socket` and checks the server's certificate. The
  // socket is owned from then on and carries this connection only: datagrams from any other
  // sender are dropped. On failure, and when ctx ends during the handshake (which then fails
  // with ctx's error), the socket is closed.
  static Result<std::shared_ptr<DTLSConn>> Client(const Context& ctx,
                                                  std::shared_ptr<PacketConn> socket,
                                                  const AddrPort& peer, const DTLSConfig& config);

  // A connection over `path` in either role; nothing is sent until Handshake. Bad options fail
  // here. The path is owned from then on.
  static Result<std::shared_ptr<DTLSConn>> New(std::shared_ptr<PacketConn> path,
                                               DTLSCoreConfig config, Options options);
  // The same over a core made already (making one costs a few tenths of a millisecond, which a
  // caller may spend before the path exists); it must not have started. A core not told its
  // peer's name takes options.peer's.
  static Result<std::shared_ptr<DTLSConn>> New(std::shared_ptr<PacketConn> path,
                                               std::unique_ptr<DTLSCore> core, Options options);

  // Runs the handshake until it succeeds, fails, ctx ends (ctx's error, wrapped) or the
  // connection is closed (kErrClosed). Call it once; the path stays open on failure.
  Error Handshake(const Context& ctx);

  // Sends close_notify (when the handshake has finished) and closes the path. A running
  // handshake ends at once.
  Error Close() override;
  // Sends close_notify; reading goes on. Later writes fail.
  Error CloseWrite() override;
  // Deadlines reach the path's read and write deadlines separately.
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override { return path_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return path_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return path_->LocalAddr(); }
  Addr RemoteAddr() const override { return Addr{"udp", options_.peer.String()}; }

  // Waits for records, then fills bufs with as many payloads as have arrived, one each; sizes
  // gives their lengths. A payload longer than its buffer stays for the next call, or, as the
  // first, is dropped with kErrTruncated. kEOF after the peer's close_notify.
  Result<size_t> ReadRecords(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes);
  // Seals every payload as one record in one datagram and sends them in one batch.
  Error WriteRecords(std::span<const std::span<const uint8_t>> payloads);

  // The most datagrams of one hand-over that go to the serving handler in one call: what two
  // segmented sends carry (UDP GSO's 64 segments each), two of a peer's runs. Each call's
  // answers leave in one send (an SCTP reader's acknowledgements), and its readers are told
  // once (an SCTP stream's readiness notice, a wake of the thread behind it); a send or a wake
  // that reaches another CPU costs microseconds (tens on a virtual machine), so one per two
  // runs is worth more than answering the first run sooner.
  static constexpr size_t kServeSlice = 128;

  // Whether ServeRecords can run: the path hands its datagrams over as they arrive
  // (PacketSource) and carries the peer's datagrams only (no filter_peer).
  bool CanServeRecords() const;
  // Returns an error to stop the serving, which then ends with it.
  using RecordHandler = std::function<Error(std::span<const std::span<const uint8_t>>)>;
  // In place of reading, after the handshake: the payloads of each batch of records (those
  // already received first) go to handle on the task that received their datagrams, which
  // opens them there, so that no thread hand-off stands between the path and the reader.
  // Batches come one at a time, in order. The caller waits here for the end and gets what a
  // read would have failed with: kEOF after the peer's close_notify, the connection's failure,
  // kErrClosed after Close, the path's read deadline, or handle's own error. After that handle
  // is called no more.
  //
  // handed_over, when given, is called after the last batch of each hand-over that reached
  // handle (the datagrams the path handed over at once, or the records already received when
  // the serving began), on the same task: until then handle may hold back what can wait for
  // the rest of the hand-over, such as waking a reader.
  using HandOverEnd = std::function<void()>;
  Error ServeRecords(RecordHandler handle, HandOverEnd handed_over = nullptr);
  // ServeRecords in two steps, for a caller that waits on a task of its own: from
  // BeginServeRecords on (it returns at once) records go to handle, so that none waits for that
  // task to be scheduled; FinishServeRecords then waits for the end and returns it. After a
  // failed begin there is nothing to finish.
  Error BeginServeRecords(RecordHandler handle, HandOverEnd handed_over = nullptr);
  Error FinishServeRecords();

  // After the handshake.
  uint16_t SRTPProfile() const;
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                    std::span<const uint8_t> context,
                                                    size_t length) const;
  std::vector<std::vector<uint8_t>> PeerCertificates() const;
  uint16_t CipherSuite() const;

 protected:
  // One record's payload; one longer than p is dropped and fails with kErrTruncated.
  Result<size_t> DoRead(std::span<uint8_t> p) override;
  // One record in one datagram.
  Error DoWrite(std::span<const uint8_t> p) override;

 private:
  DTLSConn(std::shared_ptr<PacketConn> path, std::unique_ptr<DTLSCore> core, Options options);

  // Wakes the handshake's read to look at the timer, the context and close.
  void Interrupt();
  // Sends what the core queued. Caller holds write_mu_.
  Error SendOutputLocked();
  // Sends what the core queued unless another task is sending, which then sends it after its own.
  void FlushOutput();
  // Reads one batch from the path and feeds it to the core.
  Error ReceiveBatch();
  void AfterCoreCall();
  // A batch the path handed over while serving.
  void OnPushed(std::span<const std::span<const uint8_t>> datagrams);
  // Opens datagrams (maybe none), hands the payloads received so far to the serving handler and
  // notes the end when the handler or the connection ends it. Caller holds push_mu_.
  void ServeBatchLocked(std::span<const std::span<const uint8_t>> datagrams);
  // After the last batch of a hand-over: tells the handler, if any batch of it reached the
  // handler and the serving goes on. Caller holds push_mu_.
  void EndHandOverLocked();

  const std::shared_ptr<PacketConn> path_;
  const Options options_;
  Clock* const clock_;

  // Lock order: read_mu_, then push_mu_, then write_mu_, then mu_. mu_ is held only around core
  // calls, never while the path blocks.
  std::mutex read_mu_;     // one reader; guards recv_*
  std::mutex push_mu_;     // one handed-over batch at a time; guards serve_*, push_*
  std::mutex write_mu_;    // one sender of datagrams, in the order they were sealed
  mutable std::mutex mu_;  // guards core_
  std::unique_ptr<DTLSCore> core_;
  std::atomic<bool> output_pending_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> handshake_done_{false};

  std::vector<uint8_t> recv_space_;
  std::vector<PacketConn::Message> recv_msgs_;
  std::vector<std::span<const uint8_t>> recv_views_;
  RecordHandler serve_;
  HandOverEnd serve_handed_over_;
  bool serve_called_ = false;  // since the last EndHandOverLocked
  bool serve_ended_ = false;
  Error serve_end_;
  DatagramBatch push_records_;
  std::vector<std::span<const uint8_t>> push_views_;
  DatagramBatch send_batch_;  // guarded by write_mu_
  std::vector<PacketConn::Message> send_msgs_;
};

}  // namespace vantrel::base::net
