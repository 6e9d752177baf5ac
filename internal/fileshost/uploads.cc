#include "internal/fileshost/uploads.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/fileshost/multipart.h"
#include "internal/fileshost/streams.h"
#include "internal/localfs/localfs.h"

namespace vantrel::fileshost {

namespace http = base::http;

namespace {

constexpr size_t kCopyChunk = 1 << 20;
constexpr size_t kMaxNote = 64 << 10;
constexpr std::string_view kNoteSuffix = ".json";
constexpr std::string_view kLandedSuffix = ".landed";

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Writes a small file of the spool (mode 0600) whole: exclusively, or replacing what it held.
base::Error WriteSmall(int dir, const std::string& name, std::string_view text, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  base::Fd fd(openat(dir, name.c_str(), flags, 0600));
  if (!fd.valid()) return base::Errno(errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t k = write(fd.get(), text.data() + done, text.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::Errno(errno);
    done += static_cast<size_t>(k);
  }
  if (close(fd.Release()) != 0) return base::Errno(errno);
  return {};
}

// A JSON object kept in a small file of the spool; kErrNoUpload when it is missing or broken.
base::Result<base::json::Json> ReadSmall(int dir, const std::string& name) {
  base::Fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(kErrNoUpload);
  std::string text(kMaxNote, '\0');
  size_t got = 0;
  for (;;) {
    const ssize_t k = read(fd.get(), text.data() + got, text.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
    if (got == text.size()) break;
  }
  text.resize(got);
  base::Result<base::json::Json> doc = base::json::Parse(text);
  if (!doc || !doc->is_object()) return base::Fail(kErrNoUpload);
  return doc;
}

// The landed record of an upload whose data file is gone.
base::Result<UploadState> ReadLanded(int spool, const std::string& id) {
  base::Result<base::json::Json> doc = ReadSmall(spool, id + std::string(kLandedSuffix));
  if (!doc) return base::Fail(doc.error());
  const base::json::Json* n = base::json::Member(*doc, "name");
  const base::json::Json* size = base::json::Member(*doc, "size");
  if (!n || !n->is_string() || !size || !size->is_number_integer() || size->get<int64_t>() < 0) {
    return base::Fail(kErrNoUpload);
  }
  UploadState s;
  s.landed = true;
  s.name = n->get<std::string>();
  s.offset = s.total = size->get<int64_t>();
  return s;
}

// Copies body to fd, each piece only when `room` (when given) has room for it; otherwise the
// copy stops with kErrNoRoom and the room's detail. `wrote` counts what reached the file.
base::Error CopyInto(int fd, base::Reader& body, Room* room, uint64_t* wrote) {
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    base::Result<size_t> n = body.Read(buf);
    if (!n) return base::Is(n.error(), base::kEOF) ? base::Error() : n.error();
    if (room != nullptr && !room->ClaimFor(*n)) {
      return base::Errorf("%w: %s", kErrNoRoom, room->Detail());
    }
    size_t done = 0;
    while (done < *n) {
      const ssize_t k = write(fd, buf.data() + done, *n - done);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return base::Errno(errno);
      done += static_cast<size_t>(k);
      *wrote += static_cast<uint64_t>(k);
      if (room != nullptr) room->Wrote(static_cast<uint64_t>(k));
    }
  }
}

// A decimal of 0 or more, nothing else.
bool ParseCount(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0 || s[0] == '-' || s[0] == '+') {
    return false;
  }
  *out = v;
  return true;
}

// Reads a form part's content out of the multipart reader.
class PartReader final : public base::Reader {
 public:
  explicit PartReader(MultipartReader& mr) : mr_(mr) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return mr_.Read(p); }

