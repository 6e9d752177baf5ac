// Two DTLS cores talking in memory on a virtual clock, with no threads: the handshake in both
// roles, lost flights sent again on the retransmission schedule, records in batches, the peer
// checks, the SRTP extension and the keying material exporter; application data sealed and opened
// by the core itself for each AEAD suite, its replay window, and OpenSSL's own later records of
// the epoch numbered after ours.
#include "base/net/dtls_core.h"

#include <algorithm>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/format.h"
#include "base/io.h"
#include "base/net/openssl_testutil.h"
#include "gtest/gtest.h"

namespace vantrel::base::net {
namespace {

using namespace std::chrono_literals;

using Identity = testutil::SelfSignedIdentity;
using testutil::SelfSigned;

std::vector<uint8_t> DER(const Identity& id) { return testutil::DER(id.cert.get()); }

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A check that accepts exactly one certificate, and counts its calls.
struct ExpectCert {
  std::vector<uint8_t> want;
  int calls = 0;
  DTLSPeerCertificateCheck Check() {
    return [this](const std::vector<std::vector<uint8_t>>& certs) -> Error {
      ++calls;
      if (certs.empty()) return NewError("no certificate");
      if (certs[0] != want) return NewError("wrong certificate");
      return {};
    };
  }
};

class CorePair {
 public:
  CorePair(DTLSCoreConfig client, DTLSCoreConfig server) {
    client.role = DTLSRole::kClient;
    server.role = DTLSRole::kServer;
    auto c = DTLSCore::New(std::move(client));
    auto s = DTLSCore::New(std::move(server));
    EXPECT_TRUE(c) << c.error().Message();
    EXPECT_TRUE(s) << s.error().Message();
    if (c) this->client = std::move(*c);
    if (s) this->server = std::move(*s);
  }

  // Moves what `from` queued to `to`; drop says which datagrams the path loses. Returns how
  // many were delivered.
  size_t Deliver(DTLSCore& from, DTLSCore& to,
                 const std::function<bool(std::span<const uint8_t>)>& drop = nullptr) {
    DatagramBatch out;
    out.swap(from.output());
    std::vector<std::span<const uint8_t>> kept;
    for (size_t i = 0; i < out.size(); ++i) {
      NoteSent(from, out[i]);
      if (drop && drop(out[i])) continue;
      kept.push_back(out[i]);
    }
    to.Receive(kept, clock.Now());
    return kept.size();
  }

  // Runs both ends until neither has anything to send.
  void Pump() {
    for (int i = 0; i < 20; ++i) {
      size_t moved = Deliver(*client, *server) + Deliver(*server, *client);
      if (moved == 0) return;
    }
  }

  // The sequence numbers of the records of epoch 1 each end put on the path, in order.
  void NoteSent(const DTLSCore& from, std::span<const uint8_t> d) {
    for (size_t at = 0; at + 13 <= d.size(); at += 13 + (d[at + 11] << 8 | d[at + 12])) {
      if ((d[at + 3] << 8 | d[at + 4]) != 1) continue;
      uint64_t seq = 0;
      for (size_t i = 5; i < 11; ++i) seq = seq << 8 | d[at + i];
      (&from == client.get() ? client_seqs : server_seqs).push_back(seq);
    }
  }

  VirtualClock clock;
  std::unique_ptr<DTLSCore> client, server;
  std::vector<uint64_t> client_seqs, server_seqs;
};

// Whether no number repeats.
bool Distinct(std::vector<uint64_t> seqs) {
  std::sort(seqs.begin(), seqs.end());
  return std::adjacent_find(seqs.begin(), seqs.end()) == seqs.end();
}

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Takes what `core` received, as text.
std::vector<std::string> TakeTexts(DTLSCore& core) {
  std::vector<std::string> out;
  for (size_t i = 0; i < core.received().size(); ++i) out.push_back(Text(core.received()[i]));
  core.DropReceived(core.received().size());
  return out;
}

struct Ends {
  Identity client_id = SelfSigned("client");
  Identity server_id = SelfSigned("server");
  ExpectCert client_sees{DER(server_id)};
  ExpectCert server_sees{DER(client_id)};

