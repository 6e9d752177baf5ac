// Signed manifests from two independent signers (the openssl program and the development control
// server's signer), every way a notice can fail to be taken, version comparison, the file check
// and the choice of file.
#include "internal/release/release.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "base/format.h"
#include "base/text.h"
#include "internal/release/keys.h"
#include "internal/release/releasetest/openssl.h"
#include "internal/release/releasetest/trust.h"
#include "tools/controlserver/crypto.h"

namespace vantrel::release {
namespace {

namespace fs = std::filesystem;
using releasetest::OpensslKey;

// A manifest as a publisher writes it: members we do not know, a file with a flavor.
constexpr std::string_view kManifest =
    R"({"version":"2.4.6","notes":"faster tunnels","files":[)"
    R"({"name":"vantrel-setup-2.4.6-v.exe","platform":"linux","arch":"amd64","flavor":"v",)"
    R"("kind":"exe","size":1234,"sha256":"ab12","mirror":"x"},)"
    R"({"name":"vantrel-setup-2.4.6.exe","platform":"linux","arch":"amd64","kind":"exe",)"
    R"("size":99,"sha256":"CD34"}]})";

class ReleaseSigned : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "release-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    auto a = releasetest::MakeKey(dir_, "a");
    ASSERT_TRUE(a) << a.error().Message();
    key_ = *a;
    auto b = releasetest::MakeKey(dir_, "b");
    ASSERT_TRUE(b) << b.error().Message();
    other_ = *b;
    auto signer = controlserver::ReleaseSigner::Load(key_.pem);
    ASSERT_TRUE(signer) << signer.error().Message();
    signer_ = std::move(*signer);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The signature record over manifest by the openssl program or by the control server's signer.
  std::string BySsl(std::string_view manifest, const OpensslKey& key) {
    auto sig = releasetest::Sign(key, manifest, dir_);
    EXPECT_TRUE(sig) << sig.error().Message();
    return sig.value_or("");
  }
  std::string ByServer(std::string_view manifest) {
    auto sig = signer_->SignManifest(manifest);
    EXPECT_TRUE(sig) << sig.error().Message();
    return sig.value_or("");
  }
  // A record with the key's id and `raw` as its signature bytes, Base64 by `encode`.
  std::string Record(
      const std::string& raw, std::function<std::string(std::string_view)> encode =
                                  [](std::string_view s) { return base::text::Base64Encode(s); }) {
    return *Encode(Signature{KeyID(key_.pub), encode(raw)});
  }

