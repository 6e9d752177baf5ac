// The screen and input tools: another device's window list and pictures of its screen, and
// clicks, keys and window moves there, through its session server.
#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/text.h"
#include "internal/vanmcp/remote.h"

namespace vantrel::vanmcp {

namespace json = base::json;
using OJson = json::OrderedJson;

namespace {

// C's %.3g: at most three significant digits, in the shortest form.
std::string g3(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

struct window {
  uint64_t handle = 0;
  std::string title, process;
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool foreground = false, minimized = false;
};

base::Error readWindow(const OJson& v, std::string_view field, window* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return base::Error(std::make_shared<json::UnmarshalTypeError>(json::KindName(v),
                                                                  "vanmcp.window",
                                                                  std::string(field)));
  }
  base::Error err = json::Get(v, "handle", &out->handle);
  if (!err) err = json::Get(v, "title", &out->title);
  if (!err) err = json::Get(v, "process", &out->process);
  if (!err) err = json::Get(v, "x", &out->x);
  if (!err) err = json::Get(v, "y", &out->y);
  if (!err) err = json::Get(v, "w", &out->w);
  if (!err) err = json::Get(v, "h", &out->h);
  if (!err) err = json::Get(v, "foreground", &out->foreground);
  if (!err) err = json::Get(v, "minimized", &out->minimized);
  return err;
}

}  // namespace

struct screenAnswer {
  std::vector<window> windows;
  std::string image;  // the picture's bytes
  std::string mime;
  int64_t w = 0, h = 0, x = 0, y = 0;
  double scale = 0;
  std::string note;
  int64_t ms = 0;
};

namespace {

base::Result<screenAnswer> decodeScreen(std::string_view raw) {
  auto doc = json::ParseRecord(raw, "vanmcp.screenAnswer");
  if (!doc) return base::Fail(doc.error());
  screenAnswer a;
  std::string image64;
  base::Error err = json::Get(*doc, "image", &image64);
  if (!err) err = json::Get(*doc, "mime", &a.mime);
  if (!err) err = json::Get(*doc, "w", &a.w);
  if (!err) err = json::Get(*doc, "h", &a.h);
  if (!err) err = json::Get(*doc, "x", &a.x);
  if (!err) err = json::Get(*doc, "y", &a.y);
  if (!err) err = json::Get(*doc, "scale", &a.scale);
  if (!err) err = json::Get(*doc, "note", &a.note);
  if (!err) err = json::Get(*doc, "ms", &a.ms);
  if (err) return base::Fail(err);
  if (!image64.empty()) {
    auto bytes = base::text::Base64Decode(image64);
    if (!bytes) return base::Fail(bytes.error());
    a.image = std::move(*bytes);
  }
  if (const OJson* list = json::Member(*doc, "windows"); list && !list->is_null()) {
    if (!list->is_array()) {
      return base::Fail(base::Error(std::make_shared<json::UnmarshalTypeError>(
          json::KindName(*list), "[]vanmcp.window", "windows")));
    }
    for (const OJson& v : *list) {
      window win;
      if (base::Error e = readWindow(v, "windows", &win)) return base::Fail(e);
      a.windows.push_back(std::move(win));
    }
  }
  return a;
}

}  // namespace

std::string windowsText(const std::string& device, const screenAnswer& a) {
  std::string out = base::Sprintf(
      "windows on %s, top first (%d ms). handle  program  [x,y wxh in screen pixels]  title:\n",
      device, a.ms);
  if (a.windows.empty()) out += "  (no visible windows)\n";
  for (const window& w : a.windows) {
    out += base::Sprintf("  %d  %s  [%d,%d %dx%d]  %s", w.handle, orQ(w.process), w.x, w.y, w.w,
                         w.h, w.title);
    if (w.foreground) out += "  ← has the keyboard";
    if (w.minimized) out += "  (minimized)";
    out += "\n";
  }
  return out;
}

std::string captureText(const std::string& device, int64_t asked, const screenAnswer& a) {
  const std::string what =
      asked == 0 ? std::string("the whole screen") : base::Sprintf("window %d", asked);
  const double k = a.scale > 0 ? 1 / a.scale : 1;
  std::string out =
      base::Sprintf("%s of %s: %dx%d picture (%d ms).\n", what, device, a.w, a.h, a.ms);
  out += base::Sprintf("Picture point (u,v) is screen pixel (%d + u×%s, %d + v×%s).", a.x, g3(k),
                       a.y, g3(k));
  if (k > 1) {
    out += " It was scaled down: to read small text, capture again with crop in full-size pixels.";
  }
  if (!a.note.empty()) out += "\n⚠ " + a.note;
  return out;
}

base::Result<std::vector<json::Json>> runScreen(const base::Context& ctx, Server& s,
                                                std::string_view args) {
  auto doc = json::ParseRecord(args, "vanmcp.screenArgs");
  if (!doc) return base::Fail(base::Errorf("arguments: %w", doc.error()));
  std::string device, op, format;
  std::optional<std::string> window_text, max_w_text, delay_text;
  base::Error err = json::Get(*doc, "device", &device);
  if (!err) err = json::Get(*doc, "op", &op);
  if (!err) err = json::Get(*doc, "format", &format);
  if (!err) err = argNumber(args, *doc, "window", &window_text);
  if (!err) err = argNumber(args, *doc, "max_w", &max_w_text);
  if (!err) err = argNumber(args, *doc, "delay_ms", &delay_text);
  std::optional<std::vector<int64_t>> crop;
  if (const OJson* c = json::Member(*doc, "crop"); !err && c && !c->is_null()) {
    if (!c->is_array()) {
      err = base::Error(
          std::make_shared<json::UnmarshalTypeError>(json::KindName(*c), "[]int", "crop"));
    } else {
      crop.emplace();
      for (const OJson& v : *c) {
        if (!v.is_number_integer() && !v.is_number_unsigned() && !v.is_null()) {
          err = base::Error(std::make_shared<json::UnmarshalTypeError>(
              v.is_number() ? "number " + v.dump() : json::KindName(v), "int", "crop"));
          break;
        }
        crop->push_back(v.is_null() ? 0 : v.get<int64_t>());
      }
    }
  }
  if (err) return base::Fail(base::Errorf("arguments: %w", err));
  if (op.empty()) op = "capture";
  int64_t win = 0, max_w = 0, delay = 0;
  if (window_text && (!wholeNumber(*window_text, &win) || win < 0)) {
    return base::Fail(
        base::Errorf("window must be a handle number from op=windows, got %q", *window_text));
  }
  if (max_w_text && !wholeNumber(*max_w_text, &max_w)) {
    return base::Fail(base::NewError("max_w must be a whole number of pixels"));
  }
  if (delay_text && (!wholeNumber(*delay_text, &delay) || delay < 0 || delay > 60000)) {
    return base::Fail(base::Errorf("delay_ms must be 0 to 60000, got %q", *delay_text));
  }
  auto d = s.farDevice(ctx, device, "SESS");
  if (!d) return base::Fail(d.error());
  if (delay > 0) {
    if (base::Error e = s.clock().Sleep(ctx, std::chrono::milliseconds(delay))) {
      return base::Fail(e);
    }
  }
  OJson req;
  req["op"] = op;
  req["window"] = static_cast<uint64_t>(win);
  req["crop"] = crop ? OJson(*crop) : OJson(nullptr);
  req["maxW"] = max_w;
  req["format"] = format;
  auto marshalled = json::Marshal(req);
  if (!marshalled) return base::Fail(marshalled.error());
  auto raw = sessCall(
      ctx, s, *d, screenWait, "sess.screen", *marshalled,
      base::Sprintf("%s did not answer within %v", d->name, screenWait),
      base::Sprintf("%s's session server is older than screen capture (version %s): it has to be "
                    "upgraded first",
                    d->name, orQ(d->version)));
  if (!raw) return base::Fail(raw.error());
  auto ans = decodeScreen(*raw);
  if (!ans) {
    return base::Fail(base::Errorf("%s answered in a shape this vantrel does not read: %w",
                                   d->name, ans.error()));
  }
  std::string head;
  if (delay > 0) head = base::Sprintf("Waited %d ms here before looking.\n", delay);
  if (op == "windows") {
    return std::vector<json::Json>{
        json::Json{{"type", "text"}, {"text", head + windowsText(d->name, *ans)}}};
  }
  return std::vector<json::Json>{
      json::Json{{"type", "text"}, {"text", head + captureText(d->name, win, *ans)}},
      json::Json{{"type", "image"},
                 {"data", base::text::Base64Encode(ans->image)},
                 {"mimeType", ans->mime}}};
}

base::Result<std::string> runInput(const base::Context& ctx, Server& s, std::string_view args) {
  // The members as they were sent, each value's bytes untouched; where a name repeats, the last
  // one counts, as when the object is read into a map.
  auto members = json::RawMembers(args);
  if (!members) {
    base::Error err = members.error();
    if (auto* t = base::As<json::UnmarshalTypeError>(err)) {
      err = base::Error(std::make_shared<json::UnmarshalTypeError>(
          t->value(), "map[string]interface {}", ""));
    }
    return base::Fail(base::Errorf("arguments: %w", err));
  }
  std::vector<std::pair<std::string, std::string_view>> kept;
  for (const auto& [key, raw] : *members) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& m) { return m.first == key; });
    if (it != kept.end()) {
      it->second = raw;
    } else {
      kept.emplace_back(key, raw);
    }
  }
  std::string device, op;
  json::Writer forward;
  forward.BeginObject();
  for (const auto& [key, raw] : kept) {
    if (key == "device" || key == "op") {
      auto v = json::Parse(raw);
      if (v && v->is_string()) (key == "device" ? device : op) = v->get<std::string>();
    }
    if (key != "device") forward.Raw(key, raw);
  }
  forward.EndObject();
  auto request = forward.Finish();
  if (!request) return base::Fail(request.error());
  auto d = s.farDevice(ctx, device, "SESS");
  if (!d) return base::Fail(d.error());
  auto raw = sessCall(
      ctx, s, *d, screenWait, "sess.input", *request,
      base::Sprintf("%s did not answer within %v", d->name, screenWait),
      base::Sprintf("%s's session server is older than screen input (version %s): it has to be "
                    "upgraded first",
                    d->name, orQ(d->version)));
  if (!raw) return base::Fail(raw.error());
  auto shape = [&](const base::Error& e) {
    return base::Fail(
        base::Errorf("%s answered in a shape this vantrel does not read: %w", d->name, e));
  };
  auto ans = json::ParseRecord(*raw, "vanmcp.inputAnswer");
  if (!ans) return shape(ans.error());
  std::optional<window> target, got;
  std::optional<bool> raised;
  std::optional<std::vector<int64_t>> asked;
  int64_t settle_ms = 0;
  bool settled = false;
  base::Error err = json::Get(*ans, "settleMs", &settle_ms);
  if (!err) err = json::Get(*ans, "settled", &settled);
  for (auto [key, slot] : {std::pair{"target", &target}, std::pair{"got", &got}}) {
    const OJson* v = json::Member(*ans, key);
    if (err || !v || v->is_null()) continue;
    window w;
    err = readWindow(*v, key, &w);
    *slot = w;
  }
  if (const OJson* v = json::Member(*ans, "raised"); !err && v && !v->is_null()) {
    bool b = false;
    err = json::Get(*ans, "raised", &b);
    raised = b;
  }
  if (const OJson* v = json::Member(*ans, "asked"); !err && v && !v->is_null()) {
    if (!v->is_array() || v->size() != 4) {
      err = base::Error(std::make_shared<json::UnmarshalTypeError>(
          v->is_array() ? "array" : json::KindName(*v), "[4]int", "asked"));
    } else {
      asked.emplace();
      for (const OJson& n : *v) {
        if (!n.is_number_integer() && !n.is_number_unsigned()) {
          err = base::Error(
              std::make_shared<json::UnmarshalTypeError>(json::KindName(n), "int", "asked"));
          break;
        }
        asked->push_back(n.get<int64_t>());
      }
    }
  }
  if (err) return shape(err);
  std::string text = base::Sprintf("%s on %s: done.", op, d->name);
  if (target && (op == "key" || op == "type")) {
    text += base::Sprintf(" It went to window %d %s %q.", target->handle, target->process,
                          target->title);
  }
  if (raised) {
    text += *raised ? " The window is in front now."
                    : " ⚠ The window did not come to the front (Windows refused, or the person "
                      "clicked elsewhere).";
  }
  if (asked) {
    text += base::Sprintf(" Asked [%d,%d %dx%d]", (*asked)[0], (*asked)[1], (*asked)[2],
                          (*asked)[3]);
    if (got) {
      text += base::Sprintf(", got [%d,%d %dx%d].", got->x, got->y, got->w, got->h);
    } else {
      text += ", and the window is no longer in the list.";
    }
  }
  if (settled) {
    text += base::Sprintf("\nThe window list settled after %d ms.", settle_ms);
  } else {
    text += base::Sprintf(
        "\n⚠ Windows were still changing after %d ms: a capture now may catch it midway.",
        settle_ms);
  }
  text +=
      " Capture to see the result: input that Windows refused (an elevated window) is dropped "
      "silently.";
  return text;
}

}  // namespace vantrel::vanmcp
