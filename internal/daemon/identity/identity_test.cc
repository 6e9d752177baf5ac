#include "internal/daemon/identity/identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/file.h"
#include "base/proc/proc.h"
#include "base/text.h"
#include "internal/protocol/protocol.h"
#include "internal/verify/verify.h"

namespace vantrel::identity {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "identity-XXXXXX";
    root_ = mkdtemp(tmpl.data());
    dir_ = root_ + "/state";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::string Read(std::string_view name) const { return *base::ReadFile(Path(name)); }
  void Write(std::string_view name, const std::string& data) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << data;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Runs openssl; its standard output, or a test failure.
  static std::string OpenSSL(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    base::proc::Options options;
    options.argv = args;
    options.timeout = std::chrono::seconds(30);
    base::proc::Outcome out = base::proc::Run(base::Background(), options);
    EXPECT_TRUE(out.Ok()) << out.CommandLine() << ": " << out.err.Message() << "\n"
                          << out.stderr_data;
    return out.stdout_data;
  }

  std::string root_, dir_;
};

TEST_F(IdentityTest, CreatesOnceWithPrivateFilesAndLoadsTheSame) {
  auto first = LoadOrCreate(dir_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(Path(kCertFile)), 0600u);
  EXPECT_EQ(Mode(Path(kKeyFile)), 0600u);
  // No temporary file of the atomic writes stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            2);

  std::string key = Read(kKeyFile);
  EXPECT_TRUE(key.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key;
  EXPECT_EQ(key.find("BEGIN", 10), std::string::npos) << "one block only";

  EXPECT_EQ(first->fingerprint.size(), 95u);
  EXPECT_TRUE(std::regex_match(first->fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
  EXPECT_EQ(first->fingerprint, Fingerprint(first->certificate));
  EXPECT_TRUE(Exists(dir_));

  auto second = LoadOrCreate(dir_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(second->certificate, first->certificate);
  EXPECT_EQ(Read(kKeyFile), key);
}

TEST_F(IdentityTest, EitherFileMissingMakesAWholeNewIdentity) {
  for (std::string_view gone : {kKeyFile, kCertFile}) {
    auto before = LoadOrCreate(dir_);
    ASSERT_TRUE(before);
    std::string old_key = Read(kKeyFile), old_cert = Read(kCertFile);
    ASSERT_EQ(unlink(Path(gone).c_str()), 0);
    EXPECT_FALSE(Exists(dir_));
    auto after = LoadOrCreate(dir_);
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_NE(after->fingerprint, before->fingerprint) << gone;
    EXPECT_NE(Read(kKeyFile), old_key);
    EXPECT_NE(Read(kCertFile), old_cert);
    EXPECT_EQ(Mode(Path(kCertFile)), 0600u);
    EXPECT_EQ(Mode(Path(kKeyFile)), 0600u);
    // What was written loads, key and certificate together.
    auto again = load(dir_);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->fingerprint, after->fingerprint);
  }
}

TEST_F(IdentityTest, UnreadableFilesStopLoadingAndAreNeverOverwritten) {
  ASSERT_TRUE(LoadOrCreate(dir_));
  const std::string good_key = Read(kKeyFile), good_cert = Read(kCertFile);
  // A key of another identity.
  std::string other_dir = root_ + "/other";
  ASSERT_TRUE(LoadOrCreate(other_dir));
  std::string other_key = *base::ReadFile(other_dir + "/" + std::string(kKeyFile));
  // The same key in PKCS #8 form.
  std::string pkcs8 = OpenSSL({"pkcs8", "-topk8", "-nocrypt", "-in", Path(kKeyFile)});
  ASSERT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----")) << pkcs8;

  // The same key with its private scalar damaged and its public point intact.
  std::string damaged;
  {
    std::string body;
    std::istringstream lines(good_key);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("-----")) body += line;
    }
    std::string der = *base::text::Base64Decode(body);
    ASSERT_EQ(der.substr(2, 5), std::string("\x02\x01\x01\x04\x20", 5));
    der[10] ^= 0x01;
    damaged = "-----BEGIN EC PRIVATE KEY-----\n" + base::text::Base64Encode(der) +
              "\n-----END EC PRIVATE KEY-----\n";
  }

  struct Case {
    std::string_view file;
    std::string content;
    std::string want_prefix;
  };
  Case cases[] = {
      {kCertFile, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "device-cert.pem does not contain a certificate"},
      {kCertFile, "garbage", "device-cert.pem does not contain a certificate"},
      {kCertFile, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "parse certificate: "},
      {kKeyFile, "", "device-key.pem does not contain a key"},
      {kKeyFile, pkcs8, "parse private key: "},
      {kKeyFile, other_key, "device-key.pem does not hold the key of the certificate in "
                            "device-cert.pem"},
      {kKeyFile, damaged, "device-key.pem does not hold the key of the certificate in "
                          "device-cert.pem"},
  };
  for (const Case& c : cases) {
    Write(kCertFile, good_cert);
    Write(kKeyFile, good_key);
    Write(c.file, c.content);
    auto id = LoadOrCreate(dir_);
    ASSERT_FALSE(id) << c.file << " " << c.content;
    EXPECT_TRUE(id.error().Message().starts_with(c.want_prefix)) << id.error().Message();
    EXPECT_EQ(Read(c.file), c.content) << "nothing is rewritten";
    EXPECT_FALSE(Exists(dir_));
  }
}

TEST_F(IdentityTest, SignaturesVerifyAgainstTheCertificate) {
  auto id = LoadOrCreate(dir_);
  ASSERT_TRUE(id);
  std::string msg = protocol::HelloProofMessage("dev-1", "token", 1700000000);
  auto sig = id->private_key->Sign(msg);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_FALSE(VerifySignature(id->certificate, msg, *sig));
  EXPECT_TRUE(VerifySignature(id->certificate, msg + "x", *sig));
  EXPECT_TRUE(VerifySignature(id->certificate, msg, "not a signature"));
  auto other = LoadOrCreate(root_ + "/other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(VerifySignature(other->certificate, msg, *sig));
  EXPECT_TRUE(VerifySignature("not a certificate", msg, *sig));
}

// The files as the standard tool reads them: the certificate's fields, the fingerprint, the SEC 1
// key and a hello proof.
TEST_F(IdentityTest, OpenSSLReadsWhatWeWrite) {
  auto id = LoadOrCreate(dir_);
  ASSERT_TRUE(id);
  const std::string cert = Path(kCertFile);

  std::string text = OpenSSL({"x509", "-in", cert, "-noout", "-text"});
  for (const char* want : {
           "Version: 3 (0x2)",
           "Signature Algorithm: ecdsa-with-SHA256",
           "Issuer: CN = device",
           "Subject: CN = device",
           "Public Key Algorithm: id-ecPublicKey",
           "NIST CURVE: P-256",
           "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment",
           "X509v3 Extended Key Usage: \n                TLS Web Client Authentication, TLS "
           "Web Server Authentication",
           "X509v3 Basic Constraints: critical\n                CA:FALSE",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos);

  // Valid from an hour ago for twenty years.
  std::string dates = OpenSSL({"x509", "-in", cert, "-noout", "-startdate", "-enddate",
                               "-dateopt", "iso_8601"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dates, m,
                                std::regex("notBefore=(\\d{4})-(\\S+) (\\S+)Z\\nnotAfter=(\\d{4})-"
                                           "(\\S+) (\\S+)Z")))
      << dates;
  EXPECT_EQ(std::stoi(m[4]) - std::stoi(m[1]), 20) << dates;
  time_t now = std::time(nullptr);
  struct tm tm{};
  std::string before = m[1].str() + "-" + m[2].str() + " " + m[3].str();
  strptime(before.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_NEAR(static_cast<double>(now - timegm(&tm)), 3600, 60) << dates;
  // The serial is at most 128 bits.
  std::string serial = OpenSSL({"x509", "-in", cert, "-noout", "-serial"});
  ASSERT_TRUE(serial.starts_with("serial="));
  EXPECT_LE(base::text::TrimSpace(serial.substr(7)).size(), 32u) << serial;

  std::string fp = OpenSSL({"x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
  EXPECT_EQ(base::text::TrimSpace(fp), "sha256 Fingerprint=" + id->fingerprint);

  std::string ec = OpenSSL({"ec", "-in", Path(kKeyFile), "-check", "-noout"});
  (void)ec;

  // `openssl dgst -verify` accepts a hello proof made with the device key.
  std::string msg = protocol::HelloProofMessage("dev-7", "secret-token", 1700000123);
  auto sig = id->private_key->Sign(msg);
  ASSERT_TRUE(sig);
  std::ofstream(root_ + "/msg", std::ios::binary) << msg;
  std::ofstream(root_ + "/sig", std::ios::binary) << *sig;
  std::ofstream(root_ + "/pub.pem") << OpenSSL({"x509", "-in", cert, "-noout", "-pubkey"});
  std::string verified = OpenSSL({"dgst", "-sha256", "-verify", root_ + "/pub.pem", "-signature",
                                  root_ + "/sig", root_ + "/msg"});
  EXPECT_EQ(base::text::TrimSpace(verified), "Verified OK");
  // And agrees with the directory comparison in every writing.
  EXPECT_FALSE(verify::FingerprintMatches("sha-256 " + base::text::ToLower(id->fingerprint),
                                          id->fingerprint));
}

}  // namespace
}  // namespace vantrel::identity
