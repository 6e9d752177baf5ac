// A streaming reader of multipart/form-data bodies: each part's head is read whole (it is small
// and bounded), its content is handed out as it arrives, so a form carrying a large file never
// sits in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/header.h"
#include "base/io.h"

namespace vantrel::fileshost {

VANTREL_SENTINEL(kErrNotMultipart, "the body is not a multipart form");
VANTREL_SENTINEL(kErrMultipartBroken, "the multipart body is broken");
// What a body read gives when nothing more has come yet though the body goes on: the reader
// gives it back from NextPart and Read, and takes up where it was once more has come.
VANTREL_SENTINEL(kErrMoreToCome, "more of the body is still to come");

// The longest head a part may carry, all of its lines together.
inline constexpr size_t kMaxPartHead = 16 << 10;

// The boundary of a "multipart/form-data; boundary=..." content type; kErrNotMultipart for any
// other type or a boundary that is missing, longer than 70 bytes or holds a CR or LF.
base::Result<std::string> FormBoundary(std::string_view content_type);

// One part's head: its fields, and the form field name and file name from its
// Content-Disposition ("" when absent; filename* in UTF-8 wins over filename).
struct FormPart {
  base::http::Header header;
  std::string name;
  std::string file_name;
};

// The parameters of a Content-Disposition value ("form-data; name=\"a\"; filename=\"b\"").
FormPart ParseDisposition(std::string_view value);

class MultipartReader {
 public:
  MultipartReader(base::Reader& body, std::string_view boundary);

  // Skips what is left of the current part and reads the next one's head. kEOF after the closing
  // delimiter; kErrNotMultipart when the body ends before its first delimiter;
  // kErrMultipartBroken (with the cause) when it ends or fails anywhere else.
  base::Result<FormPart> NextPart();
  // The current part's content: kEOF at its end, kErrMultipartBroken when the body ends first.
  base::Result<size_t> Read(std::span<uint8_t> p);

 private:
  // kBetween: just past a delimiter; kHead: past the delimiter's line, in a part's head.
  enum class State { kStart, kInPart, kBetween, kHead, kDone, kBroken };
  // Whether a delimiter found at `at` really is one (followed by "--" or by optional blanks and
  // CRLF); -1 when more bytes are needed to tell.
  int RealDelimiter(size_t at) const;
  // Reads more of the body into the buffer; false at its end (eof_), on a failure (err_), or
  // when nothing more has come yet (waiting_).
  bool Fill();
  base::Error Broken(std::string_view what);

  base::Reader& body_;
  const std::string delim_;  // "\r\n--" + boundary
  State state_ = State::kStart;
  std::string buf_;
  size_t pos_ = 0;
  std::vector<uint8_t> chunk_;
  bool eof_ = false;
  bool waiting_ = false;
  base::Error err_;
};

}  // namespace vantrel::fileshost
