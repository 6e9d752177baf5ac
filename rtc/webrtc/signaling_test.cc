#include "rtc/webrtc/signaling.h"

#include <gtest/gtest.h>

#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"

namespace vantrel::webrtc {
namespace {

using S = SignalingState;
using Op = stateChangeOp;

TEST(Signaling, Texts) {
  EXPECT_EQ(String(S::kHaveRemotePranswer), "have-remote-pranswer");
  EXPECT_EQ(String(S::kUnknown), "unknown");
  EXPECT_EQ(String(static_cast<S>(7)), "unknown");
  EXPECT_EQ(String(Op::kSetRemote), "SetRemote");
  EXPECT_EQ(String(static_cast<Op>(0)), "Unknown State Change Operation");
}

// Every combination of state, operation and type: exactly the eight JSEP rows pass, each to its
// own state; everything else keeps the state and names the refused transition.
TEST(Signaling, TransitionTable) {
  struct Row {
    S from;
    Op op;
    SDPType type;
    S to;
  };
  const Row allowed[] = {
      {S::kStable, Op::kSetLocal, SDPType::kOffer, S::kHaveLocalOffer},
      {S::kStable, Op::kSetRemote, SDPType::kOffer, S::kHaveRemoteOffer},
      {S::kHaveLocalOffer, Op::kSetRemote, SDPType::kPranswer, S::kHaveRemotePranswer},
      {S::kHaveLocalOffer, Op::kSetRemote, SDPType::kAnswer, S::kStable},
      {S::kHaveRemoteOffer, Op::kSetLocal, SDPType::kPranswer, S::kHaveLocalPranswer},
      {S::kHaveRemoteOffer, Op::kSetLocal, SDPType::kAnswer, S::kStable},
      {S::kHaveLocalPranswer, Op::kSetLocal, SDPType::kAnswer, S::kStable},
      {S::kHaveRemotePranswer, Op::kSetRemote, SDPType::kAnswer, S::kStable},
  };
  int passed = 0;
  for (int from = 0; from <= 6; ++from) {
    for (Op op : {Op::kSetLocal, Op::kSetRemote}) {
      for (int type = 1; type <= 4; ++type) {
        for (int to = 0; to <= 6; ++to) {
          auto [got, err] = checkNextSignalingState(static_cast<S>(from), static_cast<S>(to), op,
                                                    static_cast<SDPType>(type));
          bool want = false;
          for (const Row& r : allowed) {
            want = want || (r.from == static_cast<S>(from) && r.op == op &&
                            r.type == static_cast<SDPType>(type) && r.to == static_cast<S>(to));
          }
          EXPECT_EQ(!err, want) << from << " " << String(op) << " " << type << " " << to;
          EXPECT_EQ(got, want ? static_cast<S>(to) : static_cast<S>(from));
          if (err) {
            EXPECT_NE(base::As<rtcerr::InvalidModificationError>(err), nullptr);
          }
          passed += want;
        }
      }
    }
  }
  EXPECT_EQ(passed, 8);

  struct Refusal {
    S from;
    Op op;
    SDPType type;
    S to;
    std::string text;
  };
  const Refusal refusals[] = {
      {S::kHaveLocalOffer, Op::kSetLocal, SDPType::kOffer, S::kHaveLocalOffer,
       "InvalidModificationError: invalid proposed signaling state transition: "
       "have-local-offer->SetLocal(offer)->have-local-offer"},
      {S::kStable, Op::kSetRemote, SDPType::kAnswer, S::kStable,
       "InvalidModificationError: invalid proposed signaling state transition: "
       "stable->SetRemote(answer)->stable"},
      {S::kStable, Op::kSetLocal, SDPType::kRollback, S::kStable,
       "InvalidModificationError: can't rollback from stable state"},
      {S::kHaveRemoteOffer, Op::kSetRemote, SDPType::kRollback, S::kStable,
       "InvalidModificationError: invalid proposed signaling state transition: "
       "have-remote-offer->SetRemote(rollback)->stable"},
      {S::kClosed, Op::kSetRemote, SDPType::kOffer, S::kHaveRemoteOffer,
       "InvalidModificationError: invalid proposed signaling state transition: "
       "closed->SetRemote(offer)->have-remote-offer"},
  };
  for (const Refusal& r : refusals) {
    auto [got, err] = checkNextSignalingState(r.from, r.to, r.op, r.type);
    EXPECT_EQ(got, r.from);
    EXPECT_EQ(err.Message(), r.text);
  }
  EXPECT_TRUE(base::Is(
      checkNextSignalingState(S::kStable, S::kStable, Op::kSetLocal, SDPType::kRollback).second,
      errSignalingStateCannotRollback));
  EXPECT_TRUE(base::Is(
      checkNextSignalingState(S::kStable, S::kStable, Op::kSetLocal, SDPType::kAnswer).second,
      errSignalingStateProposedTransitionInvalid));
}

SessionDescription Desc(SDPType type, std::string text) { return {type, std::move(text), nullptr}; }

TEST(Signaling, SetDescriptionRefusals) {
  SignalingDescriptions d;
  d.lastOffer = "offer text";
  d.lastAnswer = "answer text";
  struct Case {
    S state;
    bool closed;
    SessionDescription desc;
    Op op;
    std::string text;
  };
  const Case cases[] = {
      {S::kStable, true, Desc(SDPType::kOffer, "offer text"), Op::kSetLocal,
       "InvalidStateError: connection closed"},
      {S::kStable, false, Desc(SDPType::kUnknown, ""), Op::kSetRemote,
       "TypeError: provided value is not a valid enum value of type SDPType: '0' is not a valid "
       "enum value of type SDPType"},
      {S::kStable, false, Desc(static_cast<SDPType>(5), ""), Op::kSetRemote,
       "TypeError: provided value is not a valid enum value of type SDPType: '5' is not a valid "
       "enum value of type SDPType"},
      // One character off the offer created last.
      {S::kStable, false, Desc(SDPType::kOffer, "offer texT"), Op::kSetLocal,
       "InvalidModificationError: new sdp does not match previous offer"},
      {S::kHaveRemoteOffer, false, Desc(SDPType::kAnswer, "offer text"), Op::kSetLocal,
       "InvalidModificationError: new sdp does not match previous answer"},
      {S::kHaveRemoteOffer, false, Desc(SDPType::kPranswer, ""), Op::kSetLocal,
       "InvalidModificationError: new sdp does not match previous answer"},
      {S::kHaveLocalOffer, false, Desc(SDPType::kOffer, "offer text"), Op::kSetLocal,
       "InvalidModificationError: invalid proposed signaling state transition: "
       "have-local-offer->SetLocal(offer)->have-local-offer"},
      {S::kHaveLocalOffer, false, Desc(SDPType::kOffer, "x"), Op::kSetRemote,
       "InvalidModificationError: invalid proposed signaling state transition: "
       "have-local-offer->SetRemote(offer)->have-remote-offer"},
      {S::kStable, false, Desc(SDPType::kAnswer, "x"), Op::kSetRemote,
       "InvalidModificationError: invalid proposed signaling state transition: "
       "stable->SetRemote(answer)->stable"},
      {S::kHaveRemoteOffer, false, Desc(SDPType::kRollback, ""), Op::kSetRemote,
       "InvalidModificationError: invalid proposed signaling state transition: "
       "have-remote-offer->SetRemote(rollback)->stable"},
  };
  for (const Case& c : cases) {
    SignalingDescriptions copy = d;
    copy.pendingRemoteDescription = Desc(SDPType::kOffer, "pending");
    auto got = setDescription(c.state, c.closed, copy, c.desc, c.op);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.text);
    // Nothing moved.
    EXPECT_FALSE(copy.pendingLocalDescription);
    EXPECT_FALSE(copy.currentLocalDescription);
    ASSERT_TRUE(copy.pendingRemoteDescription);
    EXPECT_EQ(copy.pendingRemoteDescription->SDP, "pending");
  }
}

TEST(Signaling, SetDescriptionMoves) {
  // The peer offers, this side answers with the text it created.
  SignalingDescriptions d;
  d.lastAnswer = "my answer";
  auto s = setDescription(S::kStable, false, d, Desc(SDPType::kOffer, "their offer"),
                          Op::kSetRemote);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, S::kHaveRemoteOffer);
  EXPECT_EQ(d.pendingRemoteDescription->SDP, "their offer");
  s = setDescription(*s, false, d, Desc(SDPType::kAnswer, "my answer"), Op::kSetLocal);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, S::kStable);
  EXPECT_EQ(d.currentRemoteDescription->SDP, "their offer");
  EXPECT_EQ(d.currentLocalDescription->SDP, "my answer");
  EXPECT_FALSE(d.pendingRemoteDescription);
  EXPECT_FALSE(d.pendingLocalDescription);

  // This side offers; a provisional answer, then the final one.
  d.lastOffer = "my offer";
  s = setDescription(*s, false, d, Desc(SDPType::kOffer, "my offer"), Op::kSetLocal);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, S::kHaveLocalOffer);
  EXPECT_EQ(d.pendingLocalDescription->SDP, "my offer");
  EXPECT_EQ(d.currentLocalDescription->SDP, "my answer");
  s = setDescription(*s, false, d, Desc(SDPType::kPranswer, "their pranswer"), Op::kSetRemote);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, S::kHaveRemotePranswer);
  EXPECT_EQ(d.pendingRemoteDescription->SDP, "their pranswer");
  s = setDescription(*s, false, d, Desc(SDPType::kAnswer, "their answer"), Op::kSetRemote);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, S::kStable);
  EXPECT_EQ(d.currentRemoteDescription->SDP, "their answer");
  EXPECT_EQ(d.currentLocalDescription->SDP, "my offer");
  EXPECT_FALSE(d.pendingRemoteDescription);
  EXPECT_FALSE(d.pendingLocalDescription);

  // A local provisional answer to the peer's offer, then the final one.
  d.lastAnswer = "my pranswer";
  s = setDescription(*s, false, d, Desc(SDPType::kOffer, "offer 2"), Op::kSetRemote);
  s = setDescription(*s, false, d, Desc(SDPType::kPranswer, "my pranswer"), Op::kSetLocal);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, S::kHaveLocalPranswer);
  EXPECT_EQ(d.pendingLocalDescription->SDP, "my pranswer");
  s = setDescription(*s, false, d, Desc(SDPType::kAnswer, "my pranswer"), Op::kSetLocal);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, S::kStable);
  EXPECT_EQ(d.currentRemoteDescription->SDP, "offer 2");
  EXPECT_EQ(d.currentLocalDescription->SDP, "my pranswer");
}

