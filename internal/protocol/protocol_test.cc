#include "internal/protocol/protocol.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/json.h"
#include "base/text.h"

namespace vantrel::protocol {
namespace {

TEST(EnvelopeTest, EncodesInFieldOrderAndLeavesOutEmptyFields) {
  struct Case {
    const char* name;
    Envelope env;
    std::string want;
  };
  Envelope full{.kind = "offer",
                .to = "dev-b",
                .from = "dev-a",
                .device_id = "dev-a",
                .reason = "why",
                .about = "dev-c",
                .payload = R"({"type":"offer","sdp":"v=0"})",
                .sent_at = 1700000000123,
                .relayed_at = 1700000000456,
                .cert = std::string("\x30\x82\x01\x00", 4),
                .proof = "sig",
                .proof_at = -5};
  Case cases[] = {
      {"kind only", Envelope{.kind = "ready"}, R"({"kind":"ready"})"},
      {"every field", full,
       R"({"kind":"offer","to":"dev-b","from":"dev-a","device_id":"dev-a","reason":"why",)"
       R"("about":"dev-c","payload":{"type":"offer","sdp":"v=0"},"sent_at":1700000000123,)"
       R"("relayed_at":1700000000456,"cert":"MIIBAA==","proof":"c2ln","proof_at":-5})"},
      // The payload is embedded as a value (compacted, as the server's encoder does), never as
      // a string holding one.
      {"payload with spaces", Envelope{.kind = "tunnel_claims", .payload = R"({ "peers" : [] })"},
       R"({"kind":"tunnel_claims","payload":{"peers":[]}})"},
  };
  for (const Case& c : cases) {
    auto text = EncodeEnvelope(c.env);
    ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
    EXPECT_EQ(*text, c.want) << c.name;
  }
  EXPECT_FALSE(EncodeEnvelope(Envelope{.kind = "offer", .payload = "{not json"}));
}

TEST(EnvelopeTest, DecodesAnyOrderKeepsPayloadBytesAndIgnoresUnknownMembers) {
  const std::string text =
      R"({"proof_at":7,"payload":{"sdp":"v=0\r\n", "type":"answer"},"extra":[1,2],)"
      R"("Kind":"answer","FROM":"dev-a","sent_at":12,"cert":"MIIBAA==","proof":"c2ln"})";
  auto e = DecodeEnvelope(text);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->kind, "answer");
  EXPECT_EQ(e->from, "dev-a");
  EXPECT_EQ(e->payload, R"({"sdp":"v=0\r\n", "type":"answer"})");
  EXPECT_EQ(e->sent_at, 12);
  EXPECT_EQ(e->proof_at, 7);
  EXPECT_EQ(e->cert, std::string("\x30\x82\x01\x00", 4));
  EXPECT_EQ(e->proof, "sig");

  // What was encoded comes back equal.
  Envelope hello{.kind = "hello", .device_id = "d1", .cert = "abc", .proof = "xyz",
                 .proof_at = 99};
  auto back = DecodeEnvelope(*EncodeEnvelope(hello));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, hello);

  for (const char* bad : {R"([1])", R"({"kind":5})", R"({"cert":"!!"})", R"({"sent_at":1.5})",
                          R"({"kind":"x"} trailing)", ""}) {
    EXPECT_FALSE(DecodeEnvelope(bad)) << bad;
  }
}

TEST(PayloadTest, CandidateWritesPresentZeroAndEmptyButLeavesOutAbsent) {
  struct Case {
    Candidate c;
    std::string want;
  };
  Case cases[] = {
      {{.candidate = "candidate:1"}, R"({"candidate":"candidate:1"})"},
      {{.candidate = "c", .sdp_mid = "", .sdp_mline_index = 0},
       R"({"candidate":"c","sdp_mid":"","sdp_mline_index":0})"},
      {{.candidate = "c", .sdp_mid = "0", .sdp_mline_index = 65535},
       R"({"candidate":"c","sdp_mid":"0","sdp_mline_index":65535})"},
  };
  for (const Case& c : cases) {
    auto text = EncodeCandidate(c.c);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    auto back = DecodeCandidate(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.c) << c.want;
  }
  EXPECT_FALSE(DecodeCandidate(R"({"candidate":"c","sdp_mline_index":65536})"));
  EXPECT_FALSE(DecodeCandidate(R"({"candidate":"c","sdp_mline_index":-1})"));
}