 private:
  MultipartReader& mr_;
};

void Refuse(http::ResponseWriter& w, std::string_view allow, const std::string& text, int status) {
  w.header().Set("Allow", std::string(allow));
  http::WriteError(w, text, status);
}

// The save-failed text from its template (the pages' "filepage.save_failed").
std::string SaveFailedText(const std::string& text, std::string_view name, const base::Error& err) {
  return i18n::Expand(text, {{"name", SafeName(name)}, {"error", err.Message()}});
}

std::string SaveFailed(const Pages& pages, std::string_view name, const base::Error& err) {
  return SaveFailedText(pages.Text("filepage.save_failed"), name, err);
}

int SaveStatus(const base::Error& err) {
  if (base::Is(err, kErrNoNames)) return 409;
  if (base::Is(err, kErrNoRoom) || DiskFull(err)) return 507;
  return 500;
}

// What arrives of the body so far, for a reader of it that must not wait: kErrMoreToCome when
// all of it is taken and more is to come, kEOF once the body has ended.
class Feed final : public base::Reader {
 public:
  void Add(std::span<const uint8_t> p) {
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    }
    data_.append(reinterpret_cast<const char*>(p.data()), p.size());
  }
  void End() { ended_ = true; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (pos_ == data_.size()) return base::Fail(ended_ ? base::kEOF : kErrMoreToCome);
    if (p.empty()) return size_t{0};
    const size_t n = std::min(p.size(), data_.size() - pos_);
    memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// A form's files, each saved under a free name in the receiving folder as its part of the body
// comes. The texts are the pages' at the time of the request.
class FormSink final : public http::BodySink {
 public:
  FormSink(base::Fd inbox, const std::string& boundary, const Pages& pages)
      : inbox_(std::move(inbox)),
        mr_(feed_, boundary),
        needs_file_(pages.Text("filepage.needs_file")),
        not_finished_(pages.Text("filepage.not_finished")),
        save_failed_(pages.Text("filepage.save_failed")) {}
  ~FormSink() override { DropFile(); }

  std::string location;  // where a whole form sends the browser

  base::Error Write(std::span<const uint8_t> p) override {
    feed_.Add(p);
    Drive();
    return failed_ ? base::NewError(fail_text_) : base::Error();
  }

  void Done(http::ResponseWriter& w, const base::Error& err) override {
    if (!failed_ && !err) {
      feed_.End();
      Drive();
      if (!failed_ && !complete_) Fail(400, not_finished_);
    } else if (!failed_) {
      Fail(base::Is(err, http::kErrBodyTooSlow) ? 408 : 400, not_finished_);
    }
    if (failed_) {
      DropFile();
      http::WriteError(w, fail_text_, fail_status_);
      return;
    }
    if (stored_ == 0) {
      http::WriteError(w, needs_file_, 400);
      return;
    }
    w.header().Set("Location", location);
    w.WriteHeader(303);
  }

 private:
  void Fail(int status, std::string text) {
    failed_ = true;
    fail_status_ = status;
    fail_text_ = std::move(text);
  }
  void SaveFailed(const base::Error& err) {
    DropFile();
    Fail(SaveStatus(err), SaveFailedText(save_failed_, part_name_, err));
  }
  void DropFile() {
    if (!file_.valid()) return;
    file_.Reset();
    (void)unlinkat(inbox_.get(), file_name_.c_str(), 0);
  }

  // Takes what has come as far as it goes: parts' heads, and each file's content into its file.
  void Drive() {
    while (!failed_) {
      if (!file_.valid()) {
        base::Result<FormPart> part = mr_.NextPart();
        if (!part) {
          if (base::Is(part.error(), kErrMoreToCome)) return;
          if (base::Is(part.error(), base::kEOF)) {
            complete_ = true;
            return;
          }
          Fail(400, base::Is(part.error(), kErrNotMultipart) ? needs_file_ : not_finished_);
          return;
        }
        if (part->file_name.empty()) continue;
        part_name_ = part->file_name;
        base::Result<std::pair<base::Fd, std::string>> made =
            CreateFree(inbox_.get(), part->file_name);
        if (!made) return SaveFailed(made.error());
        file_ = std::move(made->first);
        file_name_ = std::move(made->second);
        // The reserve is judged for each file as its bytes arrive: a form's parts carry no sizes.
        room_ = std::make_unique<Promise>(inbox_.get());
        continue;
      }
      base::Result<size_t> n = mr_.Read(std::span<uint8_t>(buf_));
      if (!n) {
        if (base::Is(n.error(), kErrMoreToCome)) return;
        if (!base::Is(n.error(), base::kEOF)) {
          DropFile();
          Fail(400, not_finished_);
          return;
        }
        if (close(file_.Release()) != 0) {
          (void)unlinkat(inbox_.get(), file_name_.c_str(), 0);
          return SaveFailed(base::Errno(errno));
        }
        room_.reset();
        ++stored_;
        continue;
      }
      if (!room_->ClaimFor(*n)) {
        return SaveFailed(base::Errorf("%w: %s", kErrNoRoom, room_->Detail()));
      }
      for (size_t done = 0; done < *n;) {
        const ssize_t k = write(file_.get(), buf_.data() + done, *n - done);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return SaveFailed(base::Errno(errno));
        done += static_cast<size_t>(k);
        room_->Wrote(static_cast<uint64_t>(k));
      }
    }
  }

  const base::Fd inbox_;
  Feed feed_;
  MultipartReader mr_;
  const std::string needs_file_, not_finished_, save_failed_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(64 << 10);
  base::Fd file_;  // the file being received, and its name in the inbox
  std::string file_name_, part_name_;
  std::unique_ptr<Promise> room_;
  int stored_ = 0;
  bool complete_ = false;
  bool failed_ = false;
  int fail_status_ = 0;
  std::string fail_text_;
};

// The answers of the resumable protocol that name where an upload stands.
void Gone(http::ResponseWriter& w, const std::string& not_finished, const base::Error& err) {
  http::WriteError(w, not_finished, base::Is(err, kErrBadUploadID) ? 400 : 404);
}
void AtOffset(http::ResponseWriter& w, int64_t offset, int status, const std::string& text) {
  w.header().Set("Upload-Offset", std::to_string(offset));
  http::WriteError(w, text, status);
}
void LandedAnswer(http::ResponseWriter& w, const std::string& name, int64_t size) {
  w.header().Set("Content-Location", http::PathEscape(name));
  w.header().Set("Upload-Offset", std::to_string(size));
  w.header().Set("Upload-Complete", "?1");
  w.WriteHeader(200);
}

// One append to a resumable upload, holding its turn at the upload: the body goes into the
// upload's data file as it comes; once it has ended, what arrived stays, and the last append
// lands the upload under a free name.
struct AppendSink final : http::BodySink {
  AppendSink(base::Fd inbox, base::Fd spool, std::string id, const Pages& pages)
      : inbox(std::move(inbox)),
        spool(std::move(spool)),
        id(std::move(id)),
        not_finished(pages.Text("filepage.not_finished")),
        save_failed(pages.Text("filepage.save_failed")) {}
  ~AppendSink() override { room.reset(); }  // before the spool it refers to closes

  base::Fd inbox, spool;
  const std::string id;
  const std::string not_finished, save_failed;
  UploadGate::Held held;
  std::unique_ptr<Promise> room;
  base::Fd data;
  bool complete = false;

  int64_t OffsetNow() const {
    base::Result<UploadState> s = ReadUpload(spool.get(), id);
    return s ? s->offset : 0;
  }

  base::Error Write(std::span<const uint8_t> p) override {
    if (!room->ClaimFor(p.size())) return base::Errorf("%w: %s", kErrNoRoom, room->Detail());
    for (size_t done = 0; done < p.size();) {
      const ssize_t k = write(data.get(), p.data() + done, p.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return base::Errno(errno);
      done += static_cast<size_t>(k);
      room->Wrote(static_cast<uint64_t>(k));
    }
    return {};
  }

  void Done(http::ResponseWriter& w, const base::Error& body_err) override {
    Answer(w, body_err);
    // The upload's turn passes on as the answer goes out.
    held = UploadGate::Held();
  }

  void Answer(http::ResponseWriter& w, const base::Error& body_err) {
    base::Error err = body_err;
    if (data.valid()) {
      // What arrived stays, whatever ended the copy.
      if (fsync(data.get()) != 0 && !err) err = base::Errno(errno);
      if (close(data.Release()) != 0 && !err) err = base::Errno(errno);
    }
    if (err) {
      if (base::Is(err, kErrNoRoom) || DiskFull(err)) {
        w.header().Set("Upload-Offset", std::to_string(OffsetNow()));
        http::WriteError(w, base::Sprintf("%v", err), 507);
        return;
      }
      AtOffset(w, OffsetNow(), base::Is(err, http::kErrBodyTooSlow) ? 408 : 400, not_finished);
      return;
    }
    if (!complete) {
      w.header().Set("Upload-Offset", std::to_string(OffsetNow()));
      w.header().Set("Upload-Complete", "?0");
      w.WriteHeader(204);
      return;
    }
    base::Result<UploadState> s = ReadUpload(spool.get(), id);
    if (!s) return Gone(w, not_finished, s.error());
    if (s->total >= 0 && s->total != s->offset) {
      if (s->offset > s->total) DropUpload(spool.get(), id);
      return AtOffset(w, s->offset, 400, not_finished);
    }
    // The landed record goes down before the data file leaves the spool.
    base::Result<std::string> landed =
        Land(inbox.get(), s->name, spool.get(), id, [&](const std::string& candidate) {
          return RecordLanded(spool.get(), id, candidate, s->offset);
        });
    if (!landed) {
      (void)unlinkat(spool.get(), (id + std::string(kLandedSuffix)).c_str(), 0);
      http::WriteError(w, SaveFailedText(save_failed, s->name, landed.error()),
                       SaveStatus(landed.error()));
      return;
    }
    (void)unlinkat(spool.get(), (id + std::string(kNoteSuffix)).c_str(), 0);
    LandedAnswer(w, *landed, s->offset);
  }
};

}  // namespace

std::string SafeName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string_view v = base::text::TrimSpace(s);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  const size_t slash = v.rfind('/');
  if (slash != std::string_view::npos) v.remove_prefix(slash + 1);
  if (v.empty() || v == "." || v == "..") return "upload";
  return std::string(v);
}

base::Result<std::string> Claim(std::string_view name, const TakeFn& take) {
  const std::string safe = SafeName(name);
  for (int n = 1; n <= kMaxNameTries; ++n) {
    std::string candidate = localfs::Numbered(safe, n);
    base::Error err = take(candidate);
    if (!err) return candidate;
    if (!base::Is(err, kErrNameTaken)) return base::Fail(err);
  }
  return base::Fail(kErrNoNames);
}

base::Result<std::pair<base::Fd, std::string>> CreateFree(int folder, std::string_view name) {
  base::Fd made;
  base::Result<std::string> taken = Claim(name, [&](const std::string& candidate) -> base::Error {
    if (HasNul(candidate)) return base::Errno(EINVAL);
    base::Fd fd(openat(folder, candidate.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kReceivedMode));
    if (!fd.valid()) return errno == EEXIST ? kErrNameTaken : base::Errno(errno);
    made = std::move(fd);
    return {};
  });
  if (!taken) return base::Fail(taken.error());
  return std::pair<base::Fd, std::string>(std::move(made), std::move(*taken));
}

base::Result<std::string> Save(int folder, std::string_view name, base::Reader& body, Room* room) {
  base::Result<std::pair<base::Fd, std::string>> made = CreateFree(folder, name);
  if (!made) return base::Fail(made.error());
  auto& [fd, taken] = *made;
  uint64_t wrote = 0;
  base::Error err = CopyInto(fd.get(), body, room, &wrote);
  if (!err && close(fd.Release()) != 0) err = base::Errno(errno);
  if (err) {
    fd.Reset();
    (void)unlinkat(folder, taken.c_str(), 0);
    return base::Fail(err);
  }
  return taken;
}

base::Result<std::string> Land(int folder, std::string_view name, int from_dir,
                               const std::string& from_name, const TakeFn& before_rename) {
  base::Result<std::string> landed = Claim(name, [&](const std::string& candidate) -> base::Error {
    if (HasNul(candidate)) return base::Errno(EINVAL);
    base::Fd fd(openat(folder, candidate.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kReceivedMode));
    if (!fd.valid()) return errno == EEXIST ? kErrNameTaken : base::Errno(errno);
    fd.Reset();
    if (before_rename) {
      if (base::Error err = before_rename(candidate)) {
        (void)unlinkat(folder, candidate.c_str(), 0);
        return err;
      }
    }
    if (renameat(from_dir, from_name.c_str(), folder, candidate.c_str()) != 0) {
      const int code = errno;
      (void)unlinkat(folder, candidate.c_str(), 0);
      return base::Errno(code);
    }
    return {};
  });
  if (landed) (void)fchmodat(folder, landed->c_str(), kReceivedMode, 0);
  return landed;
}

bool IsUploadID(std::string_view id) {
  if (id.size() != kUploadIDLen * 2) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string NewUploadID() { return base::RandomHex(kUploadIDLen); }

base::Result<base::Fd> OpenInbox(const std::vector<Root>& roots, const Root& root,
                                 std::string_view rest) {
  base::Result<base::Fd> top = pagewalk::OpenRoot(root);
  if (!top) return base::Fail(top.error());
  base::Result<pagewalk::Place> place = pagewalk::Walk(roots, std::move(*top), rest);
  if (!place) return base::Fail(place.error());
  return pagewalk::OpenIn(place->dir.get(), place->name, O_RDONLY | O_DIRECTORY);
}

base::Result<base::Fd> OpenSpool(int inbox) {
  const std::string name(kSpoolName);
  if (mkdirat(inbox, name.c_str(), kSpoolMode) != 0 && errno != EEXIST) {
    return base::Fail(base::Errno(errno));
  }
  base::Fd fd(openat(inbox, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::Errno(errno));
  return fd;
}

base::Result<std::string> CreateUpload(int spool, std::string_view name, int64_t total) {
  const std::string id = NewUploadID();
  base::Fd data(
      openat(spool, id.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!data.valid()) return base::Fail(base::Errno(errno));
  data.Reset();
  base::json::Writer j;
  j.BeginObject().String("name", name).Int("total", total).EndObject();
  if (base::Error err = WriteSmall(spool, id + std::string(kNoteSuffix), j.Finish().value_or("{}"),
                                   /*exclusive=*/true)) {
    DropUpload(spool, id);
    return base::Fail(err);
  }
  return id;
}

base::Result<UploadState> ReadUpload(int spool, std::string_view id) {
  if (!IsUploadID(id)) return base::Fail(kErrBadUploadID);
  const std::string data(id);
  struct stat st {};
  if (fstatat(spool, data.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone from the spool: landed, when its record says so. The record is written before the
    // data file leaves, so an upload is never seen missing while it lands.
    return ReadLanded(spool, data);
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(kErrNoUpload);
  base::Result<base::json::Json> doc = ReadSmall(spool, data + std::string(kNoteSuffix));
  if (!doc) return base::Fail(doc.error());
  UploadState s;
  s.offset = st.st_size;
  if (const base::json::Json* n = base::json::Member(*doc, "name"); n && n->is_string()) {
    s.name = n->get<std::string>();
  }
  if (const base::json::Json* t = base::json::Member(*doc, "total"); t && t->is_number_integer()) {
    s.total = t->get<int64_t>();
  }
  if (s.name.empty()) s.name = "upload";
  return s;
}

base::Error RecordLanded(int spool, std::string_view id, std::string_view name, int64_t size) {
  if (!IsUploadID(id)) return kErrBadUploadID;
  base::json::Writer j;
  j.BeginObject().String("name", name).Int("size", size).EndObject();
  return WriteSmall(spool, std::string(id) + std::string(kLandedSuffix), j.Finish().value_or("{}"),
                    /*exclusive=*/false);
}

void DropUpload(int spool, std::string_view id) {
  if (!IsUploadID(id)) return;
  const std::string data(id);
  (void)unlinkat(spool, data.c_str(), 0);
  (void)unlinkat(spool, (data + std::string(kNoteSuffix)).c_str(), 0);
  (void)unlinkat(spool, (data + std::string(kLandedSuffix)).c_str(), 0);
}

size_t SweepSpool(int spool, base::Time now) {
  base::Fd listed(openat(spool, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed.valid()) return 0;
  DIR* d = fdopendir(listed.get());
  if (d == nullptr) return 0;
  (void)listed.Release();
  std::vector<std::string> old;
  size_t waiting = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    const bool landed = name.ends_with(kLandedSuffix);
    if (landed) name.remove_suffix(kLandedSuffix.size());
    if (!IsUploadID(name)) continue;
    struct stat st {};
    if (fstatat(spool, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const base::Time mtime(std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (base::Time(now.time_since_epoch()) - mtime >= kSpoolLife) {
      old.emplace_back(e->d_name);
    } else if (!landed) {
      ++waiting;
    }
  }
  closedir(d);
  for (const std::string& entry : old) {
    if (entry.ends_with(kLandedSuffix)) {
      (void)unlinkat(spool, entry.c_str(), 0);
    } else {
      DropUpload(spool, entry);
    }
  }
  return waiting;
}

namespace {

// The uploads each connection made that still wait in their spool.
class ConnUploads {
 public:
  bool MayOpen(const base::net::Conn* conn, int spool) {
    if (conn == nullptr) return true;
    const SpoolKey key = KeyOf(spool);
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [](const Entry& e) { return e.conn.expired(); });
    for (Entry& e : entries_) {
      if (e.conn.lock().get() != conn) continue;
      // The ones that landed, were deleted or swept are gone from the spool.
      std::erase_if(e.ids, [&](const auto& held) {
        struct stat st {};
        return held.first == key &&
               fstatat(spool, held.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
      });
      return e.ids.size() < kMaxConnUploads;
    }
    return true;
  }
  void Opened(const std::shared_ptr<base::net::Conn>& conn, int spool, std::string id) {
    if (conn == nullptr) return;
    const SpoolKey key = KeyOf(spool);
    std::lock_guard lk(mu_);
    for (Entry& e : entries_) {
      if (e.conn.lock() == conn) {
        e.ids.emplace_back(key, std::move(id));
        return;
      }
    }
    entries_.push_back(Entry{conn, {{key, std::move(id)}}});
  }

 private:
  using SpoolKey = std::pair<dev_t, ino_t>;
  static SpoolKey KeyOf(int spool) {
    struct stat st {};
    if (fstat(spool, &st) != 0) return {};
    return {st.st_dev, st.st_ino};
  }
  struct Entry {
    std::weak_ptr<base::net::Conn> conn;
    std::vector<std::pair<SpoolKey, std::string>> ids;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

ConnUploads& OpenedBy() {
  static auto* opened = new ConnUploads();
  return *opened;
}

}  // namespace

UploadGate::Held::Held(Held&& o) noexcept : gate_(o.gate_), id_(std::move(o.id_)) {
  o.gate_ = nullptr;
}

UploadGate::Held& UploadGate::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    if (gate_ != nullptr) gate_->Release(id_, true);
    gate_ = o.gate_;
    id_ = std::move(o.id_);
    o.gate_ = nullptr;
  }
  return *this;
}

UploadGate::Held::~Held() {
  if (gate_ != nullptr) gate_->Release(id_, true);
}

UploadGate::Held UploadGate::Hold(const base::Context& ctx, const std::string& id,
                                  base::Clock& clock) {
  std::shared_ptr<Lock> lock;
  {
    std::lock_guard lk(mu_);
    std::shared_ptr<Lock>& slot = locks_[id];
    if (!slot) slot = std::make_shared<Lock>();
    ++slot->holders;
    lock = slot;
  }
  std::shared_ptr<base::Timer> timer = clock.NewTimer(kHoldWait);
  int token = 1;
  const int got =
      base::Select({base::OnSend(lock->ch, token), base::OnDone(ctx), base::OnRecv(timer->C())});
  timer->Stop();
  if (got != 0) {
    Release(id, false);
    return {};
  }
  Held held;
  held.gate_ = this;
  held.id_ = id;
  return held;
}

void UploadGate::Release(const std::string& id, bool took) {
  std::lock_guard lk(mu_);
  auto it = locks_.find(id);
  if (it == locks_.end()) return;
  if (took) (void)it->second->ch->TryRecv();
  if (--it->second->holders == 0) locks_.erase(it);
}

size_t UploadGate::Entries() const {
  std::lock_guard lk(mu_);
  return locks_.size();
}

UploadGate& Gate() {
  static UploadGate* gate = new UploadGate();
  return *gate;
}

void ServeFormUpload(const Pages& pages, const Root& root, const std::string& rest,
                     http::ResponseWriter& w, http::Request& r) {
  if (!root.Receives(rest)) {
    Refuse(w, "GET, HEAD", pages.Text("filepage.no_receive"), 405);
    return;
  }
  base::Result<base::Fd> inbox = OpenInbox(pages.roots(), root, rest);
  if (!inbox) {
    http::WriteError(w, pages.Text("filepage.not_available"), 404);
    return;
  }
  base::Result<std::string> boundary = FormBoundary(r.header.Get("Content-Type"));
  if (!boundary || !r.body_reader) {
    http::WriteError(w, pages.Text("filepage.needs_file"), 400);
    return;
  }
  const std::string uri = r.url.RequestURI();
  auto sink = std::make_shared<FormSink>(std::move(*inbox), *boundary, pages);
  sink->location = uri.substr(0, uri.find('?'));
  http::ReceiveBody(w, r, std::move(sink));
}

void ServeResumable(const Pages& pages, const Root& root, const std::string& rest,
                    http::ResponseWriter& w, http::Request& r) {
  w.header().Set("Cache-Control", "no-store");
  if (!root.Receives(rest)) {
    Refuse(w, "GET, HEAD", pages.Text("filepage.no_receive"), 405);
    return;
  }
  const std::string& m = r.method;
  if (m != "POST" && m != "HEAD" && m != "GET" && m != "PATCH" && m != "DELETE") {
    Refuse(w, "POST, HEAD, PATCH, DELETE", pages.Text("filepage.no_receive"), 405);
    return;
  }
  base::Result<base::Fd> inbox = OpenInbox(pages.roots(), root, rest);
  base::Result<base::Fd> spool =
      inbox ? OpenSpool(inbox->get()) : base::Result<base::Fd>(base::Fail(inbox.error()));
  if (!spool) {
    http::WriteError(w, pages.Text("filepage.not_available"), 404);
    return;
  }
  const http::Values q = r.url.Query();
  const std::string id = q.Get("upload");
  const std::string not_finished = pages.Text("filepage.not_finished");
  auto gone = [&](const base::Error& err) { Gone(w, not_finished, err); };
  auto at_offset = [&](int64_t offset, int status, std::string_view key) {
    AtOffset(w, offset, status, pages.Text(key));
  };
  auto landed_answer = [&](const std::string& name, int64_t size) {
    LandedAnswer(w, name, size);
  };

  if (m == "POST") {
    const size_t waiting = SweepSpool(spool->get(), pages.clock().Now());
    if (waiting >= kMaxOpenUploads || !OpenedBy().MayOpen(r.conn.get(), spool->get())) {
      http::WriteError(w, pages.Text("filepage.too_many_uploads"), 503);
      return;
    }
    int64_t total = -1;
    if (int64_t v = 0; ParseCount(base::text::TrimSpace(r.header.Get("Upload-Length")), &v)) {
      total = v;
    }
    const std::string name = SafeName(q.Get("name"));
    // The spool's files count against the reserve like any other, and an announced length that
    // cannot fit is refused before a byte of it is sent.
    Promise room(spool->get());
    if (!room.Claim(kUploadCost + static_cast<uint64_t>(std::max<int64_t>(total, 0)))) {
      http::WriteError(
          w, SaveFailed(pages, name, base::Errorf("%w: %s", kErrNoRoom, room.Detail())), 507);
      return;
    }
    base::Result<std::string> made = CreateUpload(spool->get(), name, total);
    if (!made) {
      http::WriteError(w, SaveFailed(pages, name, made.error()), 500);
      return;
    }
    OpenedBy().Opened(r.conn, spool->get(), *made);
    const std::string uri = r.url.RequestURI();
    w.header().Set("Location", uri.substr(0, uri.find('?')) + "?upload=" + *made);
    w.header().Set("Upload-Offset", "0");
    w.header().Set("Upload-Complete", "?0");
    w.WriteHeader(201);
    return;
  }
  if (m == "HEAD" || m == "GET") {
    base::Result<UploadState> s = ReadUpload(spool->get(), id);
    if (!s) {
      gone(s.error());
      return;
    }
    w.header().Set("Upload-Offset", std::to_string(s->offset));
    w.header().Set("Upload-Complete", s->landed ? "?1" : "?0");
    if (s->total >= 0) w.header().Set("Upload-Length", std::to_string(s->total));
    w.WriteHeader(204);
    return;
  }
  if (m == "DELETE") {
    if (!IsUploadID(id)) {
      gone(kErrBadUploadID);
      return;
    }
    DropUpload(spool->get(), id);
    w.WriteHeader(204);
    return;
  }

  // PATCH.
  int64_t offset = 0;
  if (!ParseCount(base::text::TrimSpace(r.header.Get("Upload-Offset")), &offset)) {
    http::WriteError(w, pages.Text("filepage.needs_file"), 400);
    return;
  }
  if (!IsUploadID(id)) {
    gone(kErrBadUploadID);
    return;
  }
  UploadGate::Held held = Gate().Hold(r.ctx, id, pages.clock());
  if (!held) {
    base::Result<UploadState> s = ReadUpload(spool->get(), id);
    if (!s) {
      gone(s.error());
    } else {
      at_offset(s->offset, 409, "filepage.not_finished");
    }
    return;
  }
  base::Result<UploadState> s = ReadUpload(spool->get(), id);
  if (!s) {
    gone(s.error());
    return;
  }
  const bool complete = base::text::TrimSpace(r.header.Get("Upload-Complete")) == "?1";
  if (s->landed) {
    // An earlier request landed it, and its answer may never have reached the client (a send
    // paused after its last byte went out): the final request again gets the same answer.
    if (offset == s->offset && complete && (!r.body_reader || r.content_length == 0)) {
      landed_answer(s->name, s->offset);
    } else {
      at_offset(s->offset, 409, "filepage.not_finished");
    }
    return;
  }
  if (offset != s->offset) {
    at_offset(s->offset, 409, "filepage.not_finished");
    return;
  }
  // The reserve, with what other receives in flight have promised: a declared length is claimed
  // at once, any body as it arrives.
  auto room = std::make_unique<Promise>(spool->get());
  if (r.content_length > 0 && !room->Claim(static_cast<uint64_t>(r.content_length))) {
    w.header().Set("Upload-Offset", std::to_string(s->offset));
    http::WriteError(w, RoomFor(room->seen(), r.content_length).message, 507);
    return;
  }
  base::Fd data(openat(spool->get(), id.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  const int open_err = data.valid() ? 0 : errno;
  auto sink = std::make_shared<AppendSink>(std::move(*inbox), std::move(*spool), id, pages);
  sink->held = std::move(held);
  sink->room = std::move(room);
  sink->data = std::move(data);
  sink->complete = complete;
  if (open_err != 0) return sink->Done(w, base::Errno(open_err));
  if (!r.body_reader || r.content_length == 0) return sink->Done(w, {});
  // The body goes into the upload as it comes, with no task waiting for a slow sender.
  http::ReceiveBody(w, r, std::move(sink));
}

}  // namespace vantrel::fileshost