  std::string dir_;
  OpensslKey key_, other_;
  std::unique_ptr<controlserver::ReleaseSigner> signer_;
};

TEST_F(ReleaseSigned, BothSignersAreTakenAndTheManifestReadAsSigned) {
  // The two signers agree on the key's id and on the signature itself (Ed25519 is deterministic).
  EXPECT_EQ(KeyID(key_.pub), signer_->KeyID());
  EXPECT_EQ(base::text::HexEncode(
                std::string_view(reinterpret_cast<const char*>(key_.pub.data()), key_.pub.size())),
            signer_->PublicKeyHex());
  EXPECT_EQ(BySsl(kManifest, key_), ByServer(kManifest));

  Manifest want;
  want.version = "2.4.6";
  want.files = {{"vantrel-setup-2.4.6-v.exe", "linux", "amd64", "v", "exe", 1234, "ab12"},
                {"vantrel-setup-2.4.6.exe", "linux", "amd64", "", "exe", 99, "CD34"}};
  for (const std::string& sig : {BySsl(kManifest, key_), ByServer(kManifest)}) {
    // A key of another id before the signing one is skipped, not tried and failed.
    auto m = VerifyWith({other_.pub, key_.pub}, kManifest, sig);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(*m, want);
  }
}

TEST_F(ReleaseSigned, EverySignatureFaultIsABadSignature) {
  const std::string id = KeyID(key_.pub);
  auto raw = releasetest::SignRaw(key_, kManifest, dir_);
  ASSERT_TRUE(raw) << raw.error().Message();
  const std::string untrusted =
      base::Sprintf("release: the manifest is not signed by a trusted key (key %q)", id);
  const std::string malformed =
      "release: the manifest is not signed by a trusted key: "
      "malformed signature";
  std::string changed(kManifest);
  changed[changed.find("2.4.6")] = '3';

  struct Case {
    std::string name;
    std::vector<PublicKey> keys;
    std::string manifest;
    std::string sig;
    std::string want;  // the whole text, or a prefix when it ends in "..."
  };
  std::vector<Case> cases = {
      {"one byte changed", {key_.pub}, changed, BySsl(kManifest, key_), untrusted},
      {"space before", {key_.pub}, " " + std::string(kManifest), ByServer(kManifest), untrusted},
      {"line feed after",
       {key_.pub},
       std::string(kManifest) + "\n",
       ByServer(kManifest),
       untrusted},
      {"key id in upper case",
       {key_.pub},
       std::string(kManifest),
       *Encode(Signature{base::text::ToUpper(id), base::text::Base64Encode(*raw)}),
       base::Sprintf("release: the manifest is not signed by a trusted key (key %q)",
                     base::text::ToUpper(id))},
      {"a key we do not trust",
       {key_.pub},
       std::string(kManifest),
       BySsl(kManifest, other_),
       base::Sprintf("release: the manifest is not signed by a trusted key (key %q)",
                     KeyID(other_.pub))},
      {"no keys at all", {}, std::string(kManifest), ByServer(kManifest), untrusted},
      {"unpadded",
       {key_.pub},
       std::string(kManifest),
       Record(*raw, [](std::string_view s) { return base::text::Base64RawEncode(s); }),
       malformed},
      {"63 bytes", {key_.pub}, std::string(kManifest), Record(raw->substr(0, 63)), malformed},
      {"65 bytes", {key_.pub}, std::string(kManifest), Record(*raw + "x"), malformed},
      {"not JSON",
       {key_.pub},
       std::string(kManifest),
       "sig",
       "release: the manifest is not signed by a trusted key: unreadable signature: invalid "
       "character 's' looking for beginning of value"},
      {"sig of the wrong kind",
       {key_.pub},
       std::string(kManifest),
       R"({"key":")" + id + R"(","sig":64})",
       "release: the manifest is not signed by a trusted key: unreadable signature: ..."},
  };
  // The URL-safe alphabet differs from the standard one only where the signature's Base64 holds
  // a "+" or a "/" (some signatures have neither, and are then the genuine record).
  if (base::text::Base64Encode(*raw) != base::text::Base64URLEncode(*raw)) {
    cases.push_back(
        {"URL alphabet",
         {key_.pub},
         std::string(kManifest),
         Record(*raw, [](std::string_view s) { return base::text::Base64URLEncode(s); }),
         malformed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = VerifyWith(c.keys, c.manifest, c.sig);
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), ErrBadSignature));
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(m.error().Message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << m.error().Message();
    } else {
      EXPECT_EQ(m.error().Message(), c.want);
    }
  }
}

TEST_F(ReleaseSigned, ASignedManifestMustParseAndNameAVersion) {
  struct Case {
    std::string manifest;
    std::string want;
  } cases[] = {
      {"2.4.6",
       "release: signed manifest does not parse: invalid character '.' after top-level "
       "value"},
      {R"({"version":"2.4.6","files":{}})",
       "release: signed manifest does not parse: json: cannot unmarshal object into Go struct "
       "field .files of type []release.File"},
      {R"({"version":"2.4.6","files":[{"size":"12"}]})",
       "release: signed manifest does not parse: ..."},
      {R"({"files":[]})", "release: signed manifest has no version"},
      {R"({"version":"","files":[]})", "release: signed manifest has no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto m = VerifyWith({key_.pub}, c.manifest, BySsl(c.manifest, key_));
    ASSERT_FALSE(m);
    EXPECT_FALSE(base::Is(m.error(), ErrBadSignature));
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(m.error().Message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << m.error().Message();
    } else {
      EXPECT_EQ(m.error().Message(), c.want);
    }
  }
}

TEST_F(ReleaseSigned, VerifyTrustsTheBuiltInKeyAndATestsKeyOnlyThroughTheHook) {
  const std::string sig = ByServer(kManifest);
  auto m = Verify(kManifest, sig);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrBadSignature));
  {
    releasetest::Trust trust({key_.pub});
    auto taken = Verify(kManifest, sig);
    ASSERT_TRUE(taken) << taken.error().Message();
    EXPECT_EQ(taken->version, "2.4.6");
  }
  EXPECT_FALSE(Verify(kManifest, sig));
}

