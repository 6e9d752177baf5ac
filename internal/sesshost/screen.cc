#include "internal/sesshost/screen.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/sesshost/conn.h"

namespace vantrel::sesshost {

namespace {

namespace json = base::json;
using screenctl::Window;

int Clamp(int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX)); }

// A whole number of the record (a member, or an element of the member key); other values are
// the reader's type error naming key.
base::Result<int64_t> IntOf(const json::OrderedJson& v, std::string_view key) {
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
    return v.get<int64_t>();
  }
  std::string kind = json::KindName(v);
  if (v.is_number()) kind = "number " + v.dump();
  return base::Fail(
      base::MakeError<json::UnmarshalTypeError>(std::move(kind), "int", std::string(key)));
}

// An integer member; left out (or null) leaves out as it was.
base::Error GetInt(const json::OrderedJson& rec, std::string_view key, int64_t* out) {
  const json::OrderedJson* v = json::Member(rec, key);
  if (v == nullptr || v->is_null()) return {};
  base::Result<int64_t> n = IntOf(*v, key);
  if (!n) return n.error();
  *out = *n;
  return {};
}

// An integer member that may be left out (or null).
base::Error GetOptional(const json::OrderedJson& rec, std::string_view key,
                        std::optional<int>* out) {
  const json::OrderedJson* v = json::Member(rec, key);
  if (v == nullptr || v->is_null()) return {};
  base::Result<int64_t> n = IntOf(*v, key);
  if (!n) return n.error();
  *out = Clamp(*n);
  return {};
}

// "crop": absent or null, else a list of integers.
base::Error GetCrop(const json::OrderedJson& rec, std::optional<std::vector<int>>* out) {
  const json::OrderedJson* v = json::Member(rec, "crop");
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) {
    return base::MakeError<json::UnmarshalTypeError>(json::KindName(*v), "[]int", "crop");
  }
  std::vector<int> nums;
  for (const json::OrderedJson& e : *v) {
    base::Result<int64_t> n = IntOf(e, "crop");
    if (!n) return n.error();
    nums.push_back(Clamp(*n));
  }
  *out = std::move(nums);
  return {};
}

void WriteWindows(json::Writer& w, const std::vector<Window>& list) {
  w.BeginArray();
  for (const Window& win : list) screenctl::WriteWindow(w, win);
  w.EndArray();
}

base::Error Required(std::string_view key) {
  return base::Errorf("sess.input: %s is required", key);
}

const base::Error& WindowRequired() {
  static const base::Error err =
      base::NewError("sess.input: window is required (a handle from the window list)");
  return err;
}

}  // namespace

// --- Answers -------------------------------------------------------------------------------------

std::string WriteScreenResult(const screenResult& r) {
  json::Writer w;
  w.BeginObject().String("op", r.op);
  if (!r.windows.empty()) {
    w.Key("windows");
    WriteWindows(w, r.windows);
  }
  w.OmitEmptyString("image", base::text::Base64Encode(r.image));
  w.OmitEmptyString("mime", r.mime);
  w.OmitEmptyInt("w", r.w).OmitEmptyInt("h", r.h);
  w.Int("x", r.x).Int("y", r.y);
  w.OmitEmptyFloat("scale", r.scale);
  w.OmitEmptyString("note", r.note);
  w.Int("ms", r.ms);
  w.EndObject();
  return w.Finish().value_or("{}");
}

std::string WriteInputResult(const inputResult& r) {
  json::Writer w;
  w.BeginObject().String("op", r.op);
  if (r.target) {
    w.Key("target");
    screenctl::WriteWindow(w, *r.target);
  }
  if (r.raised) w.Bool("raised", *r.raised);
  if (r.asked) {
    w.Key("asked").BeginArray();
    for (int n : *r.asked) w.Int(n);
    w.EndArray();
  }
  if (r.got) {
    w.Key("got");
    screenctl::WriteWindow(w, *r.got);
  }
  w.Int("settleMs", r.settleMs).Bool("settled", r.settled);
  w.EndObject();
  return w.Finish().value_or("{}");
}

// --- The desktop ---------------------------------------------------------------------------------

