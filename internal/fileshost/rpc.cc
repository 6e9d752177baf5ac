#include "internal/fileshost/rpc.h"

#include <limits>

#include "base/format.h"

namespace vantrel::fileshost {

namespace json = base::json;

namespace {

VANTREL_SENTINEL(kErrEnvelope, "the request envelope holds a value of the wrong kind");
VANTREL_SENTINEL(kErrTooLong, "the request is longer than the body limit");

}  // namespace

base::Result<Req> DecodeReq(std::string_view body) {
  base::Result<std::string_view> first = json::FirstValue(body);
  if (!first) return base::Fail(first.error());
  base::Result<json::Json> doc = json::Parse(*first);
  if (!doc) return base::Fail(doc.error());
  Req req;
  if (doc->is_null()) return req;
  if (!doc->is_object()) return base::Fail(kErrEnvelope);
  if (const json::Json* id = json::Member(*doc, "id"); id != nullptr && !id->is_null()) {
    if (id->is_number_unsigned()) {
      if (id->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Fail(kErrEnvelope);
      }
      req.id = static_cast<int64_t>(id->get<uint64_t>());
    } else if (id->is_number_integer()) {
      req.id = id->get<int64_t>();
    } else {
      return base::Fail(kErrEnvelope);
    }
  }
  if (const json::Json* m = json::Member(*doc, "method");
      m != nullptr && !DecodeParam(*m, &req.method)) {
    return base::Fail(kErrEnvelope);
  }
  if (const json::Json* p = json::Member(*doc, "params"); p != nullptr && !p->is_null()) {
    if (!p->is_array()) return base::Fail(kErrEnvelope);
    // The values are moved out of the document, never copied: a copy recurses once per level of
    // nesting, and a parameter nested thousands deep would run the thread out of stack.
    auto& values = const_cast<json::Json&>(*p).get_ref<json::Json::array_t&>();
    req.params.emplace();
    req.params->reserve(values.size());
    for (json::Json& v : values) req.params->push_back(std::move(v));
  }
  return req;
}

base::Result<Req> ReadReq(base::Reader& body) {
  std::string buf;
  buf.resize(kMaxRequestBody + 1);
  size_t n = 0;
  while (n < buf.size()) {
    base::Result<size_t> got =
        body.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()) + n, buf.size() - n));
    if (!got) {
      if (base::Is(got.error(), base::kEOF)) break;
      return base::Fail(got.error());
    }
    n += *got;
  }
  // Past the limit only a value that ended within it counts, as a reader cut at the limit
  // would have left it.
  const bool over = n > kMaxRequestBody;
  base::Result<Req> req = DecodeReq(std::string_view(buf.data(), over ? kMaxRequestBody : n));
  if (!req && over) return base::Fail(kErrTooLong);
  return req;
}

ResLine EncodeResPieces(const Res& res) {
  ResLine line{.head = "{\"id\":" + std::to_string(res.id), .result = &res.result, .tail = ""};
  if (!res.result.empty()) line.head.append(",\"result\":");
  if (!res.error.empty()) line.tail.append(",\"error\":").append(json::Quote(res.error));
  line.tail.append("}\n");
  return line;
}

std::string EncodeRes(const Res& res) {
  const ResLine line = EncodeResPieces(res);
  return line.head + *line.result + line.tail;
}

bool DecodeParam(const json::Json& v, std::string* out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

bool DecodeParam(const json::Json& v, std::vector<std::string>* out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const json::Json& e : v) {
    std::string s;
    if (!DecodeParam(e, &s)) return false;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return true;
}

bool DecodeParam(const json::Json& v, bool* out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  *out = v.get<bool>();
  return true;
}

}  // namespace vantrel::fileshost