TEST(ReleaseKeys, TheBuiltInListHoldsOneKeyAndBadEntriesAreSkipped) {
  ASSERT_EQ(releaseKeys.size(), 1u);
  ASSERT_EQ(builtInKeys().size(), 1u);
  EXPECT_EQ(base::text::HexEncode(
                std::string_view(reinterpret_cast<const char*>(builtInKeys()[0].data()), 32)),
            base::text::ToLower(releaseKeys[0]));

  const std::string a(64, 'a'),
      b = "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A";
  const std::vector<PublicKey> keys =
      trusted({std::string(62, 'a'), a, std::string(66, 'a'), "zz" + std::string(62, 'a'),
               std::string(63, 'a'), "", b});
  ASSERT_EQ(keys.size(), 2u);
  PublicKey aa;
  aa.fill(0xaa);
  EXPECT_EQ(keys[0], aa);
  // The public key of RFC 8032's first test vector, and its id worked out by sha256sum.
  EXPECT_EQ(KeyID(keys[1]), "21fe31dfa154a261");
}

TEST(ReleaseNewer, ComparesDottedNumbersByValue) {
  struct Case {
    std::string_view have, offered;
    bool newer;
  } cases[] = {
      {"2.4.5", "2.4.6", true},
      {"2.4.5", "v2.5", true},
      {"2.4.5", "2.4.5.1", true},
      {"2.4.5", "2.10", true},
      {"2.4.5", " 2.4.6\n", true},
      {"v2.4.5", "2.4.6+build.7", true},
      {"2.4.5", "2.4.5-beta", false},
      {"2.4.5", "2.4.5 (test)", false},
      {"2.4.5", "2.4.5", false},
      {"2.4", "2.4.0", false},
      {"2.4.0", "2.4", false},
      {"2.4.6", "2.4.5", false},
      {"2.4.05", "2.4.6", true},
      {"2.4.5", "2.4..6", false},
      {"2.4.5", "V2.4.6", false},
      {"2.4.5", "vv2.4.6", false},
      {"2.4.5", "2.4.6.", false},
      {"2.4.5", "2.4.６", false},
      {"2.4.5", "", false},
      {"2.4.5", "-2.4.6", false},
      {"latest", "2.4.6", false},
      {"", "2.4.6", false},
      // Parts beyond 64 bits compare by their decimal value and never wrap.
      {"2.4.5", "2.4.18446744073709551617", true},
      {"2.4.18446744073709551617", "2.4.6", false},
      {"2.4.18446744073709551617", "2.4.18446744073709551618", true},
      {"2.4.18446744073709551617", "2.4.018446744073709551617", false},
      {"2.4.99999999999999999999", "2.4.100000000000000000000", true},
      {"2.4.000000000000000000000000001", "2.4.2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Newer(c.have, c.offered), c.newer) << c.have << " -> " << c.offered;
  }
}

// Hands out a pattern in small pieces, then an error or the end.
class Stream : public base::Reader {
 public:
  Stream(int64_t size, base::Error end) : left_(size), end_(std::move(end)) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (left_ == 0) return base::Fail(end_);
    const size_t n = std::min<size_t>({p.size(), 1000, static_cast<size_t>(left_)});
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(sent_ + i);
    sent_ += n;
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  int64_t sent_ = 0;
  base::Error end_;
};

TEST(ReleaseCheckFile, MatchesLengthAndDigestInEitherCase) {
  // The stream's first 5000 bytes, and their digest.
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i));
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  const std::string lower = base::text::HexEncode(std::string_view(reinterpret_cast<char*>(d), 32));
  const std::string upper = base::text::ToUpper(lower);

  File f{"setup.exe", "linux", "amd64", "", "exe", 5000, upper};
  Stream exact(5000, base::kEOF);
  EXPECT_FALSE(CheckFile(f, exact));

  Stream longer(5001, base::kEOF);
  base::Error err = CheckFile(f, longer);
  EXPECT_TRUE(base::Is(err, ErrBadFile));
  EXPECT_TRUE(err.Message().starts_with(
      "release: the downloaded file is not the one the manifest names: setup.exe is 5001 bytes "
      "sha256 "))
      << err.Message();
  EXPECT_TRUE(err.Message().ends_with(", want 5000 bytes " + upper)) << err.Message();

  File other = f;
  other.sha256 = lower.substr(0, 63) + (lower.back() == '0' ? "1" : "0");
  Stream same(5000, base::kEOF);
  EXPECT_EQ(CheckFile(other, same).Message(),
            "release: the downloaded file is not the one the manifest names: setup.exe is 5000 "
            "bytes sha256 " +
                lower + ", want 5000 bytes " + other.sha256);

  const base::Error cut = base::NewError("connection reset");
  Stream broken(4096, cut);
  err = CheckFile(f, broken);
  EXPECT_EQ(err.Message(), "release: reading setup.exe: connection reset");
  EXPECT_TRUE(base::Is(err, cut));
  EXPECT_FALSE(base::Is(err, ErrBadFile));
}

