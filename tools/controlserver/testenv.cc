#include "tools/controlserver/testenv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/net/socket.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/daemon/identity/identity.h"
#include "internal/protocol/protocol.h"
#include "tools/controlserver/crypto.h"

namespace vantrel::controlserver::testing {

namespace http = base::http;
namespace json = base::json;
namespace net = base::net;

std::string Body(std::initializer_list<std::pair<std::string, std::string>> fields) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : fields) w.String(k, v);
  w.EndObject();
  return w.Finish().value_or("{}");
}

Identity::Identity() {
  key_ = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("device"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key_);
  X509_sign(cert, key_, EVP_sha256());
  unsigned char* out = nullptr;
  int len = i2d_X509(cert, &out);
  der_.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  X509_free(cert);
  fingerprint_ = identity::Fingerprint(der_);
}

Identity::~Identity() { EVP_PKEY_free(key_); }

std::string Identity::Sign(std::string_view message) const {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), md);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  EVP_PKEY_sign_init(ctx);
  size_t len = 0;
  EVP_PKEY_sign(ctx, nullptr, &len, md, sizeof md);
  std::string sig(len, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, md, sizeof md);
  sig.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

Env::Env(std::function<void(ServerConfig&)> tune, bool virtual_clock,
         std::function<std::shared_ptr<net::Listener>(std::shared_ptr<net::Listener>)> wrap)
    : virtual_(virtual_clock), client_([] {
        http::ClientOptions opts;
        opts.timeout = std::chrono::seconds(30);
        return opts;
      }()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "controlserver.XXXXXX").string();
  dir_ = mkdtemp(tmpl.data());
  // Start the virtual clock at the real time, so the certificates' validity reads naturally.
  vclock_ = std::make_unique<base::VirtualClock>(
      std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()));
  ServerConfig cfg;
  cfg.data_dir = dir_ + "/data";
  cfg.signup_open = true;
  cfg.password_cost = 1000;
  if (tune) tune(cfg);
  base::Result<std::shared_ptr<ControlServer>> s =
      ControlServer::New(cfg, clock(), base::Logger("control", base::NullSink()));
  if (!s) std::abort();
  server_ = *s;
  listener_ = base::net::Listen("tcp", "127.0.0.1:0").value();
  http_ = http::Server::New(server_->Handler(), HTTPServerOptions());
  // Serve ends with kErrServerClosed when the environment closes it.
  std::shared_ptr<net::Listener> served = wrap ? wrap(listener_) : listener_;
  serving_ = base::Go("control serve", [h = http_, l = served] { (void)h->Serve(l); });
  url_ = "http://" + listener_->LocalAddr().String();
}

Env::~Env() {
  server_->Stop();
  (void)http_->Close();
  serving_.Join();
  std::filesystem::remove_all(dir_);
}

std::string Env::host() const { return listener_->LocalAddr().String(); }

base::Result<std::shared_ptr<net::Conn>> DialFrom(const std::string& source,
                                                  const std::string& addr) {
  base::Result<net::AddrPort> to = net::AddrPort::Parse(addr);
  if (!to) return base::Fail(to.error());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errno(errno));
  sockaddr_in from{}, dst{};
  from.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, to->Addr().String().c_str(), &dst.sin_addr);
  dst.sin_port = htons(to->Port());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    int code = errno;
    ::close(fd);
    return base::Fail(base::Errno(code));
  }
  base::Result<std::shared_ptr<net::SocketConn>> conn = net::FromFd(fd);
  if (!conn) return base::Fail(conn.error());
  return std::shared_ptr<net::Conn>(*conn);
}

Answer Env::CallFrom(const std::string& source, std::string_view method, std::string_view path,
                     std::string_view token, std::string_view body) {
  http::ClientOptions opts;
  opts.transport.max_idle_per_host = 0;
  opts.transport.dial = [this, source](const base::Context&, std::string_view, std::string_view) {
    return DialFrom(source, host());
  };
  http::Client client(opts);
  return Call(client, method, path, token, body);
}

Answer Env::Call(std::string_view method, std::string_view path, std::string_view token,
                 std::string_view body) {
  return Call(client_, method, path, token, body);
}

