// Stream reset on the association core, on virtual time: a peer's request waits for the data it
// covers and is answered on its own once that data arrives; answers to our requests; the limit
// on held requests across the TSN wrap; opening and closing many streams leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/clock.h"
#include "base/format.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/serial.h"
#include "rtc/sctp/test_ends.h"

namespace vantrel::sctp {
namespace {

using base::Time;
using namespace std::chrono_literals;

std::vector<uint8_t> ResetRequest(const End& from, uint32_t rsn, uint32_t last_tsn,
                                  std::vector<uint16_t> sis) {
  auto req = std::make_shared<ParamOutgoingResetRequest>();
  req->reconfigRequestSequenceNumber = rsn;
  req->senderLastTSN = last_tsn;
  req->streamIdentifiers = std::move(sis);
  auto c = std::make_shared<ChunkReconfig>();
  c->paramA = req;
  return Single(from, c);
}

std::vector<uint8_t> ResetResponse(const End& from, uint32_t rsn, ReconfigResult result) {
  auto resp = std::make_shared<ParamReconfigResponse>();
  resp->reconfigResponseSequenceNumber = rsn;
  resp->result = result;
  auto c = std::make_shared<ChunkReconfig>();
  c->paramA = resp;
  return Single(from, c);
}

// The reconfiguration responses of a pass, as (response sequence number, result).
std::vector<std::pair<uint32_t, ReconfigResult>> Responses(const std::vector<Packet>& ps) {
  std::vector<std::pair<uint32_t, ReconfigResult>> out;
  for (const auto& p : ps) {
    for (const auto& c : p.chunks) {
      if (c->typ != ctReconfig) continue;
      auto& rc = static_cast<ChunkReconfig&>(*c);
      if (auto r = std::dynamic_pointer_cast<ParamReconfigResponse>(rc.paramA)) {
        out.emplace_back(r->reconfigResponseSequenceNumber, r->result);
      }
    }
  }
  return out;
}

std::vector<std::shared_ptr<ParamOutgoingResetRequest>> Requests(const std::vector<Packet>& ps) {
  std::vector<std::shared_ptr<ParamOutgoingResetRequest>> out;
  for (const auto& p : ps) {
    for (const auto& c : p.chunks) {
      if (c->typ != ctReconfig) continue;
      if (auto r = std::dynamic_pointer_cast<ParamOutgoingResetRequest>(
              static_cast<ChunkReconfig&>(*c).paramA)) {
        out.push_back(r);
      }
    }
  }
  return out;
}

void Deliver(End& to, std::vector<std::vector<uint8_t>> raws, Time now) {
  for (auto& r : raws) ASSERT_FALSE(to.core->handleInbound(Bytes::Own(std::move(r)), now));
}

using R = ReconfigResult;

// The peer's reset overtakes its last message: it is held and answered "in progress"; the
// stream's reader still gets the message and sees the end only after it. When the message
// arrives, the acknowledgement step answers "performed" with no new request, and the answer
// resets our stream's sequence numbers.
TEST(Reset, HeldUntilItsDataArrives) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  auto s = a.Open(3);
  uint8_t one[10] = {1}, two[20] = {2};
  ASSERT_TRUE(s->Write(one));
  Pump(a, b, clock.Now());
  ASSERT_EQ(b.accepted.size(), 1u);
  auto r = b.accepted[0];