  DTLSCoreConfig Client() {
    DTLSCoreConfig c;
    c.certificate = client_id.cert;
    c.private_key = client_id.key;
    c.verify_chain = false;
    c.check_peer_certificate = client_sees.Check();
    c.peer_name = "server";
    return c;
  }
  DTLSCoreConfig Server() {
    DTLSCoreConfig c;
    c.certificate = server_id.cert;
    c.private_key = server_id.key;
    c.client_auth = DTLSClientAuth::kRequireAnyClientCert;
    c.check_peer_certificate = server_sees.Check();
    c.peer_name = "client";
    return c;
  }
};

// The handshake message type of a datagram's first record (epoch 0, unencrypted).
int HandshakeType(std::span<const uint8_t> d) { return d.size() > 13 ? d[13] : -1; }

TEST(DTLSCore, HandshakeChecksBothEndsAndCarriesBatches) {
  Ends ends;
  auto client_config = ends.Client();
  client_config.cipher_suites = std::vector<uint16_t>{0xC02B};
  CorePair p(client_config, ends.Server());
  p.client->Start(p.clock.Now());
  p.server->Start(p.clock.Now());
  p.Pump();
  ASSERT_EQ(p.client->state(), DTLSCore::State::kConnected) << p.client->error().Message();
  ASSERT_EQ(p.server->state(), DTLSCore::State::kConnected) << p.server->error().Message();
  EXPECT_EQ(ends.client_sees.calls, 1);
  EXPECT_EQ(ends.server_sees.calls, 1);
  EXPECT_EQ(p.client->CipherSuite(), 0xC02B);
  EXPECT_EQ(p.client->PeerCertificates().at(0), DER(ends.server_id));
  EXPECT_EQ(p.server->PeerCertificates().at(0), DER(ends.client_id));
  EXPECT_FALSE(p.client->NextTimeout());

  // A batch of payloads, one record each, opened in one call in order.
  std::vector<std::string> texts;
  std::vector<std::span<const uint8_t>> payloads;
  for (int i = 0; i < 50; ++i) texts.push_back(std::string(1200, static_cast<char>('a' + i % 26)));
  texts.push_back("");
  texts.push_back("last");
  for (const auto& t : texts) payloads.push_back(Bytes(t));
  ASSERT_FALSE(p.client->Seal(payloads));
  EXPECT_EQ(p.client->output().size(), texts.size() - 1) << "an empty payload is not sent";
  EXPECT_EQ(p.Deliver(*p.client, *p.server), texts.size() - 1);
  const DatagramBatch& got = p.server->received();
  ASSERT_EQ(got.size(), texts.size() - 1);
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_EQ(std::string(got[i].begin(), got[i].end()), texts[i]) << i;
  }
  EXPECT_EQ(std::string(got[got.size() - 1].begin(), got[got.size() - 1].end()), "last");
  p.server->DropReceived(got.size());
  EXPECT_TRUE(p.server->received().empty());

  // A datagram replayed or altered on the way is dropped; the connection goes on.
  std::string secret = "secret";
  std::span<const uint8_t> one[] = {Bytes(secret)};
  ASSERT_FALSE(p.server->Seal(one));
  DatagramBatch out;
  out.swap(p.server->output());
  std::vector<uint8_t> altered(out[0].begin(), out[0].end());
  altered.back() ^= 1;
  std::span<const uint8_t> in[] = {altered, out[0], out[0]};
  p.client->Receive(in, p.clock.Now());
  EXPECT_EQ(p.client->state(), DTLSCore::State::kConnected);
  ASSERT_EQ(p.client->received().size(), 1u);
  EXPECT_EQ(std::string(p.client->received()[0].begin(), p.client->received()[0].end()), "secret");