Answer Env::Call(http::Client& client, std::string_view method, std::string_view path,
                 std::string_view token, std::string_view body) {
  http::Request req;
  req.method = std::string(method);
  req.url = http::URL::Parse(url_ + std::string(path)).value();
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + std::string(token));
  if (!body.empty()) {
    req.body = std::string(body);
    req.header.Set("Content-Type", "application/json");
  }
  req.ctx = base::Background();
  Answer a;
  base::Result<http::Response> resp = client.Do(std::move(req));
  if (!resp) {
    a.status = -1;
    a.body = resp.error().Message();
    return a;
  }
  a.status = resp->status;
  a.body = http::ReadBody(*resp).value_or("");
  if (base::Result<json::Json> j = json::Parse(a.body)) a.json = *j;
  return a;
}

std::string Env::NewAccount(const std::string& email, const std::string& password) {
  Call("POST", "/v1/signup",
       "", base::Sprintf("{\"email\":%s,\"password\":%s}", json::Quote(email), json::Quote(password)));
  Answer a = Call("POST", "/v1/login", "",
                  base::Sprintf("{\"email\":%s,\"password\":%s,\"device_label\":\"test\"}",
                                json::Quote(email), json::Quote(password)));
  if (a.status != 200) return "";
  return a.json.value("token", "");
}

std::string Env::Register(const std::string& token, const std::string& name, const Identity& id) {
  Answer a = Call("POST", "/v1/devices", token,
                  base::Sprintf("{\"device_type\":\"LINUX\",\"name\":%s,\"fingerprint\":%s,"
                                "\"version\":\"1.0\",\"capabilities\":[]}",
                                json::Quote(name), json::Quote(id.fingerprint())));
  if (a.status != 200) return "";
  return a.json.value("device_id", "");
}

std::string Env::Hello(const std::string& token, const std::string& device_id, const Identity& id,
                       int64_t at_unix) {
  std::string proof = id.Sign(protocol::HelloProofMessage(device_id, token, at_unix));
  return base::Sprintf("{\"kind\":\"hello\",\"device_id\":%s,\"cert\":%s,\"proof\":%s,"
                       "\"proof_at\":%d}",
                       json::Quote(device_id), json::Quote(base::text::Base64Encode(id.der())),
                       json::Quote(base::text::Base64Encode(proof)), at_unix);
}

base::Result<std::shared_ptr<http::WebSocket>> Env::Dial(const std::string& token) {
  http::DialOptions opts;
  opts.header.Set("Authorization", "Bearer " + token);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  auto ws = http::Dial(ctx, "ws://" + host() + "/v1/signal", opts);
  cancel();
  return ws;
}

base::Result<std::shared_ptr<http::WebSocket>> Env::Connect(const std::string& token,
                                                            const std::string& device_id,
                                                            const Identity& id) {
  auto ws = Dial(token);
  if (!ws) return ws;
  int64_t at = base::UnixMilli(clock().Now()) / 1000;
  if (base::Error err = SendText(**ws, Hello(token, device_id, id, at))) return base::Fail(err);
  base::Result<json::Json> ready = Next(**ws);
  if (!ready) return base::Fail(ready.error());
  if (ready->value("kind", "") != "ready") {
    return base::Fail(base::Errorf("refused: %s", ready->dump()));
  }
  return ws;
}

base::Result<json::Json> Next(http::WebSocket& ws, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  base::Result<http::Message> m = ws.Read(ctx);
  cancel();
  if (!m) return base::Fail(m.error());
  return json::Parse(m->data);
}

base::Result<json::Json> NextOf(http::WebSocket& ws, std::string_view kind, base::Duration limit) {
  while (true) {
    base::Result<json::Json> m = Next(ws, limit);
    if (!m || m->value("kind", "") == kind) return m;
  }
}

base::Error SendText(http::WebSocket& ws, std::string_view text) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  base::Error err = ws.Write(ctx, http::MessageType::kText, text);
  cancel();
  return err;
}

}  // namespace vantrel::controlserver::testing
