#include <string>

#include "base/error.h"
#include "gtest/gtest.h"
#include "internal/config/config.h"

namespace vantrel::config {
namespace {

TEST(ValidateSecureURLTest, Accepts) {
  for (const char* url : {
           "https://ctl.example",
           "wss://ctl.example:8443/v1",
           "HTTPS://ctl.example",
           "  https://ctl.example/path?q=1#frag  ",
           "http://127.0.0.1:8080",
           "http://127.9.9.9",
           "ws://[::1]:8080/v1/signal",
           "http://LocalHost:80",
           "http://localhost",
           "HTTP://user:pw@localhost:1/",
       }) {
    EXPECT_FALSE(ValidateSecureURL(url)) << url << ": " << ValidateSecureURL(url).Message();
  }
}

TEST(ValidateSecureURLTest, Refuses) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://10.0.0.5",
       "refusing to use plaintext http:// for remote host \"10.0.0.5\" (http://10.0.0.5): "
       "signaling and directory traffic must be TLS, otherwise fingerprint comparison is "
       "worthless"},
      {"WS://ctl.example:80/x",
       "refusing to use plaintext ws:// for remote host \"ctl.example\" (WS://ctl.example:80/x): "
       "signaling and directory traffic must be TLS, otherwise fingerprint comparison is "
       "worthless"},
      {"ftp://ctl.example",
       "url \"ftp://ctl.example\" uses unsupported scheme \"ftp\"; "
       "expected https or wss"},
      {"ctl.example", "url \"ctl.example\" must include a scheme and host"},
      {"https:ctl.example", "url \"https:ctl.example\" must include a scheme and host"},
      {"localhost:8080", "url \"localhost:8080\" must include a scheme and host"},
      {"https://", "url \"https://\" must include a scheme and host"},
      {"", "url \"\" must include a scheme and host"},
      {"://x", "parse url \"://x\": parse \"://x\": missing protocol scheme"},
      {"1http://x",
       "parse url \"1http://x\": parse \"1http://x\": first path segment in URL cannot "
       "contain colon"},
      {"https://ctl.example:80a",
       "parse url \"https://ctl.example:80a\": parse \"https://ctl.example:80a\": invalid port "
       "\":80a\" after host"},
      {"https://[::1", "parse url \"https://[::1\": parse \"https://[::1\": missing ']' in host"},
      {"https://ctl example",
       "parse url \"https://ctl example\": parse \"https://ctl example\": invalid character "
       "\" \" in host name"},
      {"https://ctl.example/%zz",
       "parse url \"https://ctl.example/%zz\": parse \"https://ctl.example/%zz\": invalid URL "
       "escape \"%zz\""},
      {"https://ctl.\x01",
       "parse url \"https://ctl.\\x01\": parse \"https://ctl.\\x01\": "
       "net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateSecureURL(c.url).Message(), c.want) << c.url;
  }
}

TEST(ValidateSecureURLTest, InsecureErrorCarriesItsFields) {
  base::Error err = ValidateSecureURL(" http://[fe80::1]:80/x ");
  const ErrInsecureURL* insecure = base::As<ErrInsecureURL>(err);
  ASSERT_NE(insecure, nullptr) << err.Message();
  EXPECT_EQ(insecure->url, " http://[fe80::1]:80/x ");
  EXPECT_EQ(insecure->scheme, "http");
  EXPECT_EQ(insecure->host, "fe80::1");
}

TEST(IsLoopbackHostTest, Names) {
  for (const char* host : {"localhost", " LOCALHOST ", "127.0.0.1", "127.255.0.3", "::1", "[::1]",
                           "[[::1]]", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"", "10.0.0.5", "128.0.0.1", "::2", "localhost.", "localhost.example",
                           "127.0.0.01", "127.1", "ip6-localhost", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(ValidateSTUNURLTest, Cases) {
  for (const char* url : {"stun:stun.example:3478", "stuns:stun.example:5349", "STUN:x:1",
                          " stun:host ", "Stuns:[::1]:3478"}) {
    EXPECT_FALSE(ValidateSTUNURL(url)) << url;
  }
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"stun:", "stun url \"stun:\" must look like stun:host:port"},
      {"stun: ", "stun url \"stun: \" must look like stun:host:port"},
      {"stun.example", "stun url \"stun.example\" must look like stun:host:port"},
      {"turn:x:3478", "stun url \"turn:x:3478\" must use the stun: or stuns: scheme"},
      {":x", "stun url \":x\" must use the stun: or stuns: scheme"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateSTUNURL(c.url).Message(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace vantrel::config