  // close_notify ends the peer's reading with end-of-file.
  p.client->Shutdown();
  p.Deliver(*p.client, *p.server);
  EXPECT_EQ(p.server->state(), DTLSCore::State::kClosed);
  EXPECT_TRUE(Is(p.server->error(), kEOF));
  EXPECT_TRUE(p.client->Seal(one)) << "no records after close_notify";
}

// The AEAD suites' records are sealed and opened by the core; other suites stay with OpenSSL. Each
// end's records must open at the other, in both roles: a largest record, an empty payload (not
// sent), a record too large refused; close_notify after the data ends the peer's reading.
TEST(DTLSCore, ApplicationDataBothWaysForEachSuite) {
  struct Case {
    uint16_t suite;
    bool own;
  } cases[] = {
      {0xC02B, true},   // ECDHE-ECDSA-AES128-GCM-SHA256
      {0xC02C, true},   // ECDHE-ECDSA-AES256-GCM-SHA384
      {0xCCA9, true},   // ECDHE-ECDSA-CHACHA20-POLY1305
      {0xC009, false},  // ECDHE-ECDSA-AES128-SHA: CBC, left to OpenSSL
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(Sprintf("suite 0x%04x", tc.suite));
    Ends ends;
    auto client_config = ends.Client();
    client_config.cipher_suites = std::vector<uint16_t>{tc.suite};
    CorePair p(client_config, ends.Server());
    p.client->Start(p.clock.Now());
    p.Pump();
    ASSERT_EQ(p.client->state(), DTLSCore::State::kConnected) << p.client->error().Message();
    ASSERT_EQ(p.server->state(), DTLSCore::State::kConnected) << p.server->error().Message();
    EXPECT_EQ(p.client->CipherSuite(), tc.suite);
    for (DTLSCore* end : {p.client.get(), p.server.get()}) {
      EXPECT_EQ(end->SealsRecords(), tc.own);
      EXPECT_EQ(end->OpensRecords(), tc.own);
    }

    const std::vector<std::string> texts = {std::string(16384, 'm'), "", "one", "",
                                            std::string(1200, 'x')};
    std::vector<std::span<const uint8_t>> payloads;
    for (const auto& t : texts) payloads.push_back(Bytes(t));
    const std::vector<std::string> sent = {texts[0], texts[2], texts[4]};
    for (bool from_client : {true, false}) {
      SCOPED_TRACE(from_client ? "client to server" : "server to client");
      DTLSCore& from = from_client ? *p.client : *p.server;
      DTLSCore& to = from_client ? *p.server : *p.client;
      ASSERT_FALSE(from.Seal(payloads));
      ASSERT_EQ(from.output().size(), sent.size());
      if (tc.own) {
        EXPECT_EQ(from.output()[0].size(), 16384 + 13 + (tc.suite == 0xCCA9 ? 16 : 24))
            << "one record of the largest size in one datagram";
      }
      p.Deliver(from, to);
      EXPECT_EQ(TakeTexts(to), sent);
      std::string too_long(16385, 'l');
      std::span<const uint8_t> one[] = {Bytes(too_long)};
      EXPECT_TRUE(from.Seal(one));
      EXPECT_TRUE(from.output().empty());
    }

    // close_notify after the data, sent by OpenSSL, reaches the peer.
    p.server->Shutdown();
    p.Deliver(*p.server, *p.client);
    EXPECT_EQ(p.client->state(), DTLSCore::State::kClosed);
    EXPECT_TRUE(Is(p.client->error(), kEOF)) << p.client->error().Message();
    EXPECT_FALSE(p.server->SealsRecords()) << "write keys wiped after close_notify";
    // The other way still works until the client closes too.
    std::string late = "late";
    std::span<const uint8_t> one[] = {Bytes(late)};
    ASSERT_FALSE(p.client->Seal(one));
    p.Deliver(*p.client, *p.server);
    EXPECT_EQ(TakeTexts(*p.server), std::vector<std::string>{"late"});
    p.client->Shutdown();
    p.Deliver(*p.client, *p.server);
    EXPECT_EQ(p.server->state(), DTLSCore::State::kClosed);
    EXPECT_TRUE(Distinct(p.client_seqs));
    EXPECT_TRUE(Distinct(p.server_seqs));
  }
}

// Records altered on the way are dropped, replays and records older than the window too; records
// reordered inside the window are opened. None of this disturbs the connection.
TEST(DTLSCore, AlteredReplayedAndStaleRecordsAreDroppedReorderedOnesOpened) {
  for (uint16_t suite : {0xC02B, 0xC02C, 0xCCA9}) {
    SCOPED_TRACE(Sprintf("suite 0x%04x", suite));
    Ends ends;
    auto client_config = ends.Client();
    client_config.cipher_suites = std::vector<uint16_t>{suite};
    CorePair p(client_config, ends.Server());
    p.client->Start(p.clock.Now());
    p.Pump();
    ASSERT_TRUE(p.server->OpensRecords());

    std::vector<std::string> texts;
    std::vector<std::span<const uint8_t>> payloads;
    for (int i = 0; i < 70; ++i) texts.push_back(Sprintf("record %d", i));
    for (const auto& t : texts) payloads.push_back(Bytes(t));
    ASSERT_FALSE(p.client->Seal(payloads));
    DatagramBatch out;
    out.swap(p.client->output());
    ASSERT_EQ(out.size(), 70u);
    std::vector<std::vector<uint8_t>> records;
    for (size_t i = 0; i < out.size(); ++i) records.emplace_back(out[i].begin(), out[i].end());
    const std::vector<uint8_t>& last = records[69];

    // One byte changed in each part of the record: type, version, epoch, sequence number,
    // length, explicit nonce (or ciphertext), ciphertext, tag.
    std::vector<std::vector<uint8_t>> altered;
    for (size_t at : {size_t{0}, size_t{2}, size_t{4}, size_t{10}, size_t{12}, size_t{14},
                      last.size() - 17, last.size() - 1}) {
      altered.push_back(last);
      altered.back()[at] ^= 0x40;
    }
    std::vector<uint8_t> cut(last.begin(), last.end() - 1);  // length no longer matches
    altered.push_back(cut);
    std::vector<std::span<const uint8_t>> in;
    for (const auto& a : altered) in.emplace_back(a);
    p.server->Receive(in, p.clock.Now());
    EXPECT_TRUE(p.server->received().empty());
    ASSERT_EQ(p.server->state(), DTLSCore::State::kConnected);

    // The last first, then back to the window's lower edge: 63 records behind it are taken,
    // the 64th behind is too old. Replays of any are dropped.
    in.clear();
    for (int i = 69; i >= 0; --i) in.emplace_back(records[static_cast<size_t>(i)]);
    in.emplace_back(records[69]);
    in.emplace_back(records[40]);
    p.server->Receive(in, p.clock.Now());
    std::vector<std::string> want;
    for (int i = 69; i >= 6; --i) want.push_back(texts[static_cast<size_t>(i)]);
    EXPECT_EQ(TakeTexts(*p.server), want);
    ASSERT_EQ(p.server->state(), DTLSCore::State::kConnected);

    // The connection carries on both ways.
    std::string more = "more";
    std::span<const uint8_t> one[] = {Bytes(more)};
    ASSERT_FALSE(p.client->Seal(one));
    ASSERT_FALSE(p.server->Seal(one));
    p.Pump();
    EXPECT_EQ(TakeTexts(*p.server), std::vector<std::string>{"more"});
    EXPECT_EQ(TakeTexts(*p.client), std::vector<std::string>{"more"});
  }
}

// The server's last flight is lost after it has sent data of its own. The client's retransmission
// draws OpenSSL's retransmitted Finished, which must go out under a number after the server's
// records (the same number would reuse a nonce); the data sent after it in the same batch is
// opened once the client's handshake finishes mid-batch, and the server's later close_notify is
// understood.
TEST(DTLSCore, OpenSSLsLaterRecordsOfTheEpochComeAfterOurs) {
  Ends ends;
  CorePair p(ends.Client(), ends.Server());
  p.client->Start(p.clock.Now());
  p.server->Start(p.clock.Now());
  // Until the server is done; its last flight (ChangeCipherSpec, Finished) is lost.
  for (int i = 0; i < 10 && p.server->Handshaking(); ++i) {
    p.Deliver(*p.client, *p.server);
    if (p.server->Handshaking()) p.Deliver(*p.server, *p.client);
  }
  ASSERT_EQ(p.server->state(), DTLSCore::State::kConnected);
  ASSERT_TRUE(p.server->SealsRecords());
  p.Deliver(*p.server, *p.client, [](std::span<const uint8_t>) { return true; });
  ASSERT_TRUE(p.client->Handshaking());

  std::vector<std::string> texts = {"a", "b", "c"};
  std::vector<std::span<const uint8_t>> payloads;
  for (const auto& t : texts) payloads.push_back(Bytes(t));
  ASSERT_FALSE(p.server->Seal(payloads));
  DatagramBatch early;
  early.swap(p.server->output());  // held back until the Finished is through

  ASSERT_TRUE(p.client->NextTimeout());
  p.clock.AdvanceTo(*p.client->NextTimeout());
  p.client->HandleTimeout(p.clock.Now());
  p.Deliver(*p.client, *p.server);
  ASSERT_GT(p.server->output().size(), 0u) << "no retransmitted last flight";
  DatagramBatch flight;
  flight.swap(p.server->output());
  std::vector<std::span<const uint8_t>> batch;
  for (size_t i = 0; i < flight.size(); ++i) {
    p.NoteSent(*p.server, flight[i]);
    batch.push_back(flight[i]);
  }
  for (size_t i = 0; i < early.size(); ++i) {
    p.NoteSent(*p.server, early[i]);
    batch.push_back(early[i]);
  }
  p.client->Receive(batch, p.clock.Now());
  ASSERT_EQ(p.client->state(), DTLSCore::State::kConnected) << p.client->error().Message();
  EXPECT_TRUE(p.client->OpensRecords());
  EXPECT_EQ(TakeTexts(*p.client), texts);
  // Finished 0, the data 1 to 3, the Finished again 4.
  EXPECT_EQ(p.server_seqs, (std::vector<uint64_t>{0, 4, 1, 2, 3}));

  p.server->Shutdown();
  p.Deliver(*p.server, *p.client);
  EXPECT_EQ(p.client->state(), DTLSCore::State::kClosed);
  EXPECT_TRUE(Is(p.client->error(), kEOF)) << p.client->error().Message();
  EXPECT_EQ(p.server_seqs.back(), 5u);
}

// Forged records of epoch 1 sent while the handshake runs may push the copies of the peer's
// genuine ones out; the numbers OpenSSL has seen are then unknown, and the peer's records stay
// with OpenSSL rather than marking forged numbers seen. Sealing is ours all the same.
TEST(DTLSCore, ForgedRecordsDuringTheHandshakeLeaveOpeningToOpenSSL) {
  Ends ends;
  CorePair p(ends.Client(), ends.Server());
  p.client->Start(p.clock.Now());
  std::vector<std::vector<uint8_t>> forged;
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> r = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0x10, static_cast<uint8_t>(i), 0,
                              40};
    r.resize(13 + 40, 0x5a);
    forged.push_back(r);
  }
  std::vector<std::span<const uint8_t>> in(forged.begin(), forged.end());
  p.client->Receive(in, p.clock.Now());
  p.Pump();
  ASSERT_EQ(p.client->state(), DTLSCore::State::kConnected) << p.client->error().Message();
  EXPECT_TRUE(p.client->SealsRecords());
  EXPECT_FALSE(p.client->OpensRecords());
  EXPECT_TRUE(p.server->OpensRecords());

  std::string text = "through OpenSSL";
  std::span<const uint8_t> one[] = {Bytes(text)};
  ASSERT_FALSE(p.server->Seal(one));
  ASSERT_FALSE(p.client->Seal(one));
  p.Pump();
  EXPECT_EQ(TakeTexts(*p.client), std::vector<std::string>{text});
  EXPECT_EQ(TakeTexts(*p.server), std::vector<std::string>{text});
  p.client->Receive(in, p.clock.Now());
  EXPECT_EQ(p.client->state(), DTLSCore::State::kConnected);
  EXPECT_TRUE(p.client->received().empty());
}

