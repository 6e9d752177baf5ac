#include "rtc/webrtc/api.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "base/clock.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/interceptors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"
#include "rtc/webrtc/srtp.h"

namespace vantrel::webrtc {

std::shared_ptr<API> NewAPI(const std::vector<APIOption>& options) {
  auto api = std::make_shared<API>();
  api->interceptor = std::make_shared<interceptor::NoOp>();
  for (const APIOption& option : options) {
    if (option) option(*api);
  }
  if (!api->settingEngine.LoggerFactory) {
    api->settingEngine.LoggerFactory = std::make_shared<base::LoggerFactory>(base::StderrSink());
  }
  const base::Logger log = api->settingEngine.LoggerFactory->NewLogger("api");
  if (!api->mediaEngine) {
    api->mediaEngine = std::make_shared<MediaEngine>();
    if (base::Error err = api->mediaEngine->RegisterDefaultCodecs()) {
      log.Errorf("Failed to register default codecs %s", err.Message());
    }
  }
  if (!api->interceptorRegistry) {
    api->interceptorRegistry = std::make_shared<interceptor::Registry>();
    if (base::Error err = RegisterDefaultInterceptorsWithOptions(
            *api->mediaEngine, *api->interceptorRegistry,
            {WithInterceptorLoggerFactory(api->settingEngine.LoggerFactory)})) {
      log.Errorf("Failed to register default interceptors %s", err.Message());
    }
  }
  return api;
}

APIOption WithSettingEngine(SettingEngine s) {
  return [s = std::move(s)](API& api) { api.settingEngine = s; };
}

base::Result<std::shared_ptr<DTLSTransport>> API::NewDTLSTransport(
    std::shared_ptr<DTLSICETransport> ice, std::vector<Certificate> certificates) const {
  base::Time now = base::RealClock().Now();
  for (const Certificate& c : certificates) {
    base::Time expires = c.Expires();
    if (!expires.IsZero() && now.After(expires)) {
      return base::Fail(rtcerr::InvalidAccess(ErrCertificateExpired));
    }
  }
  if (certificates.empty()) {
    PrivateKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) return base::Fail(rtcerr::Unknown(base::NewError("generating a P-256 key failed")));
    auto cert = Certificate::GenerateCertificate(key);
    if (!cert) return base::Fail(cert.error());
    certificates.push_back(std::move(*cert));
  }
  return std::make_shared<DTLSTransport>(DTLSTransport::Key(), shared_from_this(), std::move(ice),
                                         std::move(certificates));
}

}  // namespace vantrel::webrtc