SessionDescription Parsed(SDPType type, std::string_view body) {
  SessionDescription d{type, "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + std::string(body),
                       nullptr};
  EXPECT_TRUE(d.Unmarshal()) << body;
  return d;
}

TEST(Signaling, NegotiationNeeded) {
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n";
  SignalingDescriptions d;
  // No current local description: needed, whatever else there is.
  EXPECT_TRUE(checkNegotiationNeeded(d, 0, {}));
  // A data channel created before the first exchange: needed until an application section is
  // current.
  d.currentLocalDescription = Parsed(SDPType::kOffer, "");
  EXPECT_FALSE(checkNegotiationNeeded(d, 0, {}));
  EXPECT_TRUE(checkNegotiationNeeded(d, 1, {}));
  d.currentLocalDescription = Parsed(SDPType::kOffer, app);
  EXPECT_FALSE(checkNegotiationNeeded(d, 1, {}));
  // A description without a model is parsed for the check.
  d.currentLocalDescription->parsed.reset();
  EXPECT_FALSE(checkNegotiationNeeded(d, 1, {}));

  TransceiverView sender{"1", RTPTransceiverDirection::kSendrecv, true, true, "s", "t"};
  struct Case {
    std::string name;
    SessionDescription local;
    std::optional<SessionDescription> remote;
    TransceiverView t;
    bool needed;
  };
  TransceiverView no_sender = sender;
  no_sender.has_sender = false;
  TransceiverView no_track = sender;
  no_track.sender_has_track = false;
  TransceiverView recv{"1", RTPTransceiverDirection::kRecvonly, false, false, "", ""};
  const Case cases[] = {
      {"section missing", Parsed(SDPType::kOffer, app), std::nullopt, sender, true},
      {"sender missing", Parsed(SDPType::kAnswer, video + "a=sendrecv\r\n"), std::nullopt,
       no_sender, true},
      {"no track: the rest is skipped", Parsed(SDPType::kOffer, video), std::nullopt, no_track,
       false},
      {"msid missing", Parsed(SDPType::kAnswer, video + "a=sendrecv\r\n"), std::nullopt, sender,
       true},
      {"other track", Parsed(SDPType::kAnswer, video + "a=sendrecv\r\na=msid:s u\r\n"),
       std::nullopt, sender, true},
      {"answer with the direction",
       Parsed(SDPType::kAnswer, video + "a=msid:s t\r\na=sendrecv\r\n"), std::nullopt, sender,
       false},
      {"answer without the direction",
       Parsed(SDPType::kAnswer, video + "a=msid:s t\r\na=sendonly\r\n"), std::nullopt, sender,
       true},
      {"offer without a remote section", Parsed(SDPType::kOffer, video + "a=msid:s t\r\n"),
       std::nullopt, sender, true},
      {"offer, local direction matches",
       Parsed(SDPType::kOffer, video + "a=msid:s t\r\na=sendrecv\r\n"),
       Parsed(SDPType::kAnswer, video + "a=inactive\r\n"), sender, false},
      {"offer, remote direction matches reversed", Parsed(SDPType::kOffer, video + "a=inactive\r\n"),
       Parsed(SDPType::kAnswer, video + "a=sendonly\r\n"), recv, false},
      {"offer, neither matches", Parsed(SDPType::kOffer, video + "a=inactive\r\n"),
       Parsed(SDPType::kAnswer, video + "a=recvonly\r\n"), recv, true},
  };
  for (const Case& c : cases) {
    SignalingDescriptions s;
    s.currentLocalDescription = c.local;
    s.currentRemoteDescription = c.remote;
    TransceiverView views[] = {c.t};
    EXPECT_EQ(checkNegotiationNeeded(s, 0, views), c.needed) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::webrtc