TEST(DTLSCore, LostFlightsAreSentAgainOnTheSchedule) {
  struct Case {
    Duration interval;
    std::vector<Duration> waits;  // between the first flight and each retransmission
  } cases[] = {
      {Duration(0), {1s, 2s, 4s, 8s}},
      {250ms, {250ms, 500ms, 1s}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.interval.count());
    Ends ends;
    auto client_config = ends.Client();
    client_config.flight_interval = tc.interval;
    CorePair p(client_config, ends.Server());
    p.client->Start(p.clock.Now());
    ASSERT_EQ(p.client->output().size(), 1u);
    EXPECT_EQ(HandshakeType(p.client->output()[0]), 1) << "ClientHello";
    for (Duration wait : tc.waits) {
      p.client->output().clear();  // the flight is lost
      ASSERT_TRUE(p.client->NextTimeout());
      EXPECT_EQ(*p.client->NextTimeout() - p.clock.Now(), wait);
      // OpenSSL counts a timer within 15 ms of its end as run out.
      p.clock.Advance(wait - 20ms);
      p.client->HandleTimeout(p.clock.Now());
      EXPECT_TRUE(p.client->output().empty()) << "resent early";
      p.clock.Advance(20ms);
      p.client->HandleTimeout(p.clock.Now());
      ASSERT_EQ(p.client->output().size(), 1u) << "not resent when due";
      EXPECT_EQ(HandshakeType(p.client->output()[0]), 1);
    }
    // Once the flights get through, the handshake completes.
    p.Pump();
    EXPECT_EQ(p.client->state(), DTLSCore::State::kConnected);
    EXPECT_EQ(p.server->state(), DTLSCore::State::kConnected);
  }
}

