// The page's clipboard and drag calls: fs.clipPut, fs.clipGet, fs.clipPutFar, fs.drag,
// sess.pasteImage and sess.pasteClip.
#include "base/json.h"
#include "internal/gui/clip.h"
#include "internal/gui/log.h"
#include "internal/gui/vclip.h"

namespace vantrel::gui {

using base::Errorf;
using base::Fail;
using base::NewError;
using Params = std::vector<std::string>;

namespace {

rpcAnswer clipPutMethod(const rpcWin&, const Params& params) {
  if (params.empty()) return Fail(NewError("fs.clipPut: 올릴 경로가 없다"));
  base::Result<std::vector<std::string>> paths = stringsParam(params[0]);
  if (!paths) return Fail(Errorf("fs.clipPut: 경로 목록이 아니다: %w", paths.error()));
  const bool move = params.size() > 1 && boolParam(params[1]).value_or(false);
  base::Result<uint32_t> seq = clipFilesPut(*paths, move);
  Logf("clip: 올리기 %d개 move=%v seq=%d err=%v", paths->size(), move, seq.value_or(0),
       seq ? base::Error() : seq.error());
  if (!seq) return Fail(seq.error());
  base::json::Writer w;
  w.BeginObject().Uint("seq", *seq).EndObject();
  return w.Finish();
}

rpcAnswer clipGetMethod(const rpcWin&, const Params&) {
  base::Result<clipGot> got = clipFilesGet();
  if (!got) return Fail(got.error());
  base::json::Writer w;
  w.BeginObject().Key("paths").BeginArray();
  for (const std::string& p : got->paths) w.String(p);
  w.EndArray().Bool("move", got->move).Uint("seq", got->seq).EndObject();
  return w.Finish();
}

rpcAnswer dragMethod(const rpcWin& win, const Params& params) {
  if (!win.Drag) return Fail(ErrNoWindow);
  std::vector<std::string> paths;
  if (!params.empty()) {
    base::Result<std::vector<std::string>> p = stringsParam(params[0]);
    if (!p) return Fail(Errorf("fs.drag: 경로 목록을 못 읽었다: %w", p.error()));
    paths = std::move(*p);
  }
  const bool shift = params.size() > 1 && boolParam(params[1]).value_or(false);
  base::Result<std::string> result = win.Drag(paths, shift);
  if (!result) return Fail(result.error());
  return base::json::Quote(*result);
}

}  // namespace

methodArea clipMethods() {
  methodArea m;
  m.emplace_back("fs.clipPut", clipPutMethod);
  m.emplace_back("fs.clipGet", clipGetMethod);
  m.emplace_back("fs.clipPutFar", clipPutFarMethod);
  m.emplace_back("fs.drag", dragMethod);
  m.emplace_back("sess.pasteImage", pasteImage);
  m.emplace_back("sess.pasteClip", pasteClip);
  return m;
}

}  // namespace vantrel::gui
