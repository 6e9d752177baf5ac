// The file link's RPC envelope: a request {"id","method","params"} in a POST body to /rpc, and
// the answer {"id","result"|"error"} with a line feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"

namespace vantrel::fileshost {

// The most of a request body that is read.
inline constexpr size_t kMaxRequestBody = 65536;

struct Req {
  int64_t id = 0;
  std::string method;
  // One value per positional parameter; absent when the request has none (or null).
  std::optional<std::vector<base::json::Json>> params;
};

struct Res {
  int64_t id = 0;
  std::string result;  // encoded JSON, left out when empty
  std::string error;   // left out when empty
};

// The request in a body's first JSON value, decoded as Go decodes into the envelope: members
// matched in any case, unknown ones ignored, null leaving a field empty, a value of the wrong
// kind failing; whatever follows the value is not looked at. An incomplete value fails.
base::Result<Req> DecodeReq(std::string_view body);

// Reads a request body up to kMaxRequestBody bytes: the first value must lie within them.
base::Result<Req> ReadReq(base::Reader& body);

// The answer line.
std::string EncodeRes(const Res& res);
// The same in three pieces, the result between them, so that a large result goes out as it is.
struct ResLine {
  std::string head;
  const std::string* result;  // res.result
  std::string tail;
  size_t size() const { return head.size() + result->size() + tail.size(); }
};
ResLine EncodeResPieces(const Res& res);

// A parameter as Go decodes it into a string, a list of strings or a bool: null leaves the zero
// value; false, leaving out untouched, for a value of another kind.
bool DecodeParam(const base::json::Json& v, std::string* out);
bool DecodeParam(const base::json::Json& v, std::vector<std::string>* out);
bool DecodeParam(const base::json::Json& v, bool* out);

}  // namespace vantrel::fileshost