TEST(DTLSCore, ServerFlightLostMidwayIsResentAndCookieComesFirst) {
  Ends ends;
  CorePair p(ends.Client(), ends.Server());
  p.client->Start(p.clock.Now());
  p.server->Start(p.clock.Now());
  p.Deliver(*p.client, *p.server);
  // The server answers the first ClientHello with a HelloVerifyRequest only.
  ASSERT_EQ(p.server->output().size(), 1u);
  EXPECT_EQ(HandshakeType(p.server->output()[0]), 3);
  p.Deliver(*p.server, *p.client);
  p.Deliver(*p.client, *p.server);
  // Lose the server's whole second flight; the client's timer sends its ClientHello again,
  // which draws the server's flight again.
  ASSERT_GT(p.server->output().size(), 0u);
  EXPECT_EQ(HandshakeType(p.server->output()[0]), 2) << "ServerHello";
  p.server->output().clear();
  ASSERT_TRUE(p.client->NextTimeout());
  p.clock.AdvanceTo(*p.client->NextTimeout());
  p.client->HandleTimeout(p.clock.Now());
  ASSERT_EQ(p.client->output().size(), 1u);
  p.Pump();
  EXPECT_EQ(p.client->state(), DTLSCore::State::kConnected);
  EXPECT_EQ(p.server->state(), DTLSCore::State::kConnected);
}