TEST(PayloadTest, ListsAreNeverNullAndRecordsRoundTrip) {
  EXPECT_EQ(*EncodeTunnelClaims({}), R"({"peers":[]})");
  EXPECT_EQ(*EncodeTunnelClaims({.peers = {"a", "b"}}), R"({"peers":["a","b"]})");
  EXPECT_EQ(DecodeTunnelClaims(R"({"peers":null})")->peers.size(), 0u);
  EXPECT_FALSE(DecodeTunnelClaims(R"({"peers":[1]})"));

  TURNCredential cred{.username = "1700:dev", .password = "p/w=", .ttl = 86400,
                      .uris = {"turn:127.0.0.1:3478?transport=udp"}};
  auto text = EncodeTURNCredential(cred);
  EXPECT_EQ(*text,
            R"({"username":"1700:dev","password":"p/w=","ttl":86400,)"
            R"("uris":["turn:127.0.0.1:3478?transport=udp"]})");
  EXPECT_EQ(*DecodeTURNCredential(*text), cred);
  EXPECT_EQ(*EncodeTURNCredential({}), R"({"username":"","password":"","ttl":0,"uris":[]})");

  ReleaseNotice n{.manifest = R"({"version":"1.2.3"})", .sig = R"({"alg":"ed25519"})"};
  EXPECT_EQ(*EncodeReleaseNotice(n),
            R"({"manifest":"{\"version\":\"1.2.3\"}","sig":"{\"alg\":\"ed25519\"}"})");
  EXPECT_EQ(*DecodeReleaseNotice(*EncodeReleaseNotice(n)), n);

  EXPECT_EQ(*EncodeSessionDescription({.type = "offer", .sdp = "v=0"}),
            R"({"type":"offer","sdp":"v=0"})");
  EXPECT_EQ(*EncodeSessionDescription({.type = "offer", .sdp = "", .restart = true}),
            R"({"type":"offer","sdp":"","restart":true})");
}

TEST(RestartOfferTest, OnlyAnOfferWithRestartSet) {
  struct Case {
    Envelope e;
    bool want;
  };
  Case cases[] = {
      {{.kind = "offer", .payload = R"({"type":"offer","sdp":"x","restart":true})"}, true},
      {{.kind = "offer", .payload = R"({"type":"offer","sdp":"x"})"}, false},
      {{.kind = "answer", .payload = R"({"type":"answer","sdp":"x","restart":true})"}, false},
      {{.kind = "offer"}, false},
      {{.kind = "offer", .payload = "not json"}, false},
      {{.kind = "offer", .payload = R"({"restart":"yes"})"}, false},
      {{.kind = "offer", .payload = "null"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(RestartOffer(c.e), c.want) << c.e.kind << c.e.payload;
}

TEST(VerdictFloorTest, TextForms) {
  EXPECT_EQ(String(VerdictNoAnswer), "no answer");
  EXPECT_EQ(String(VerdictAbsent), "absent");
  EXPECT_EQ(String(VerdictHeld), "held");
  EXPECT_EQ(String(VerdictGone), "gone");
  EXPECT_EQ(String(static_cast<Verdict>(7)), "no answer");
  EXPECT_EQ(String(FloorUnknown), "no answer");
  EXPECT_EQ(String(FloorGranted), "granted");
  EXPECT_EQ(String(FloorYielded), "yielded");
  EXPECT_EQ(String(static_cast<Floor>(-1)), "no answer");
}

TEST(NamesTest, DeviceNamesCountCodePoints) {
  std::string korean64;
  for (int i = 0; i < 64; ++i) korean64 += "\xED\x95\x9C";  // 한, three bytes each
  struct Case {
    std::string name;
    bool want;
  };
  Case cases[] = {
      {"laptop", true},
      {korean64, true},
      {korean64 + "a", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {":laptop", false},
      {"lap:top", false},
      {"laptop:", false},
      {std::string(63, 'a') + "\xff", true},  // an invalid byte counts as one character
      {std::string(64, 'a') + "\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidDeviceName(c.name), c.want) << c.name;
}

TEST(NamesTest, TagShape) {
  struct Case {
    std::string tag;
    bool want;
  };
  Case cases[] = {
      {"a", true},          {"acme", true},          {"a-1", true},
      {"0", true},          {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},                 {"", false},
      {"-a", false},        {"a-", false},           {"-", false},
      {"Acme", false},      {"a_b", false},          {"a b", false},
      {"a.b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TagShape(c.tag), c.want) << c.tag;
}

TEST(HelloProofTest, ExactBytes) {
  // SHA-256("tok") computed independently.
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest("tok", 3, d, &n, EVP_sha256(), nullptr);
  std::string hex = base::text::HexEncode(std::span<const uint8_t>(d, n));
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(HelloProofMessage("dev-1", "tok", 1700000000),
            "vantrel hello v1\ndev-1\n" + hex + "\n1700000000");
  EXPECT_EQ(HelloProofMessage("", "tok", -3), "vantrel hello v1\n\n" + hex + "\n-3");
  // The digest of the empty token is the well-known one.
  EXPECT_EQ(HelloProofMessage("x", "", 0),
            "vantrel hello v1\nx\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n0");
}

}  // namespace
}  // namespace vantrel::protocol