TEST(ReleaseCheckFile, StreamsAFileLargerThanItReadsAtOnce) {
  // 64 MiB through a reader that makes it up as it goes: nothing holds the whole file.
  File f{"big", "linux", "amd64", "", "exe", 64 << 20, ""};
  Stream big(64 << 20, base::kEOF);
  base::Error err = CheckFile(f, big);
  EXPECT_TRUE(base::Is(err, ErrBadFile));
  EXPECT_NE(err.Message().find("big is 67108864 bytes sha256 "), std::string::npos);
}

TEST(ReleaseFind, PicksTheFlavorThenTheFileForAnyFlavor) {
  Manifest m;
  m.version = "2.4.6";
  m.files = {
      {"win", "windows", "amd64", "", "exe", 1, ""}, {"arm", "linux", "arm64", "", "exe", 1, ""},
      {"c", "linux", "amd64", "c", "exe", 1, ""},    {"any", "linux", "amd64", "", "exe", 1, ""},
      {"v", "linux", "amd64", "v", "exe", 1, ""},    {"any2", "linux", "amd64", "", "exe", 1, ""},
      {"V", "linux", "AMD64", "v", "exe", 1, ""}};
  struct Case {
    std::string_view platform, arch, flavor;
    std::optional<std::string> want;
  } cases[] = {
      {"linux", "amd64", "v", "v"},   {"linux", "amd64", "c", "c"},
      {"linux", "amd64", "x", "any"}, {"linux", "amd64", "", "any"},
      {"linux", "AMD64", "v", "V"},   {"Linux", "amd64", "v", std::nullopt},
      {"linux", "arm64", "v", "arm"}, {"darwin", "amd64", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto f = m.Find(c.platform, c.arch, c.flavor);
    SCOPED_TRACE(std::string(c.platform) + "/" + std::string(c.arch) + " " + std::string(c.flavor));
    ASSERT_EQ(f.has_value(), c.want.has_value());
    if (f) {
      EXPECT_EQ(f->name, *c.want);
    }
  }
  // Only flavored files: a flavor that is not there finds nothing.
  Manifest flavored;
  flavored.files = {{"c", "linux", "amd64", "c", "exe", 1, ""}};
  EXPECT_FALSE(flavored.Find("linux", "amd64", "v"));
  EXPECT_FALSE(flavored.Find("linux", "amd64", ""));
}

TEST(ReleaseRecords, WrittenInOrderWithoutAnEmptyFlavor) {
  Manifest m;
  m.version = "2.4.6";
  m.files = {{"a.exe", "linux", "amd64", "", "exe", 5, "ff"},
             {"b.exe", "linux", "amd64", "v", "exe", 6, "ee"}};
  EXPECT_EQ(
      *Encode(m),
      R"({"version":"2.4.6","files":[)"
      R"({"name":"a.exe","platform":"linux","arch":"amd64","kind":"exe","size":5,"sha256":"ff"},)"
      R"({"name":"b.exe","platform":"linux","arch":"amd64","flavor":"v","kind":"exe","size":6,)"
      R"("sha256":"ee"}]})");
  EXPECT_EQ(*Encode(Signature{"0011", "AA=="}), R"({"key":"0011","sig":"AA=="})");
  auto s = DecodeSignature(R"({"sig":"AA==","extra":[1],"key":"0011"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Signature{"0011", "AA=="}));
}

}  // namespace
}  // namespace vantrel::release
