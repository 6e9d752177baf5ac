#include "internal/release/releasetest/openssl.h"

#include <algorithm>
#include <fstream>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/proc/proc.h"
#include "base/text.h"

namespace vantrel::release::releasetest {

namespace {

base::Error run(std::vector<std::string> argv) {
  base::proc::Options o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::seconds(30);
  return base::proc::Run(base::Background(), o).Failure();
}

}  // namespace

base::Result<OpensslKey> MakeKey(const std::string& dir, const std::string& name) {
  OpensslKey key;
  key.pem = dir + "/" + name + ".pem";
  const std::string der = dir + "/" + name + ".pub.der";
  if (base::Error err = run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.pem})) {
    return base::Fail(err);
  }
  if (base::Error err =
          run({"openssl", "pkey", "-in", key.pem, "-pubout", "-outform", "DER", "-out", der})) {
    return base::Fail(err);
  }
  base::Result<std::string> spki = base::ReadFile(der, 4096);
  if (!spki) return base::Fail(spki.error());
  // The raw key is the last 32 bytes of the SubjectPublicKeyInfo.
  if (spki->size() < key.pub.size()) return base::Fail(base::Errorf("%s is too short", der));
  std::copy(spki->end() - key.pub.size(), spki->end(), key.pub.begin());
  return key;
}

base::Result<std::string> SignRaw(const OpensslKey& key, std::string_view manifest,
                                  const std::string& dir) {
  const std::string msg = dir + "/signed.bin", sig = dir + "/sig.bin";
  std::string bytes(kSignedPrefix);
  bytes.append(manifest);
  if (!(std::ofstream(msg, std::ios::binary | std::ios::trunc) << bytes)) {
    return base::Fail(base::Errorf("cannot write %s", msg));
  }
  if (base::Error err = run(
          {"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.pem, "-in", msg, "-out", sig})) {
    return base::Fail(err);
  }
  return base::ReadFile(sig, 4096);
}

base::Result<std::string> Sign(const OpensslKey& key, std::string_view manifest,
                               const std::string& dir) {
  base::Result<std::string> raw = SignRaw(key, manifest, dir);
  if (!raw) return base::Fail(raw.error());
  return Encode(Signature{KeyID(key.pub), base::text::Base64Encode(*raw)});
}

}  // namespace vantrel::release::releasetest