  ASSERT_TRUE(s->Write(two));
  ASSERT_FALSE(s->Close());
  auto out = a.Out(clock.Now());
  ASSERT_EQ(out.size(), 2u);  // the DATA, then the request
  auto reqs = Requests(out);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]->senderLastTSN, a.core->myNextTSN() - 1);
  EXPECT_EQ(reqs[0]->streamIdentifiers, std::vector<uint16_t>{3});
  std::vector<uint8_t> data_pkt = a.raw_out[0], req_pkt = a.raw_out[1];

  Deliver(b, {req_pkt}, clock.Now());
  EXPECT_EQ(Responses(b.Out(clock.Now())),
            (std::vector<std::pair<uint32_t, R>>{{reqs[0]->reconfigRequestSequenceNumber,
                                                  R::InProgress}}));
  EXPECT_EQ(b.core->heldResetCount(), 1u);
  ASSERT_NE(b.core->stream(3), nullptr);
  std::vector<uint8_t> buf(100);
  auto got = r->ReadSCTP(buf);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.n, 10u);
  EXPECT_FALSE(r->readable());

  Deliver(b, {data_pkt}, clock.Now());
  // The answer is logged as a record with its field names.
  ParamReconfigResponse performed;
  performed.reconfigResponseSequenceNumber = reqs[0]->reconfigRequestSequenceNumber;
  performed.result = R::SuccessPerformed;
  EXPECT_TRUE(b.Logged(base::Sprintf(
      "[b] RESET RESPONSE: {sourcePort:5000 destinationPort:5000 verificationTag:%d chunks:[Param "
      "A:\n %s]}",
      b.core->peerVerificationTag(), performed.String())));
  auto answer = b.Out(clock.Now());
  EXPECT_EQ(Responses(answer),
            (std::vector<std::pair<uint32_t, R>>{{reqs[0]->reconfigRequestSequenceNumber,
                                                  R::SuccessPerformed}}));
  EXPECT_EQ(b.core->heldResetCount(), 0u);
  EXPECT_EQ(b.core->stream(3), nullptr);
  got = r->ReadSCTP(buf);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.n, 20u);
  got = r->ReadSCTP(buf);
  EXPECT_TRUE(base::Is(got.err, base::kEOF)) << got.err.Message();

  ASSERT_TRUE(a.core->timer(timerReconfig).isRunning());
  Deliver(a, b.raw_out, clock.Now());
  EXPECT_TRUE(a.core->reconfigs().empty());
  EXPECT_FALSE(a.core->timer(timerReconfig).isRunning());
}

// Requests fed straight to the peer: one whose last TSN was received is performed at once; two
// held ones that one advance covers are both answered; a repeated held request is answered
// again; a request naming no stream is still performed.
TEST(Reset, PeerRequests) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  uint32_t cum = a.core->myNextTSN() - 1;  // what b has received so far
  for (uint16_t si : {1, 2, 5}) b.Open(si);

  Deliver(b, {ResetRequest(a, 100, cum, {1, 9})}, clock.Now());
  EXPECT_EQ(Responses(b.Out(clock.Now())),
            (std::vector<std::pair<uint32_t, R>>{{100, R::SuccessPerformed}}));
  EXPECT_EQ(b.core->stream(1), nullptr);

  Deliver(b, {ResetRequest(a, 101, cum + 1, {2}), ResetRequest(a, 102, cum + 2, {5}),
              ResetRequest(a, 101, cum + 1, {2})},
          clock.Now());
  EXPECT_EQ(Responses(b.Out(clock.Now())),
            (std::vector<std::pair<uint32_t, R>>{
                {101, R::InProgress}, {102, R::InProgress}, {101, R::InProgress}}));
  EXPECT_EQ(b.core->heldResetCount(), 2u);

  // Two chunks in one packet move the cumulative TSN past both requests at once.
  auto s = a.Open(7);
  uint8_t x[600] = {};
  ASSERT_TRUE(s->Write(x));
  ASSERT_TRUE(s->Write(x));
  Deliver(b, a.core->gatherOutbound(clock.Now()).packets, clock.Now());
  auto answers = Responses(b.Out(clock.Now()));
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::pair<uint32_t, R>>{{101, R::SuccessPerformed},
                                                          {102, R::SuccessPerformed}}));
  EXPECT_EQ(b.core->stream(2), nullptr);
  EXPECT_EQ(b.core->stream(5), nullptr);
  EXPECT_EQ(b.core->heldResetCount(), 0u);
}

// A request sent again after it was performed (its answer crossed the peer's retransmission, or
// was late) is answered "performed" again and resets nothing: the identifier may carry a new
// stream by then, whose reader must not see an end. A new request for the identifier still
// resets that stream.
TEST(Reset, ARepeatedRequestLeavesTheIdentifiersNextStreamAlone) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  const uint32_t cum = a.core->myNextTSN() - 1;
  b.Open(3);
  Deliver(b, {ResetRequest(a, 100, cum, {3})}, clock.Now());
  EXPECT_EQ(Responses(b.Out(clock.Now())),
            (std::vector<std::pair<uint32_t, R>>{{100, R::SuccessPerformed}}));
  ASSERT_EQ(b.core->stream(3), nullptr);

  auto next = b.Open(3);
  Deliver(b, {ResetRequest(a, 100, cum, {3})}, clock.Now());
  EXPECT_EQ(Responses(b.Out(clock.Now())),
            (std::vector<std::pair<uint32_t, R>>{{100, R::SuccessPerformed}}));
  EXPECT_EQ(b.core->stream(3), next);
  EXPECT_FALSE(next->ReadReady()) << "the new stream was ended by the old request";

  Deliver(b, {ResetRequest(a, 101, cum, {3})}, clock.Now());
  EXPECT_EQ(Responses(b.Out(clock.Now())),
            (std::vector<std::pair<uint32_t, R>>{{101, R::SuccessPerformed}}));
  EXPECT_EQ(b.core->stream(3), nullptr);
  EXPECT_TRUE(next->ReadReady());
  EXPECT_TRUE(base::Is(next->ReadSCTP({}).err, base::kEOF));
}