const desk& realDesk() {
  // Never destroyed: calls on detached tasks may still run while the process exits.
  static const desk* d = new desk{
      .windows = []() -> base::Result<std::vector<Window>> { return screenctl::Windows(); },
      .click = screenctl::Click,
      .scroll = screenctl::Scroll,
      .drag = screenctl::Drag,
      .keys = screenctl::Keys,
      .typ = [](std::string_view text) { return screenctl::Type(text); },
      .raise = screenctl::Raise,
      .move = screenctl::Move,
      .close = screenctl::Close,
      .foreground = screenctl::Foreground,
      .sleep = [](base::Duration d) { (void)base::RealClock().Sleep(base::Background(), d); },
      .now = [] { return base::RealClock().Now(); },
  };
  return *d;
}

desk realDeskUntil(const base::Context& ctx) {
  desk d = realDesk();
  d.typ = [ctx](std::string_view text) { return screenctl::Type(text, ctx); };
  d.sleep = [ctx](base::Duration pause) { (void)base::RealClock().Sleep(ctx, pause); };
  d.called_off = [ctx] { return static_cast<bool>(ctx.Err()); };
  return d;
}

// --- Looking at the windows ----------------------------------------------------------------------

std::string fingerprint(const desk& d) {
  base::Result<std::vector<Window>> list = d.windows();
  if (!list) return "error: " + list.error().Message();
  std::string out;
  for (const Window& w : *list) {
    out += base::Sprintf("%d|%s|%d,%d,%d,%d|%t|%t\n", w.handle, w.title, w.x, w.y, w.w, w.h,
                         w.foreground, w.minimized);
  }
  return out;
}

void settle(const desk& d, inputResult& r) {
  const base::Time t0 = d.now();
  d.sleep(settleFirst);
  std::string prev = fingerprint(d);
  bool settled = false;
  while (d.now() - t0 < settleCeil && !(d.called_off && d.called_off())) {
    d.sleep(settleInterval);
    std::string cur = fingerprint(d);
    if (cur == prev) {
      settled = true;
      break;
    }
    prev = std::move(cur);
  }
  r.settleMs = std::chrono::duration_cast<std::chrono::milliseconds>(d.now() - t0).count();
  r.settled = settled;
}

std::optional<Window> lookup(const desk& d, uint64_t handle) {
  if (handle == 0) return std::nullopt;
  base::Result<std::vector<Window>> list = d.windows();
  if (!list) return std::nullopt;
  for (const Window& w : *list) {
    if (w.handle == handle) return w;
  }
  return std::nullopt;
}

std::string describe(const desk& d, uint64_t handle) {
  if (std::optional<Window> w = lookup(d, handle)) {
    return base::Sprintf("%d %s %q", w->handle, w->process, w->title);
  }
  return base::Sprintf("%d (not in the list)", handle);
}

// --- The methods' logic --------------------------------------------------------------------------

base::Result<screenResult> runScreen(std::string_view op, uint64_t window,
                                     const std::optional<std::vector<int>>& crop, int maxW,
                                     std::string_view format, const WindowsFn& windows,
                                     const CaptureFn& capture) {
  const auto start = std::chrono::steady_clock::now();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  screenResult r;
  r.op = std::string(op);
  if (op == "windows") {
    r.windows = windows();
    r.ms = ms();
    return r;
  }
  if (op != "capture") {
    return base::Fail(base::Errorf("sess.screen: op must be windows or capture, got %q", op));
  }
  if (maxW == 0) maxW = screenMaxWDefault;
  if (maxW > screenMaxWCeil || maxW < 0) {
    return base::Fail(base::Errorf("sess.screen: maxW must be 1..%d", screenMaxWCeil));
  }
  if (format.empty()) format = "png";
  if (format != "png" && format != "jpeg") {
    return base::Fail(base::Errorf("sess.screen: format must be png or jpeg, got %q", format));
  }
  if (crop && crop->size() != 4) {
    return base::Fail(
        base::Errorf("sess.screen: crop is [x, y, w, h], got %d numbers", crop->size()));
  }
  base::Result<screenctl::Shot> shot = capture(window);
  if (!shot) return base::Fail(shot.error());
  if (crop) {
    const std::vector<int>& c = *crop;
    std::optional<screenctl::Shot> cut = screenctl::Crop(*shot, c[0], c[1], c[2], c[3]);
    if (!cut) {
      return base::Fail(base::Errorf("sess.screen: crop [%d %d %d %d] is outside the %dx%d picture",
                                     c[0], c[1], c[2], c[3], shot->Img.w, shot->Img.h));
    }
    *shot = std::move(*cut);
  }
  auto [img, scale] = screenctl::Shrink(shot->Img, maxW);
  base::Result<std::string> data =
      format == "jpeg" ? screenctl::EncodeJPEG(img, jpegQuality) : screenctl::EncodePNG(img);
  if (!data) {
    return base::Fail(base::Errorf("sess.screen: could not encode the picture: %w", data.error()));
  }
  r.image = std::move(*data);
  r.mime = format == "jpeg" ? "image/jpeg" : "image/png";
  r.w = img.w;
  r.h = img.h;
  r.x = shot->X;
  r.y = shot->Y;
  r.scale = scale;
  r.note = std::move(shot->Note);
  r.ms = ms();
  return r;
}

