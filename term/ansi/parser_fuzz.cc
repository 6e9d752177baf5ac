// Fuzzes the escape-sequence parser and the decoders that read what it hands out (SGR parameters,
// OSC colour texts, grapheme clusters). It checks that feeding bytes one at a time, in one call or
// in random pieces gives the same events, and that every event keeps the parser's promises. The
// first byte of an input picks the parser's limits and how the rest is cut into pieces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "term/ansi/color.h"
#include "term/ansi/parser.h"
#include "term/ansi/style.h"
#include "term/ansi/width.h"

namespace vantrel::ansi {
namespace {

[[noreturn]] void Die(const char* what, std::string_view input) {
  std::fprintf(stderr, "ansi_parser_fuzz: %s\ninput (%zu bytes):", what, input.size());
  for (unsigned char c : input.substr(0, 512)) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Hashes every event and checks what the parser promises about each.
class Checker : public Handler {
 public:
  Checker(std::string_view input, int64_t data_limit) : input_(input), data_limit_(data_limit) {}

  uint64_t hash() const { return hash_; }
  void set_hooks(std::function<void(Cmd, Params)> csi,
                 std::function<void(int, std::string_view)> osc,
                 std::function<void(char32_t)> print) {
    on_csi_ = std::move(csi);
    on_osc_ = std::move(osc);
    on_print_ = std::move(print);
  }

  void Print(char32_t r) override {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) Die("printed a non-scalar", input_);
    Mix('p');
    Mix(r);
    if (on_print_) on_print_(r);
  }
  void PrintAscii(std::string_view run) override {
    for (unsigned char c : run) {
      if (c < 0x20 || c > 0x7E) Die("ASCII run holds a non-printable byte", input_);
      Print(c);
    }
  }
  void Execute(uint8_t code) override {
    if (!(code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F))) {
      Die("executed a byte that is no control", input_);
    }
    Mix('x');
    Mix(code);
  }
  void HandleCsi(Cmd cmd, Params params) override {
    CheckHeader(cmd, params);
    if (cmd.Final() < 0x40 || cmd.Final() > 0x7E) Die("CSI final byte out of range", input_);
    Mix('c');
    MixHeader(cmd, params);
    if (on_csi_) on_csi_(cmd, params);
  }
  void HandleEsc(Cmd cmd) override {
    if (cmd.Prefix() != 0) Die("ESC with a prefix", input_);
    if (cmd.Final() < 0x30 || cmd.Final() > 0x7E) Die("ESC final byte out of range", input_);
    Mix('e');
    Mix(static_cast<uint64_t>(cmd.value()));
  }
  void HandleDcs(Cmd cmd, Params params, std::string_view data) override {
    CheckHeader(cmd, params);
    CheckData(data);
    Mix('d');
    MixHeader(cmd, params);
    MixData(data);
  }
  void HandleOsc(int cmd, std::string_view data) override {
    CheckData(data);
    if (cmd < 0) Die("negative OSC number", input_);
    Mix('o');
    Mix(static_cast<uint64_t>(cmd));
    MixData(data);
    if (on_osc_) on_osc_(cmd, data);
  }
  void HandlePm(std::string_view data) override { String('m', data); }
  void HandleApc(std::string_view data) override { String('a', data); }
  void HandleSos(std::string_view data) override { String('s', data); }

 private:
  void String(char kind, std::string_view data) {
    CheckData(data);
    Mix(static_cast<uint64_t>(kind));
    MixData(data);
  }
  void CheckHeader(Cmd cmd, Params params) {
    if (params.size() > MaxParamsSize) Die("too many parameters", input_);
    uint8_t p = cmd.Prefix();
    if (p != 0 && (p < 0x3C || p > 0x3F)) Die("bad prefix", input_);
    uint8_t i = cmd.Intermediate();
    if (i != 0 && (i < 0x20 || i > 0x2F)) Die("bad intermediate", input_);
    if ((cmd.value() >> 24) != 0) Die("command word has stray high bits", input_);
    for (const Param& q : params) {
      int64_t v = q.raw() & ParamMask;
      if (v < 0 || v > 0x7FFFFFFF) Die("parameter out of range", input_);
      if (q.HasMore() && q.raw() != (v | HasMoreFlag)) Die("bad has-more encoding", input_);
      if (!q.HasMore() && q.raw() != v) Die("bad parameter encoding", input_);
    }
  }
  void CheckData(std::string_view data) {
    if (data_limit_ > 0 && static_cast<int64_t>(data.size()) > data_limit_) {
      Die("string data past the bound", input_);
    }
  }
  void MixHeader(Cmd cmd, Params params) {
    Mix(static_cast<uint64_t>(cmd.value()));
    Mix(params.size());
    for (const Param& q : params) Mix(static_cast<uint64_t>(q.raw()));
  }
  void MixData(std::string_view data) {
    Mix(data.size());
    for (unsigned char c : data) Mix(c);
  }
  void Mix(uint64_t v) {
    hash_ ^= v + 0x9E3779B97F4A7C15ULL + (hash_ << 6) + (hash_ >> 2);
    hash_ *= 0x100000001B3ULL;
  }

