// Certificates: the generated template, the fingerprint against the openssl tool's, equality,
// the statistics entry; and the API object and the configuration's ICE server list.
#include "rtc/webrtc/certificate.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/clock.h"
#include "base/proc/proc.h"
#include "base/text.h"
#include "gtest/gtest.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/configuration.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;

PrivateKey ECKey() { return PrivateKey(EVP_EC_gen("P-256"), EVP_PKEY_free); }

TEST(Certificate, GeneratedTemplateAndFingerprint) {
  const base::Time before = base::RealClock().Now();
  auto cert = Certificate::GenerateCertificate(ECKey());
  ASSERT_TRUE(cert) << cert.error().Message();
  X509* x = cert->x509Cert().get();
  EXPECT_EQ(X509_get_version(x), 2);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "WebRTC");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_get_ext_count(x), 0);
  // Valid from yesterday until a month from now less a day.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(x)), 1);
  EXPECT_EQ(days, -1);
  base::Duration to_expiry = cert->Expires() - before;
  EXPECT_GE(to_expiry, 27 * 24h - 1min);
  EXPECT_LE(to_expiry, 30 * 24h + 1min);
  EXPECT_TRUE(cert->statsID().starts_with("certificate-"));

  auto fps = cert->GetFingerprints();
  ASSERT_TRUE(fps);
  ASSERT_EQ(fps->size(), 1u);
  EXPECT_EQ((*fps)[0].Algorithm, "sha-256");
  EXPECT_EQ((*fps)[0].Value.size(), 95u);
  EXPECT_EQ(std::count((*fps)[0].Value.begin(), (*fps)[0].Value.end(), ':'), 31);
  EXPECT_EQ((*fps)[0].Value, base::text::ToLower((*fps)[0].Value));

  // The openssl tool reads the certificate the same way.
  auto dir = std::filesystem::temp_directory_path() / ("vantrel-cert-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string pem = (dir / "cert.pem").string();
  FILE* f = std::fopen(pem.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, x);
  std::fclose(f);
  base::proc::Options o;
  o.argv = {"openssl", "x509", "-in", pem, "-noout", "-text", "-fingerprint", "-sha256"};
  auto out = base::proc::Run(base::Background(), o);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out.Ok()) << out.Failure().Message();
  EXPECT_NE(out.stdout_data.find("sha256 Fingerprint=" + base::text::ToUpper((*fps)[0].Value)),
            std::string::npos)
      << out.stdout_data;
  EXPECT_NE(out.stdout_data.find("Issuer: CN = WebRTC"), std::string::npos);
  EXPECT_NE(out.stdout_data.find("Subject: CN = WebRTC"), std::string::npos);
  EXPECT_NE(out.stdout_data.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(out.stdout_data.find("Version: 3 (0x2)"), std::string::npos);
}

TEST(Certificate, KeyKinds) {
  PrivateKey rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  auto r = Certificate::GenerateCertificate(rsa);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(OBJ_obj2nid(X509_get0_tbs_sigalg(r->x509Cert().get())->algorithm),
            NID_sha256WithRSAEncryption);

  PrivateKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  auto e = Certificate::GenerateCertificate(ed);
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrPrivateKeyType));
  EXPECT_NE(base::As<rtcerr::NotSupportedError>(e.error()), nullptr);
  EXPECT_EQ(e.error().Message(), "NotSupportedError: private key type not supported");
}

TEST(Certificate, Equality) {
  PrivateKey key = ECKey();
  auto one = *Certificate::GenerateCertificate(key);
  std::this_thread::sleep_for(1ms);  // a later statsID
  auto same = Certificate::CertificateFromX509(key, one.x509Cert());
  EXPECT_NE(one.statsID(), same.statsID());
  EXPECT_TRUE(one.Equals(same));
  // The same key under another certificate, another key, no certificate on one side, RSA.
  EXPECT_FALSE(one.Equals(*Certificate::GenerateCertificate(key)));
  EXPECT_FALSE(one.Equals(*Certificate::GenerateCertificate(ECKey())));
  EXPECT_FALSE(one.Equals(Certificate::CertificateFromX509(key, nullptr)));
  EXPECT_TRUE(Certificate::CertificateFromX509(key, nullptr)
                  .Equals(Certificate::CertificateFromX509(key, nullptr)));
  PrivateKey rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  EXPECT_FALSE(one.Equals(Certificate::CertificateFromX509(rsa, one.x509Cert())));
  EXPECT_TRUE(Certificate::CertificateFromX509(rsa, nullptr)
                  .Equals(Certificate::CertificateFromX509(rsa, nullptr)));
  // Without a certificate there is no expiry and no fingerprint.
  auto bare = Certificate::CertificateFromX509(key, nullptr);
  EXPECT_TRUE(bare.Expires().IsZero());
  EXPECT_TRUE(base::Is(bare.GetFingerprints().error(), ErrFailedToGenerateCertificateFingerprint));
}