// Answers to our own request: "in progress" keeps it and restarts the timer, whose expiry sends
// it again unchanged; a denial or an error drops it without touching the stream's sequence
// numbers; "performed" resets them; each final answer stops the timer once nothing is left.
TEST(Reset, AnswersToOwnRequest) {
  struct Case {
    R result;
    bool kept, seq_reset;
  } cases[] = {
      {R::InProgress, true, false},      {R::Denied, false, false},
      {R::ErrorWrongSSN, false, false},  {R::ErrorBadSequenceNumber, false, false},
      {R::SuccessPerformed, false, true}, {R::SuccessNOP, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(ReconfigResultString(tc.result));
    base::VirtualClock clock;
    Config plain;  // DATA, so that the stream counts SSNs
    plain.enableInterleavingSet = true;
    End a("a", plain), b("b", plain);
    Establish(a, b, clock.Now());
    auto s = a.Open(4);
    uint8_t x[10] = {};
    ASSERT_TRUE(s->Write(x));
    Pump(a, b, clock.Now());
    ASSERT_FALSE(s->Close());
    auto reqs = Requests(a.Out(clock.Now()));
    ASSERT_EQ(reqs.size(), 1u);
    uint32_t rsn = reqs[0]->reconfigRequestSequenceNumber;

    clock.Advance(400ms);
    Deliver(a, {ResetResponse(b, rsn, tc.result)}, clock.Now());
    EXPECT_EQ(a.core->reconfigs().count(rsn), tc.kept ? 1u : 0u);
    EXPECT_EQ(a.core->timer(timerReconfig).isRunning(), tc.kept);
    EXPECT_EQ(s->nextSequenceNumber(), tc.seq_reset ? 0 : 1);
    if (tc.kept) {
      // Restarted from the answer, not from the first sending.
      EXPECT_EQ(a.core->timer(timerReconfig).deadline(), clock.Now() + 1s);
      clock.Advance(1s);
      a.core->handleTimers(clock.Now());
      auto again = Requests(a.Out(clock.Now()));
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(again[0]->reconfigRequestSequenceNumber, rsn);
      EXPECT_EQ(again[0]->senderLastTSN, reqs[0]->senderLastTSN);
      EXPECT_EQ(again[0]->streamIdentifiers, reqs[0]->streamIdentifiers);
    }
  }
}

// At 1000 held requests a new one that must wait fails and is not answered, while one already
// covered is still performed. "Must wait" is a serial comparison: across the TSN wrap a last TSN
// of 5 lies ahead of a cumulative TSN of 2^32 - 16.
TEST(Reset, HeldLimitAcrossTheWrap) {
  base::VirtualClock clock;
  End a("a", {}, 0xFFFFFFF0u + 1), b("b");
  Establish(a, b, clock.Now());
  uint32_t cum = a.core->myNextTSN() - 1;
  ASSERT_EQ(cum, 0xFFFFFFF0u);
  for (uint32_t i = 0; i < maxReconfigRequests; i++) {
    Deliver(b, {ResetRequest(a, i, cum + 1 + i, {})}, clock.Now());
  }
  EXPECT_EQ(b.core->heldResetCount(), maxReconfigRequests);
  (void)b.core->gatherOutbound(clock.Now());

  Deliver(b, {ResetRequest(a, 5000, 5, {})}, clock.Now());
  EXPECT_EQ(b.core->heldResetCount(), maxReconfigRequests);
  EXPECT_TRUE(Responses(b.Out(clock.Now())).empty());

  Deliver(b, {ResetRequest(a, 5001, cum, {})}, clock.Now());
  EXPECT_EQ(Responses(b.Out(clock.Now())),
            (std::vector<std::pair<uint32_t, R>>{{5001, R::SuccessPerformed}}));
  EXPECT_EQ(b.core->heldResetCount(), maxReconfigRequests);
}

// A RECONFIG carrying a parameter that is neither request nor response is refused as a whole.
TEST(Reset, UnexpectedParameter) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  auto c = std::make_shared<ChunkReconfig>();
  auto req = std::make_shared<ParamOutgoingResetRequest>();
  req->senderLastTSN = a.core->myNextTSN() - 1;
  c->paramA = req;
  c->paramB = std::make_shared<ParamHeartbeatInfo>();
  Deliver(b, {Single(a, c)}, clock.Now());
  EXPECT_TRUE(Responses(b.Out(clock.Now())).empty());
  EXPECT_EQ(b.core->state(), established);
  EXPECT_TRUE(b.Logged("Failed to handle chunk: unexpected parameter type: *sctp.paramHeartbeatInfo"));
}

