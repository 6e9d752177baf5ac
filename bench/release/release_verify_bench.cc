// One check of a signed 2 KiB release manifest as the daemon makes it on a notice (signature
// record parsed, key chosen by id, Ed25519 verified, manifest parsed), beside the bare Ed25519
// verification it is built on (EVP_DigestVerify with a key made once) and beside the openssl
// program verifying the same signature (`openssl pkeyutl -verify -rawin`, a process per check).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/proc/proc.h"
#include "base/text.h"
#include "internal/release/release.h"
#include "internal/release/releasetest/openssl.h"
#include "internal/release/releasetest/trust.h"

namespace {

using namespace vantrel;

struct Fixture {
  std::string dir;
  release::releasetest::OpensslKey key;
  std::string manifest, sig, raw_sig;

  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/release-bench-XXXXXX";
    dir = mkdtemp(tmpl.data());
    key = *release::releasetest::MakeKey(dir);
    release::Manifest m;
    m.version = "2.4.6";
    for (int i = 0; release::Encode(m)->size() <= 2048; ++i) {
      m.files.push_back({"vantrel-setup-2.4.6-" + std::to_string(i) + ".exe", "linux", "amd64",
                         i % 2 ? "v" : "", "exe", 48'000'000 + i, std::string(64, 'a' + i % 6)});
    }
    m.files.pop_back();
    manifest = *release::Encode(m);
    manifest.resize(2048, ' ');  // white space after the document is signed like the rest
    sig = *release::releasetest::Sign(key, manifest, dir);
    raw_sig = *release::releasetest::SignRaw(key, manifest, dir);
    std::ofstream(dir + "/msg.bin", std::ios::binary) << release::kSignedPrefix << manifest;
    std::ofstream(dir + "/sig.bin", std::ios::binary) << raw_sig;
    base::proc::Options o;
    o.argv = {"openssl", "pkey", "-in", key.pem, "-pubout", "-out", dir + "/pub.pem"};
    (void)base::proc::Run(base::Background(), o);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  // Destroyed at exit, which takes its scratch folder with it.
  static Fixture f;
  return f;
}

void BM_Verify(benchmark::State& state) {
  Fixture& f = fixture();
  release::releasetest::Trust trust({f.key.pub});
  for (auto _ : state) {
    auto m = release::Verify(f.manifest, f.sig);
    if (!m) state.SkipWithError(m.error().Message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(std::to_string(f.manifest.size()) + " B manifest");
}
BENCHMARK(BM_Verify);

void BM_BareEVPDigestVerify(benchmark::State& state) {
  Fixture& f = fixture();
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.key.pub.data(), f.key.pub.size());
  std::string msg(release::kSignedPrefix);
  msg += f.manifest;
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.raw_sig.data()),
                         f.raw_sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) state.SkipWithError("bad signature");
  }
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_BareEVPDigestVerify);

void BM_OpensslPkeyutlVerify(benchmark::State& state) {
  Fixture& f = fixture();
  base::proc::Options o;
  o.argv = {"openssl",          "pkeyutl",  "-verify",          "-rawin",
            "-pubin",           "-inkey",   f.dir + "/pub.pem", "-in",
            f.dir + "/msg.bin", "-sigfile", f.dir + "/sig.bin"};
  for (auto _ : state) {
    base::proc::Outcome out = base::proc::Run(base::Background(), o);
    if (!out.Ok()) state.SkipWithError(out.Failure().Message().c_str());
  }
  state.SetLabel("a process per check");
}
BENCHMARK(BM_OpensslPkeyutlVerify)->UseRealTime()->Iterations(200);

}  // namespace
