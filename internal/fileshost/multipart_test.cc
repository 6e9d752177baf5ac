#include "internal/fileshost/multipart.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vantrel::fileshost {
namespace {

// A body that arrives in pieces of a fixed size; stuttering, with nothing come yet between
// them, as a body read without waiting has it.
class Pieces final : public base::Reader {
 public:
  Pieces(std::string data, size_t piece, bool stutter = false)
      : data_(std::move(data)), piece_(piece), stutter_(stutter) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (stutter_ && (waited_ = !waited_)) return base::Fail(kErrMoreToCome);
    if (at_ == data_.size()) return base::Fail(base::kEOF);
    const size_t n = std::min({p.size(), piece_, data_.size() - at_});
    memcpy(p.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t piece_;
  bool stutter_;
  bool waited_ = false;
  size_t at_ = 0;
};

struct Got {
  std::vector<std::string> parts;  // "name|file|content"
  std::string end;                 // "eof", or the error
};

Got ReadAll(const std::string& body, size_t piece, bool stutter = false,
            const std::string& boundary = "XyZ") {
  Pieces in(body, piece, stutter);
  MultipartReader mr(in, boundary);
  Got got;
  for (;;) {
    base::Result<FormPart> p = mr.NextPart();
    if (!p && base::Is(p.error(), kErrMoreToCome)) continue;
    if (!p) {
      got.end = base::Is(p.error(), base::kEOF)            ? "eof"
                : base::Is(p.error(), kErrNotMultipart)    ? "not multipart"
                : base::Is(p.error(), kErrMultipartBroken) ? "broken"
                                                           : p.error().Message();
      return got;
    }
    std::string content;
    uint8_t buf[5];
    for (;;) {
      base::Result<size_t> n = mr.Read(buf);
      if (!n && base::Is(n.error(), kErrMoreToCome)) continue;
      if (!n) {
        if (!base::Is(n.error(), base::kEOF)) {
          got.parts.push_back(p->name + "|" + p->file_name + "|" + content + "|cut");
          got.end = "broken";
          return got;
        }
        break;
      }
      content.append(reinterpret_cast<char*>(buf), *n);
    }
    got.parts.push_back(p->name + "|" + p->file_name + "|" + content);
  }
}

TEST(MultipartTest, ReadsPartsInAnyPieces) {
  const std::string kHead = "Content-Disposition: form-data; name=\"file\"; filename=";
  struct Case {
    std::string what, body;
    std::vector<std::string> parts;
    std::string end;
  } cases[] = {
      {"two parts",
       "--XyZ\r\n" + kHead +
           "\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
           "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nx\r\n--XyZ--\r\n",
       {"file|a.txt|hello", "note||x"},
       "eof"},
      {"preamble, padding and a delimiter look-alike in the content",
       "ignored\r\n--XyZ \t\r\n" + kHead + "\"b\"\r\n\r\nline\r\n--XyZW\r\n--XyZ-x\r\n--XyZ--",
       {"file|b|line\r\n--XyZW\r\n--XyZ-x"},
       "eof"},
      {"empty content and quoted escapes",
       "--XyZ\r\n" + kHead + "\"q\\\"uote.txt\"\r\n\r\n\r\n--XyZ--",
       {"file|q\"uote.txt|"},
       "eof"},
      {"filename* wins",
       "--XyZ\r\n" + kHead +
           "\"plain.txt\"; filename*=UTF-8''%C3%A9t%C3%A9.txt\r\n\r\nz\r\n--XyZ--",
       {"file|\xC3\xA9t\xC3\xA9.txt|z"},
       "eof"},
      {"no delimiter at all", "just text", {}, "not multipart"},
      {"cut inside a part", "--XyZ\r\n" + kHead + "\"c\"\r\n\r\nhalf", {"file|c||cut"}, "broken"},
      {"cut in a head", "--XyZ\r\nContent-Dispo", {}, "broken"},
      {"a head line without a name", "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", {}, "broken"},
      {"a head too long",
       "--XyZ\r\nX: " + std::string(kMaxPartHead + 10, 'a') + "\r\n\r\n",
       {},
       "broken"},
  };
  // Read as a deferred body is, each piece after a look that found nothing yet, the reader
  // takes up where it was.
  for (const Case& c : cases) {
    for (size_t piece : {1, 2, 3, 7, 64, 1 << 16}) {
      for (bool stutter : {false, true}) {
        Got got = ReadAll(c.body, piece, stutter);
        EXPECT_EQ(got.parts, c.parts) << c.what << " in pieces of " << piece << " " << stutter;
        EXPECT_EQ(got.end, c.end) << c.what << " in pieces of " << piece << " " << stutter;
      }
    }
  }
}

TEST(MultipartTest, BoundaryFromTheContentType) {
  struct {
    std::string type;
    std::string boundary;  // "" when refused
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"application/x-www-form-urlencoded", ""},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), ""},
      {"multipart/form-data; boundary=\"\"", ""},
  };
  for (const auto& c : cases) {
    base::Result<std::string> b = FormBoundary(c.type);
    EXPECT_EQ(b.value_or(""), c.boundary) << c.type;
  }
}

TEST(MultipartTest, LargeContentComesThroughWholeAcrossFills) {
  // A part of 8 MiB with carriage returns all through it, read across many buffer fills.
  std::string content(8 << 20, 'q');
  for (size_t i = 0; i < content.size(); i += 4099) content[i] = '\r';
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big\"\r\n\r\n" + content +
      "\r\n--XyZ--\r\n";
  Pieces in(body, 1 << 20);
  MultipartReader mr(in, "XyZ");
  ASSERT_TRUE(mr.NextPart());
  std::vector<uint8_t> buf(1 << 20);
  size_t total = 0;
  bool same = true;
  for (;;) {
    base::Result<size_t> n = mr.Read(buf);
    if (!n) break;
    same = same && memcmp(buf.data(), content.data() + total, *n) == 0;
    total += *n;
  }
  EXPECT_EQ(total, content.size());
  EXPECT_TRUE(same);
  EXPECT_TRUE(base::Is(mr.NextPart().error(), base::kEOF));
}

}  // namespace
}  // namespace vantrel::fileshost