TEST(DTLSCore, RefusedCertificateFailsBeforeAnyData) {
  for (bool client_refuses : {true, false}) {
    SCOPED_TRACE(client_refuses ? "client refuses" : "server refuses");
    Ends ends;
    (client_refuses ? ends.client_sees : ends.server_sees).want = {1, 2, 3};
    CorePair p(ends.Client(), ends.Server());
    p.client->Start(p.clock.Now());
    p.Pump();
    DTLSCore& refuser = client_refuses ? *p.client : *p.server;
    DTLSCore& other = client_refuses ? *p.server : *p.client;
    EXPECT_EQ(refuser.state(), DTLSCore::State::kFailed);
    EXPECT_NE(refuser.error().Message().find("wrong certificate"), std::string::npos)
        << refuser.error().Message();
    EXPECT_NE(other.state(), DTLSCore::State::kConnected) << "the alert reaches the peer";
    std::string data = "x";
    std::span<const uint8_t> one[] = {Bytes(data)};
    EXPECT_TRUE(refuser.Seal(one));
    EXPECT_TRUE(other.Seal(one));
    EXPECT_TRUE(refuser.received().empty());
  }
}

TEST(DTLSCore, PeerWithoutCertificateIsRefused) {
  // A server that asks for no client certificate still runs its check, on nothing.
  Ends ends;
  auto server = ends.Server();
  server.client_auth = DTLSClientAuth::kNoClientCert;
  auto client = ends.Client();
  client.certificate = nullptr;
  client.private_key = nullptr;
  CorePair p(client, server);
  p.client->Start(p.clock.Now());
  p.Pump();
  EXPECT_EQ(p.server->state(), DTLSCore::State::kFailed);
  EXPECT_NE(p.server->error().Message().find("no certificate"), std::string::npos)
      << p.server->error().Message();
  EXPECT_EQ(ends.server_sees.calls, 1);
  EXPECT_NE(p.client->state(), DTLSCore::State::kConnected);
}

