#include "internal/daemon/diag/exchange.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "internal/daemon/diag/state.h"
#include "internal/daemon/diag/streamio.h"

namespace vantrel::diag {
namespace {

// The server's output buffer.
constexpr size_t kReplyBuffer = 4 * 1024;

}  // namespace

std::string Ask::JSON() const {
  base::json::Writer w;
  w.BeginObject().OmitEmptyInt("since", since);
  if (!kinds.empty()) w.Strings("kinds", kinds);
  w.OmitEmptyString("about", about).EndObject();
  return w.Finish().value_or(std::string());
}

base::Result<Ask> Ask::Decode(std::string_view line) {
  auto doc = base::json::ParseRecord(line, "diag.Ask");
  if (!doc) return base::Fail(doc.error());
  Ask a;
  for (base::Error err : {
           base::json::Get(*doc, "since", &a.since),
           base::json::Get(*doc, "kinds", &a.kinds),
           base::json::Get(*doc, "about", &a.about),
       }) {
    if (err) return base::Fail(err);
  }
  return a;
}

std::string Reply::JSON() const {
  base::json::Writer w;
  w.BeginObject().Int("v", v).String("self", self).Bool("on", on).EndObject();
  return w.Finish().value_or(std::string());
}

base::Result<Reply> Reply::Decode(std::string_view line) {
  auto doc = base::json::ParseRecord(line, "diag.Reply");
  if (!doc) return base::Fail(doc.error());
  Reply r;
  for (base::Error err : {
           base::json::Get(*doc, "v", &r.v),
           base::json::Get(*doc, "self", &r.self),
           base::json::Get(*doc, "on", &r.on),
       }) {
    if (err) return base::Fail(err);
  }
  return r;
}

base::Error Recorder::Serve(base::net::Conn& stream) const {
  internal::LimitReader limited(stream, maxAsk);
  internal::LineReader lines(limited, maxAsk, maxAsk);
  auto first = lines.Next();
  if (!first) return first.error();
  if (!*first) return base::kErrUnexpectedEOF;
  auto ask = Ask::Decode(**first);
  if (!ask) return base::Errorf("diag: ask: %w", ask.error());

  Reply reply;
  reply.v = Version;
  reply.self = Self();
  reply.on = On();
  internal::BufWriter out(stream, kReplyBuffer);
  out.Write(reply.JSON());
  out.Write("\n");
  if (!state_) return out.Flush();

  int64_t read = 0;
  base::Error err = EachLine(state_->path, [&](const Line& l) {
    ++read;
    // Once the asker is gone nothing more can reach it; the file is still read to its end.
    if (out.Failed()) return;
    const Head& h = l.head;
    if (h.by != reply.self || h.t <= ask->since) return;
    if (!ask->kinds.empty() &&
        std::find(ask->kinds.begin(), ask->kinds.end(), h.kind) == ask->kinds.end()) {
      return;
    }
    if (!ask->about.empty() && h.peer != ask->about) return;
    out.Write(l.raw);
    out.Write("\n");
  });
  if (err && read == 0) {
    (void)out.Flush();
    return err;
  }
  // An answer cut short by a read error after some records stands as sent.
  return out.Flush();
}

std::pair<Reply, base::Error> Fetch(const base::Context& ctx,
                                    const std::shared_ptr<proxy::Stream>& stream, const Ask& ask,
                                    const std::function<base::Error(const Line&)>& fn) {
  // The close may come from another task while a read below waits; the task holds the stream.
  auto stop_close = base::AfterFunc(ctx, [stream] { (void)stream->Close(); });
  struct StopClose {
    std::function<bool()>& stop;
    ~StopClose() { stop(); }
  } stop_on_return{stop_close};

  if (base::Error err = internal::WriteAll(*stream, ask.JSON() + "\n")) return {Reply{}, err};

  internal::LineReader lines(*stream, kMaxLine, kFirstLineBuffer);
  auto first = lines.Next();
  if (!first || !*first) {
    if (base::Error done = ctx.Err()) return {Reply{}, base::Errorf("%w: %w", ErrNoAnswer, done)};
    return {Reply{}, ErrNoAnswer};
  }
  auto decoded = Reply::Decode(**first);
  if (!decoded) return {Reply{}, base::Errorf("diag: reply: %w", decoded.error())};
  Reply reply = std::move(*decoded);
  if (reply.v > Version) return {reply, ErrNewerFormat};

  for (;;) {
    auto next = lines.Next();
    if (!next) {
      if (base::Error done = ctx.Err()) return {reply, done};
      return {reply, next.error()};
    }
    if (!*next) return {reply, ctx.Err()};
    auto head = DecodeHead(**next);
    if (!head) return {reply, base::Errorf("diag: record from %s: %w", reply.self, head.error())};
    if (head->v > Version) return {reply, ErrNewerFormat};
    if (base::Error err = fn(Line{std::move(*head), std::string(**next)})) return {reply, err};
  }
}

}  // namespace vantrel::diag