base::Result<inputResult> runInput(const inputArgs& a, const desk& d) {
  inputResult r;
  r.op = a.op;
  // The coordinates the op needs, in the order they are checked.
  auto need =
      [&](std::initializer_list<std::pair<const std::optional<int>*, std::string_view>> coords)
      -> base::Error {
    for (const auto& [v, name] : coords) {
      if (!v->has_value()) return Required(name);
    }
    return {};
  };
  base::Error err;
  if (a.op == "click") {
    if (base::Error e = need({{&a.x, "x"}, {&a.y, "y"}})) return base::Fail(e);
    err = d.click(*a.x, *a.y, a.button, a.dbl);
  } else if (a.op == "scroll") {
    if (base::Error e = need({{&a.x, "x"}, {&a.y, "y"}})) return base::Fail(e);
    if (a.dy == 0 && a.dx == 0) {
      return base::Fail(
          base::NewError("sess.input: scroll needs dy or dx (notches; dy > 0 is up)"));
    }
    err = d.scroll(*a.x, *a.y, a.dy, a.dx);
  } else if (a.op == "drag") {
    if (base::Error e = need({{&a.x, "x"}, {&a.y, "y"}, {&a.x2, "x2"}, {&a.y2, "y2"}})) {
      return base::Fail(e);
    }
    err = d.drag(*a.x, *a.y, *a.x2, *a.y2);
  } else if (a.op == "key" || a.op == "type") {
    std::vector<std::string> codes;
    if (a.op == "key") {
      base::Result<std::vector<std::string>> parsed = screenctl::ParseKeys(a.keys);
      if (!parsed) {
        return base::Fail(
            base::Errorf("sess.input: keys like ctrl+s or enter are required: %v", parsed.error()));
      }
      codes = std::move(*parsed);
    } else if (a.text.empty()) {
      return base::Fail(base::NewError("sess.input: text is required"));
    }
    if (a.window != 0) {
      base::Result<bool> raised = d.raise(a.window);
      if (!raised) return base::Fail(raised.error());
      if (!*raised) {
        return base::Fail(base::Errorf(
            "sess.input: could not bring window %d to the front, so nothing was sent (the front "
            "window is %s)",
            a.window, describe(d, d.foreground())));
      }
    }
    r.target = lookup(d, d.foreground());
    err = a.op == "key" ? d.keys(codes) : d.typ(a.text);
  } else if (a.op == "raise") {
    if (a.window == 0) return base::Fail(WindowRequired());
    base::Result<bool> raised = d.raise(a.window);
    if (!raised) return base::Fail(raised.error());
    r.raised = *raised;
    r.target = lookup(d, a.window);
  } else if (a.op == "move") {
    if (a.window == 0) return base::Fail(WindowRequired());
    std::optional<Window> w = lookup(d, a.window);
    if (!w) {
      return base::Fail(base::Errorf(
          "sess.input: window %d is not in the window list (closed, hidden or minimized?)",
          a.window));
    }
    const std::vector<int> rect = {a.x.value_or(w->x), a.y.value_or(w->y), a.w.value_or(w->w),
                                   a.h.value_or(w->h)};
    err = d.move(a.window, rect[0], rect[1], rect[2], rect[3]);
    r.asked = rect;
  } else if (a.op == "close") {
    if (a.window == 0) return base::Fail(WindowRequired());
    err = d.close(a.window);
  } else {
    return base::Fail(base::Errorf(
        "sess.input: op must be click, scroll, drag, key, type, raise, move or close, got %q",
        a.op));
  }
  if (err) return base::Fail(err);
  settle(d, r);
  if (a.op == "move") r.got = lookup(d, a.window);
  return r;
}

