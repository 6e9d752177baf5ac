#include "internal/daemon/event/event.h"

#include <ctime>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/format.h"
#include "internal/logfile/logfile.h"

namespace vantrel::event {

namespace {

// Built once, before any thread emits, and only read afterwards.
const std::unordered_map<std::string_view, Spec>& Table() {
  static const auto* const table = [] {
    auto* t = new std::unordered_map<std::string_view, Spec>();
    for (const KindRow& row : Kinds()) t->emplace(row.kind, Spec{row.severity, row.group});
    return t;
  }();
  return *table;
}

std::string ErrText(const base::Error& err) { return err ? err.Message() : std::string(); }

}  // namespace

Spec SpecOf(std::string_view kind) {
  const auto& table = Table();
  auto it = table.find(kind);
  return it == table.end() ? Spec{} : it->second;
}

Severity Event::Severity() const { return SpecOf(kind).severity; }
Group Event::Group() const { return SpecOf(kind).group; }

Args Event::Args() const { return event::Args{device, peer_id, target, detail, ErrText(err)}; }

Message Event::Message() const { return event::Message{kind, Args()}; }

std::string Message::Render(std::string_view lang) const {
  if (kind.empty()) return std::string();
  auto sentence = i18n::Lookup(lang, kind);
  if (!sentence) sentence = i18n::Lookup(i18n::kEnglish, kind);
  if (!sentence) {
    return base::Sprintf("unknown event %q (device=%q peer=%q target=%q detail=%q err=%q)", kind,
                         args.device, args.peer_id, args.target, args.detail, args.err);
  }
  // Front ends render every line of every peer's history for each status snapshot, so this
  // fills the placeholders straight from the args rather than through a Values map.
  std::string text;
  text.reserve(sentence->size() + args.device.size() + args.detail.size() + args.err.size());
  i18n::ExpandInto(&text, *sentence, [this](std::string_view name) -> const std::string* {
    if (name == "device") return &args.device;
    if (name == "peer") return &args.peer_id;
    if (name == "target") return &args.target;
    if (name == "detail") return &args.detail;
    if (name == "err") return &args.err;
    return nullptr;
  });
  // A trailing optional placeholder left empty must not leave its space behind.
  size_t end = text.find_last_not_of(' ');
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

std::string Render(std::string_view lang, const Event& e) { return e.Message().Render(lang); }

Emit Fanout(std::vector<Emit> sinks) {
  std::erase_if(sinks, [](const Emit& e) { return !e; });
  return [sinks = std::move(sinks)](const Event& e) {
    for (const Emit& sink : sinks) sink(e);
  };
}

Emit Logger(LinePrinter print) {
  return [print = std::move(print)](const Event& e) {
    std::string text = Render(i18n::kEnglish, e);
    if (!e.peer_id.empty() && text.find(e.peer_id) == std::string::npos) {
      text += " [";
      text += std::string_view(e.peer_id).substr(0, 8);
      text += "]";
    }
    if (e.Severity() == Severity::Alert) text.insert(0, "! ");
    print(text);
  };
}

LinePrinter LineWriter(std::shared_ptr<base::Writer> out, base::Clock& clock, std::string prefix) {
  tzset();
  struct State {
    std::shared_ptr<base::Writer> out;
    base::Clock* clock;
    std::string prefix;
    std::mutex mu;  // one line at a time, so lines from many threads never interleave
  };
  auto state = std::make_shared<State>();
  state->out = std::move(out);
  state->clock = &clock;
  state->prefix = std::move(prefix);
  return [state](std::string_view message) {
    const std::string line = logfile::FormatLine(state->prefix, state->clock->Now(), message);
    std::lock_guard<std::mutex> lock(state->mu);
    // A log that cannot be written has nowhere to report that; the event is lost.
    (void)state->out->Write(line);
  };
}

std::string WithoutDigits(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (!in_run) out += '#';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

namespace {

struct RepeatKey {
  Kind kind;
  std::string err;
  std::string detail;
  bool operator==(const RepeatKey&) const = default;
};

struct RepeatKeyHash {
  size_t operator()(const RepeatKey& k) const {
    std::hash<std::string> h;
    return h(k.kind) ^ (h(k.err) * 31) ^ (h(k.detail) * 1000003);
  }
};

struct RepeatWindow {
  base::Time started;
  int64_t suppressed = 0;
};

// The folding state behind one collapsing Emit. mu is held only to read and update seen; it is
// released before anything is passed on, so a slow sink never holds up other emitters.
class Collapser {
 public:
  Collapser(Emit emit, base::Duration window, base::Clock& clock, bool by_detail)
      : emit_(std::move(emit)), window_(window), clock_(clock), by_detail_(by_detail) {}

  void Send(const Event& e) {
    int64_t count = 0;
    {
      RepeatKey key{e.kind, e.err ? WithoutDigits(e.err.Message()) : std::string(),
                    by_detail_ ? WithoutDigits(e.detail) : std::string()};
      std::lock_guard<std::mutex> lock(mu_);
      base::Time now = clock_.Now();
      auto [it, opened] = seen_.try_emplace(std::move(key), RepeatWindow{now, 0});
      if (!opened) {
        // Both readings carry the monotonic time, so a step of the wall clock neither ends a
        // window early nor holds one open.
        if (now - it->second.started < window_) {
          ++it->second.suppressed;
          return;
        }
        count = it->second.suppressed;
        it->second = RepeatWindow{now, 0};
      }
    }
    if (count > 0) {
      Event summary;
      summary.kind = e.err ? "log.repeats_suppressed" : "log.repeats_folded";
      summary.detail = std::to_string(count);
      summary.err = e.err;
      emit_(summary);
    }
    emit_(e);
  }

 private:
  const Emit emit_;
  const base::Duration window_;
  base::Clock& clock_;
  const bool by_detail_;
  std::mutex mu_;
  std::unordered_map<RepeatKey, RepeatWindow, RepeatKeyHash> seen_;  // guarded by mu_
};

Emit MakeCollapse(Emit emit, base::Duration window, base::Clock& clock, bool by_detail) {
  if (!emit) return nullptr;
  auto c = std::make_shared<Collapser>(std::move(emit), window, clock, by_detail);
  return [c](const Event& e) { c->Send(e); };
}

}  // namespace

Emit Collapse(Emit emit, base::Duration window, base::Clock& clock) {
  return MakeCollapse(std::move(emit), window, clock, false);
}

Emit CollapseByDetail(Emit emit, base::Duration window, base::Clock& clock) {
  return MakeCollapse(std::move(emit), window, clock, true);
}

Emit CollapseKinds(Emit emit, base::Duration window, base::Clock& clock, std::vector<Kind> kinds) {
  if (!emit) return nullptr;
  Emit folded = MakeCollapse(emit, window, clock, true);
  return [emit = std::move(emit), folded = std::move(folded),
          kinds = std::move(kinds)](const Event& e) {
    for (const Kind& k : kinds) {
      if (k == e.kind) {
        folded(e);
        return;
      }
    }
    emit(e);
  };
}

std::vector<Kind> LogFoldedKinds() {
  return {"tunnel.unanswered",           "tunnel.asked_at_once", "tunnel.cannot_ask",
          "tunnel.answered_target_slow", "tunnel.choked",        "tunnel.awaits_move_repair",
          "exit.target_unreachable",     "stream.id_retry",      "state.stayed"};
}

}  // namespace vantrel::event
