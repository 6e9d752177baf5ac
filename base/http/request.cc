// Reading one request off a connection outside the server: for programs that answer a single
// request themselves and need its target exactly as the client wrote it.
#include <boost/beast/http/read.hpp>
#include <iterator>
#include <limits>
#include <mutex>

#include "base/format.h"
#include "base/http/beast_stream.h"
#include "base/http/message.h"
#include "base/text.h"

namespace vantrel::base::http {

namespace {

namespace bhttp = boost::beast::http;
namespace beast = boost::beast;
using internal::ConnStream;
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// The request body, read through the buffered connection; bytes read past its end go back to the
// connection, where whatever follows the request starts.
class RawRequestBody final : public Reader {
 public:
  RawRequestBody(std::shared_ptr<BufferedConn> conn, std::shared_ptr<beast::flat_buffer> buf,
                 std::unique_ptr<RequestParser> parser)
      : conn_(std::move(conn)), stream_(conn_), buf_(std::move(buf)), parser_(std::move(parser)) {}

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override {
    std::lock_guard lk(mu_);
    auto n = internal::ReadBodySome(stream_, *buf_, *parser_, p);
    if (!n && Is(n.error(), kEOF) && buf_->size() > 0) {
      conn_->Unread(std::string_view(static_cast<const char*>(buf_->data().data()), buf_->size()));
      buf_->consume(buf_->size());
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<BufferedConn> conn_;
  ConnStream stream_;
  std::shared_ptr<beast::flat_buffer> buf_;
  std::unique_ptr<RequestParser> parser_;
};

}  // namespace

Result<RawRequest> ReadRequest(std::shared_ptr<net::Conn> conn, size_t max_header_bytes) {
  ConnStream head_stream(conn);
  auto buf = std::make_shared<beast::flat_buffer>();
  internal::BoundReadBuffer(*buf, max_header_bytes);
  auto parser = std::make_unique<RequestParser>();
  try {
    parser->header_limit(static_cast<uint32_t>(max_header_bytes));
    parser->body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read_header(head_stream, *buf, *parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        return Fail(kErrHeaderTooLarge);
      }
      return Fail(head_stream.ToError(ec));
    }
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
  const auto& msg = parser->get();
  // "chunked" alone is the one transfer coding read: with any other the body's end is unknown.
  auto te = msg.equal_range(bhttp::field::transfer_encoding);
  if (auto te_fields = std::distance(te.first, te.second);
      te_fields > 1 ||
      (te_fields == 1 && !text::EqualFold(text::TrimSpace(te.first->value()), "chunked"))) {
    return Fail(Errorf("unsupported transfer encoding: %s", Quote(std::string(te.first->value()))));
  }
  if (auto len = parser->content_length();
      len && *len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail(NewError("bad Content-Length"));
  }

  RawRequest out;
  Request& req = out.request;
  req.method = std::string(msg.method_string());
  out.target = std::string(msg.target());
  const std::string& target = out.target;
  std::string authority;
  if (req.method == "CONNECT" && !target.starts_with("/")) {
    authority = target;
    req.url.host = target;
  } else if (target == "*") {
    req.url.path = "*";
  } else if (target.starts_with("/")) {
    // A path stays a path, even one beginning "//" (there is no authority in it).
    auto url = URL::Parse("http://h" + target);
    if (!url) return Fail(url.error());
    url->scheme.clear();
    url->host.clear();
    req.url = std::move(*url);
  } else {
    auto url = URL::Parse(target);
    if (!url) return Fail(url.error());
    if (url->scheme.empty()) return Fail(NewError("invalid URI for request"));
    authority = url->host;
    req.url = std::move(*url);
  }
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
  req.host = authority.empty() ? req.header.Get("Host") : authority;
  if (auto len = parser->content_length()) {
    req.content_length = static_cast<int64_t>(*len);
  } else if (!parser->chunked()) {
    req.content_length = 0;
  }
  req.remote_addr = conn->RemoteAddr();
  req.conn = conn;
  // Bytes past the head move into the buffered connection; the body parser reads through it.
  std::string rest(static_cast<const char*>(buf->data().data()), buf->size());
  buf->consume(buf->size());
  out.conn = std::make_shared<BufferedConn>(conn, std::move(rest));
  req.body_reader = std::make_shared<RawRequestBody>(out.conn, buf, std::move(parser));
  return out;
}

}  // namespace vantrel::base::http