// A thousand streams opened with a message each and closed from one side, through a lossy,
// reordering link: every reset is performed on both sides and no stream, request or held reset
// remains.
TEST(Reset, ThousandStreamsLeaveNothingBehind) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  std::vector<std::shared_ptr<Stream>> mine;
  uint8_t x[50] = {};
  for (uint16_t si = 0; si < 1000; si++) {
    mine.push_back(a.Open(si));
    ASSERT_TRUE(mine.back()->Write(x));
  }
  for (auto& s : mine) ASSERT_FALSE(s->Close());
  std::mt19937 rng(3);
  size_t dropped = 0;
  for (int round = 0; round < 3000; round++) {
    for (End* from : {&a, &b}) {
      End& to = from == &a ? b : a;
      for (auto& p : from->core->gatherOutbound(clock.Now()).packets) {
        if (rng() % 20 == 0) {
          dropped++;
          continue;
        }
        (void)to.core->handleInbound(Bytes::Own(std::move(p)), clock.Now());
      }
      from->Releases();
    }
    // b closes what the peer reset, as a data channel does.
    for (auto& s : b.accepted) (void)s->Close();
    b.accepted.clear();
    clock.Advance(10ms);
    a.core->handleTimers(clock.Now());
    b.core->handleTimers(clock.Now());
    if (a.core->streamCount() == 0 && b.core->streamCount() == 0 && a.core->reconfigs().empty() &&
        b.core->reconfigs().empty() && a.core->inflightCount() == 0 &&
        b.core->inflightCount() == 0) {
      break;
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(a.core->streamCount(), 0u);
  EXPECT_EQ(b.core->streamCount(), 0u);
  EXPECT_TRUE(a.core->reconfigs().empty());
  EXPECT_TRUE(b.core->reconfigs().empty());
  EXPECT_EQ(a.core->heldResetCount(), 0u);
  EXPECT_EQ(b.core->heldResetCount(), 0u);
  EXPECT_GT(a.core->wireCounts().ChunksReconfig, 0u);
}

// A stream the peer opened and nobody took is refused: it leaves the table at once, what the
// peer still sends on it is acknowledged and dropped without making another stream, and once the
// peer has reset its side the identifier carries a new stream again.
TEST(Reset, RefusedStreamHoldsNothingUntilThePeerResets) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  auto mine = a.Open(5);
  ASSERT_TRUE(mine->Write(std::vector<uint8_t>{1}));
  Pump(a, b, clock.Now());
  ASSERT_EQ(b.accepted.size(), 1u);
  std::shared_ptr<Stream> refused = b.accepted[0];
  b.accepted.clear();
  b.core->refuseStream(refused);
  ASSERT_FALSE(refused->Close());
  EXPECT_EQ(b.core->streamCount(), 0u);
  EXPECT_TRUE(b.core->refused(5));
  // More from the peer before it learns of the refusal: acknowledged, dropped, no new stream.
  ASSERT_TRUE(mine->Write(std::vector<uint8_t>(2000, 2)));
  auto data = a.core->gatherOutbound(clock.Now()).packets;
  ASSERT_FALSE(data.empty());
  Deliver(b, std::move(data), clock.Now());
  EXPECT_TRUE(b.accepted.empty());
  EXPECT_EQ(b.core->streamCount(), 0u);
  EXPECT_EQ(b.core->payloadQueue().getcumulativeTSN(), a.core->myNextTSN() - 1);
  EXPECT_EQ(refused->getNumBytesInReassemblyQueue(), 0u);
  // b's reset reaches a, whose stream ends; a closes it as a data channel does, and the peer's
  // reset frees the identifier.
  Pump(a, b, clock.Now());
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(base::Is(mine->ReadSCTP(buf).err, base::kEOF));
  ASSERT_FALSE(mine->Close());
  Pump(a, b, clock.Now());
  EXPECT_FALSE(b.core->refused(5));
  auto again = a.Open(5);
  ASSERT_TRUE(again->Write(std::vector<uint8_t>{3}));
  Pump(a, b, clock.Now());
  ASSERT_EQ(b.accepted.size(), 1u);
  auto r = b.accepted[0]->ReadSCTP(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(buf[0], 3);
}

}  // namespace
}  // namespace vantrel::sctp
