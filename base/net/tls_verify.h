// The certificate checks that the TLS and DTLS clients share: trusted roots, the server's name,
// and OpenSSL's own words for a failure.
#pragma once

#include <string>

#include "base/error.h"

struct ssl_st;
struct ssl_ctx_st;

namespace vantrel::base::net::tlsverify {

// The first error OpenSSL queued on this thread, in its own words.
std::string OpenSSLError();
// Requires the peer's certificate and trusts the roots of ca_file, or the system's store when it
// is empty.
Error LoadTrust(ssl_ctx_st* ctx, const std::string& ca_file, std::string_view what);
// Makes the handshake check that the certificate names server_name: a host name (also sent as
// SNI) or an IP literal, brackets and zone allowed.
Error SetServerName(ssl_st* ssl, const std::string& server_name, std::string_view what);

}  // namespace vantrel::base::net::tlsverify