// --- The method bodies ---------------------------------------------------------------------------

base::Result<sessrpc::Value> screenDoorOn(const std::vector<std::string>& params,
                                          const WindowsFn& windows, const CaptureFn& capture) {
  if (params.empty()) return base::Fail(base::NewError("sess.screen: there is no request"));
  std::string op, format;
  uint64_t window = 0;
  int64_t maxW = 0;
  std::optional<std::vector<int>> crop;
  base::Result<json::OrderedJson> rec = json::ParseRecord(params[0], "sesshost.screenArgs");
  base::Error err = rec ? base::Error() : rec.error();
  if (!err) err = json::Get(*rec, "op", &op);
  if (!err) err = json::Get(*rec, "window", &window);
  if (!err) err = GetCrop(*rec, &crop);
  if (!err) err = GetInt(*rec, "maxW", &maxW);
  if (!err) err = json::Get(*rec, "format", &format);
  if (err) return base::Fail(base::Errorf("sess.screen: the arguments did not read: %w", err));
  // Out of range stays out of range when narrowed.
  const int max_w = maxW > screenMaxWCeil ? screenMaxWCeil + 1 : maxW < 0 ? -1 : int(maxW);
  base::Result<screenResult> r = runScreen(op, window, crop, max_w, format, windows, capture);
  if (!r) return base::Fail(r.error());
  return sessrpc::Value{sessrpc::RawJSON{WriteScreenResult(*r)}};
}

base::Result<sessrpc::Value> screenDoor(const std::vector<std::string>& params) {
  return screenDoorOn(
      params, [] { return screenctl::Windows(); },
      [](uint64_t handle) { return screenctl::Capture(handle); });
}

base::Result<sessrpc::Value> inputDoorOn(const std::vector<std::string>& params, const desk& d) {
  if (params.empty()) return base::Fail(base::NewError("sess.input: there is no request"));
  inputArgs a;
  int64_t dy = 0, dx = 0;
  base::Result<json::OrderedJson> rec = json::ParseRecord(params[0], "sesshost.inputArgs");
  base::Error err = rec ? base::Error() : rec.error();
  if (!err) err = json::Get(*rec, "op", &a.op);
  for (auto [key, out] : {std::pair{"x", &a.x},
                          {"y", &a.y},
                          {"x2", &a.x2},
                          {"y2", &a.y2},
                          {"w", &a.w},
                          {"h", &a.h}}) {
    if (!err) err = GetOptional(*rec, key, out);
  }
  if (!err) err = json::Get(*rec, "button", &a.button);
  if (!err) err = json::Get(*rec, "double", &a.dbl);
  if (!err) err = GetInt(*rec, "dy", &dy);
  if (!err) err = GetInt(*rec, "dx", &dx);
  if (!err) err = json::Get(*rec, "keys", &a.keys);
  if (!err) err = json::Get(*rec, "text", &a.text);
  if (!err) err = json::Get(*rec, "window", &a.window);
  if (err) return base::Fail(base::Errorf("sess.input: the arguments did not read: %w", err));
  a.dy = Clamp(dy);
  a.dx = Clamp(dx);
  base::Result<inputResult> r = runInput(a, d);
  if (!r) return base::Fail(r.error());
  return sessrpc::Value{sessrpc::RawJSON{WriteInputResult(*r)}};
}

base::Result<sessrpc::Value> inputDoor(const std::vector<std::string>& params) {
  return inputDoorOn(params, realDesk());
}

base::Result<sessrpc::Value> Conn::Screen(const Params& p) { return screenDoor(p); }
base::Result<sessrpc::Value> Conn::Input(const Params& p) {
  return inputDoorOn(p, realDeskUntil(ctx_));
}

}  // namespace vantrel::sesshost