TEST(Certificate, StatisticsEntry) {
  auto cert = *Certificate::GenerateCertificate(ECKey());
  statsReportCollector collector;
  ASSERT_FALSE(cert.collectStats(collector));
  EXPECT_TRUE(Certificate::CertificateFromX509(ECKey(), nullptr).collectStats(collector));
  StatsReport report = collector.Ready();
  ASSERT_EQ(report.size(), 1u);
  auto* s = dynamic_cast<const CertificateStats*>(report.at(cert.statsID()).get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Type, "certificate");
  EXPECT_EQ(s->ID, cert.statsID());
  EXPECT_EQ(s->Fingerprint, (*cert.GetFingerprints())[0].Value);
  EXPECT_EQ(s->FingerprintAlgorithm, "sha-256");
  auto der = cert.DER();
  EXPECT_EQ(s->Base64Certificate,
            base::text::Base64RawURLEncode(std::span<const uint8_t>(der.data(), der.size())));
  EXPECT_EQ(s->IssuerCertificateID, "CN=WebRTC");
  EXPECT_GT(s->Timestamp, 0);
  EXPECT_EQ(s->Timestamp, static_cast<double>(static_cast<int64_t>(s->Timestamp)));
}

TEST(Stats, Timestamps) {
  base::Time t(std::chrono::nanoseconds(1'700'000'000'123'999'999));
  EXPECT_EQ(statsTimestampFrom(t), 1'700'000'000'123.0);
  // Back through a float: exact to well within a microsecond.
  auto back = StatsTimestampTime(1'700'000'000'123.0).time_since_epoch();
  EXPECT_LT(std::chrono::abs(back - std::chrono::nanoseconds(1'700'000'000'123'000'000)), 1us);
  EXPECT_LT(statsTimestampFrom(base::Time(std::chrono::nanoseconds(-1'500'000))), 0);
}

TEST(API, DefaultsAndOwnSettings) {
  auto api = NewAPI();
  EXPECT_NE(api->settingEngine.LoggerFactory, nullptr);
  EXPECT_NE(api->mediaEngine, nullptr);
  EXPECT_NE(api->interceptorRegistry, nullptr);
  EXPECT_NE(api->interceptor, nullptr);

  SettingEngine s;
  s.SetDTLSCipherSuites({0xC02B, 0xC02F});
  auto mine = NewAPI({WithSettingEngine(s)});
  s.SetDTLSCipherSuites({0xCCA9});
  ASSERT_TRUE(mine->settingEngine.dtls.cipherSuites);
  EXPECT_EQ(*mine->settingEngine.dtls.cipherSuites, (std::vector<uint16_t>{0xC02B, 0xC02F}));
}

TEST(Configuration, ICEServersForTheGatherer) {
  Configuration c;
  c.ICEServers = {{{"stun:stun.example.org:3478?transport=udp", "STUN:host?x=1",
                    "turn:turn.example.org?transport=tcp", "stuns:s.example.org?q"},
                   "user",
                   std::string("pass")}};
  auto servers = c.getICEServers();
  EXPECT_EQ(servers[0].URLs, (std::vector<std::string>{
                                 "stun:stun.example.org:3478", "STUN:host?x=1",
                                 "turn:turn.example.org?transport=tcp", "stuns:s.example.org"}));
  EXPECT_EQ(c.ICEServers[0].URLs[0], "stun:stun.example.org:3478?transport=udp") << "unchanged";
}

TEST(Configuration, BundlePolicyTexts) {
  EXPECT_EQ(String(BundlePolicy::kMaxCompat), "max-compat");
  EXPECT_EQ(String(static_cast<BundlePolicy>(4)), "unknown");
  EXPECT_EQ(MarshalJSON(BundlePolicy::kMaxBundle), "\"max-bundle\"");
  BundlePolicy p = BundlePolicy::kBalanced;
  EXPECT_FALSE(UnmarshalJSON("\"max-bundle\"", &p));
  EXPECT_EQ(p, BundlePolicy::kMaxBundle);
  EXPECT_FALSE(UnmarshalJSON("\"MAX-BUNDLE\"", &p));
  EXPECT_EQ(p, BundlePolicy::kUnknown);
  p = BundlePolicy::kBalanced;
  EXPECT_TRUE(UnmarshalJSON("3", &p));
  EXPECT_EQ(p, BundlePolicy::kBalanced);
}

TEST(Configuration, RTCPMuxPolicyTexts) {
  struct Case {
    RTCPMuxPolicy value;
    std::string_view json;
  };
  for (const Case& c : {Case{RTCPMuxPolicy::kUnknown, "\"unknown\""},
                        Case{RTCPMuxPolicy::kNegotiate, "\"negotiate\""},
                        Case{RTCPMuxPolicy::kRequire, "\"require\""},
                        Case{static_cast<RTCPMuxPolicy>(7), "\"unknown\""}}) {
    EXPECT_EQ(MarshalJSON(c.value), c.json);
  }
  struct Read {
    std::string_view json;
    RTCPMuxPolicy want;
    bool fails;
  };
  for (const Read& r :
       {Read{"\"require\"", RTCPMuxPolicy::kRequire, false},
        Read{"\"negotiate\"", RTCPMuxPolicy::kNegotiate, false},
        Read{"\"other\"", RTCPMuxPolicy::kUnknown, false},
        Read{"\"Require\"", RTCPMuxPolicy::kUnknown, false},
        Read{"\"\"", RTCPMuxPolicy::kUnknown, false},
        // Not a JSON string: the decoder's error, and the value stays.
        Read{"2", RTCPMuxPolicy::kNegotiate, true}, Read{"null", RTCPMuxPolicy::kNegotiate, true},
        Read{"\"require", RTCPMuxPolicy::kNegotiate, true}}) {
    RTCPMuxPolicy p = RTCPMuxPolicy::kNegotiate;
    base::Error err = UnmarshalJSON(r.json, &p);
    EXPECT_EQ(static_cast<bool>(err), r.fails) << r.json;
    EXPECT_EQ(p, r.want) << r.json;
  }
}

}  // namespace
}  // namespace vantrel::webrtc