  std::string_view input_;
  int64_t data_limit_;
  uint64_t hash_ = 0xCBF29CE484222325ULL;
  std::function<void(Cmd, Params)> on_csi_;
  std::function<void(int, std::string_view)> on_osc_;
  std::function<void(char32_t)> on_print_;
};

// Reads SGR parameters into a pen and checks that the colours it finds survive being written
// back as SGR parameters and read again.
void DecodeSgr(Params params, std::string_view input) {
  Style pen;
  ReadStyle(params, pen);
  for (size_t i = 0; i < params.size(); ++i) {
    Color c;
    int used = ReadStyleColor(params.From(i), c);
    if (used < 0 || used > 9 || static_cast<size_t>(used) > params.size() - i) {
      Die("colour used more parameters than it had", input);
    }
  }
  for (const Color& c : {pen.fg, pen.bg, pen.underline_color}) {
    bool plain = c.kind() == Color::Kind::kBasic || c.kind() == Color::Kind::kIndexed ||
                 (c.kind() == Color::Kind::kRgba && c.channels()[3] == 0xFF);
    if (!plain) continue;
    std::string sgr = ForegroundColorString(c);
    Parser p;
    struct Back : Handler {
      Style pen;
      void HandleCsi(Cmd, Params ps) override { ReadStyle(ps, pen); }
    } back;
    p.SetHandler(&back);
    p.Parse("\x1b[" + sgr + "m");
    if (back.pen.fg != c) Die("SGR colour does not read back", input);
    if (XParseColor(XRGBColor(c)).RGBA() != c.RGBA()) Die("X colour does not read back", input);
  }
}

// Splits OSC data at semicolons, reads each field as an X colour and walks it by grapheme
// clusters.
void DecodeOsc(std::string_view data, std::string_view input) {
  size_t start = 0;
  while (start <= data.size()) {
    size_t end = data.find(';', start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view field = data.substr(start, end - start);
    Color c = XParseColor(field);
    if (!c.IsNone() && c.kind() != Color::Kind::kRgba) Die("X colour of a strange kind", input);
    for (Method m : {WcWidth, GraphemeWidth}) {
      std::string_view rest = field;
      while (!rest.empty()) {
        GraphemeCluster g = FirstGraphemeCluster(rest, m);
        if (g.cluster.empty() || g.cluster.size() > rest.size())
          Die("cluster made no progress", input);
        if (g.width < 0 || (m == GraphemeWidth && g.width > 2))
          Die("cluster width out of range", input);
        rest.remove_prefix(g.cluster.size());
      }
    }
    start = end + 1;
  }
}

struct Setup {
  int slots;
  int data_size;
};

// Cuts the input the same way on every run of the same input.
class Splitter {
 public:
  explicit Splitter(uint64_t seed) : rng_(seed) {}
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

uint64_t Run(std::string_view input, const Setup& setup, int mode, uint64_t seed, bool decode) {
  Checker checker(input, setup.data_size);
  if (decode) {
    checker.set_hooks(
        [input](Cmd cmd, Params params) {
          if (cmd.Final() == 'm') DecodeSgr(params, input);
        },
        [input](int, std::string_view data) { DecodeOsc(data, input); },
        [input](char32_t r) {
          int w = RuneWidth(r);
          if (w < 0 || w > 2) Die("character width out of range", input);
        });
  }
  Parser p;
  p.SetParamsSize(setup.slots);
  p.SetDataSize(setup.data_size);
  p.SetHandler(&checker);
  switch (mode) {
    case 0:
      for (char c : input) p.Advance(static_cast<uint8_t>(c));
      break;
    case 1:
      p.Parse(input);
      break;
    default: {
      Splitter split(seed);
      size_t at = 0;
      while (at < input.size()) {
        size_t n = 1 + split.Pick(std::min<size_t>(input.size() - at, 64));
        if (split.Pick(3) == 0) {
          for (size_t i = 0; i < n; ++i) p.Advance(static_cast<uint8_t>(input[at + i]));
        } else {
          p.Parse(input.substr(at, n));
        }
        at += n;
      }
    }
  }
  return checker.hash();
}

}  // namespace
}  // namespace vantrel::ansi

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::ansi;
  if (size == 0) return 0;
  static const Setup kSetups[] = {{MaxParamsSize, 4 << 20}, {MaxParamsSize, 16}, {3, 0}, {0, 1}};
  const Setup& setup = kSetups[data[0] % std::size(kSetups)];
  const uint64_t seed = data[0] >> 2;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  uint64_t whole = Run(input, setup, 1, seed, true);
  if (Run(input, setup, 0, seed, false) != whole) Die("Advance and Parse disagree", input);
  if (Run(input, setup, 2, seed, false) != whole) Die("split input gives other events", input);
  return 0;
}
