// "sess.reexec": queues a new build of the server to hand every session over to. The upgrade runs
// on the program's main task (Reexec of upgrade.h).
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "internal/sesshost/conn.h"

namespace vantrel::sesshost {

base::Result<sessrpc::Value> Conn::Reexec(const Params& p) {
  if (p.empty()) return base::Fail(base::Errorf("sess.reexec: 갈아탈 바이너리가 없다"));
  base::Result<base::json::OrderedJson> v = base::json::ParseOrdered(p[0]);
  base::Error err = v ? base::Error() : v.error();
  if (!err && !v->is_string()) {
    err = base::MakeError<base::json::UnmarshalTypeError>(base::json::KindName(*v), "string", "");
  }
  if (err) return base::Fail(base::Errorf("sess.reexec: 경로가 문자열이 아니다: %w", err));
  const std::string path = v->get<std::string>();
  if (path.empty() || path[0] != '/') {
    return base::Fail(base::Errorf("sess.reexec: %q 는 절대 경로가 아니다", path));
  }
  // A regular file, links followed, that this user may run.
  struct stat st {};
  base::Error stat_err;
  if (::stat(path.c_str(), &st) != 0) stat_err = base::NewPathError("stat", path, errno);
  if (stat_err || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return base::Fail(base::Errorf("sess.reexec: %q 는 실행 파일이 아니다 (%v)", path, stat_err));
  }
  // Room for one: a second request while one waits is dropped.
  (void)h_->Reexec()->TrySend(path);
  return sessrpc::Value{base::json::OrderedJson("ok")};
}

}  // namespace vantrel::sesshost