TEST(DTLSCore, SRTPProfileAndKeyingMaterialAgree) {
  Ends ends;
  auto client = ends.Client();
  auto server = ends.Server();
  client.srtp_profiles = {8, 7, 1};
  server.srtp_profiles = {7, 1};
  CorePair p(client, server);
  p.client->Start(p.clock.Now());
  p.Pump();
  ASSERT_EQ(p.client->state(), DTLSCore::State::kConnected);
  EXPECT_EQ(p.client->SRTPProfile(), 7);
  EXPECT_EQ(p.server->SRTPProfile(), 7);
  auto a = p.client->ExportKeyingMaterial("EXTRACTOR-dtls_srtp", {}, 56);
  auto b = p.server->ExportKeyingMaterial("EXTRACTOR-dtls_srtp", {}, 56);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 56u);
}

TEST(DTLSCore, BadOptionsAreRefused) {
  Ends ends;
  struct Case {
    const char* name;
    std::function<void(DTLSCoreConfig&)> edit;
  } cases[] = {
      {"empty suites", [](DTLSCoreConfig& c) { c.cipher_suites = std::vector<uint16_t>{}; }},
      {"unknown suite", [](DTLSCoreConfig& c) { c.cipher_suites = std::vector<uint16_t>{0x1301}; }},
      {"unknown profile", [](DTLSCoreConfig& c) { c.srtp_profiles = {99}; }},
      {"unknown curve", [](DTLSCoreConfig& c) { c.curves = {1}; }},
      {"negative interval", [](DTLSCoreConfig& c) { c.flight_interval = -1s; }},
      {"bad auth mode", [](DTLSCoreConfig& c) { c.client_auth = static_cast<DTLSClientAuth>(5); }},
      {"bad ems mode",
       [](DTLSCoreConfig& c) {
         c.extended_master_secret = static_cast<DTLSExtendedMasterSecret>(3);
       }},
      {"key without certificate", [](DTLSCoreConfig& c) { c.certificate = nullptr; }},
  };
  for (const auto& tc : cases) {
    DTLSCoreConfig c = ends.Server();
    c.role = DTLSRole::kServer;
    tc.edit(c);
    EXPECT_FALSE(DTLSCore::New(c)) << tc.name;
  }
}

}  // namespace
}  // namespace vantrel::base::net
