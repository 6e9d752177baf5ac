// The escape-sequence parser: turns the bytes a child program writes to its terminal into calls
// for printable characters, control codes and complete ESC, CSI, DCS, OSC, SOS, PM and APC
// sequences, with one table lookup per byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::ansi {

// Parser states; the number is the table row.
enum State : uint8_t {
  GroundState = 0,
  CsiEntryState = 1,
  CsiIntermediateState = 2,
  CsiParamState = 3,
  DcsEntryState = 4,
  DcsIntermediateState = 5,
  DcsParamState = 6,
  DcsStringState = 7,
  EscapeState = 8,
  EscapeIntermediateState = 9,
  OscStringState = 10,
  SosStringState = 11,
  PmStringState = 12,
  ApcStringState = 13,
  Utf8State = 14,
};

enum Action : uint8_t {
  NoneAction = 0,
  IgnoreAction = 0,
  ClearAction = 1,
  CollectAction = 2,
  PrefixAction = 3,
  DispatchAction = 4,
  ExecuteAction = 5,
  StartAction = 6,
  PutAction = 7,
  ParamAction = 8,
  PrintAction = 9,
};

inline constexpr int DefaultTableSize = 4096;
inline constexpr int IndexStateShift = 8;
inline constexpr int TransitionActionShift = 4;
inline constexpr int TransitionStateMask = 15;

// 16 rows of 256 entries; an entry holds the action in its high four bits and the next state in
// its low four bits.
class TransitionTable {
 public:
  constexpr TransitionTable() : entries_{} {}

  constexpr void SetDefault(Action action, State next) {
    for (auto& e : entries_) e = Entry(action, next);
  }
  constexpr void AddOne(uint8_t code, State state, Action action, State next) {
    entries_[(static_cast<size_t>(state) << IndexStateShift) | code] = Entry(action, next);
  }
  // Codes from start to end, both included.
  constexpr void AddRange(uint8_t start, uint8_t end, State state, Action action, State next) {
    for (int c = start; c <= end; ++c) AddOne(static_cast<uint8_t>(c), state, action, next);
  }
  constexpr void AddMany(std::initializer_list<uint8_t> codes, State state, Action action,
                         State next) {
    for (uint8_t c : codes) AddOne(c, state, action, next);
  }

  // The raw entry for (state, code).
  constexpr uint8_t At(State state, uint8_t code) const {
    return entries_[(static_cast<size_t>(state) << IndexStateShift) | code];
  }
  // The next state and the action for (state, code).
  constexpr std::pair<State, Action> Transition(State state, uint8_t code) const {
    uint8_t e = At(state, code);
    return {static_cast<State>(e & TransitionStateMask),
            static_cast<Action>(e >> TransitionActionShift)};
  }

 private:
  static constexpr uint8_t Entry(Action action, State next) {
    return static_cast<uint8_t>((action << TransitionActionShift) | next);
  }

  std::array<uint8_t, DefaultTableSize> entries_;
};

// Builds the table by the parser's rules; the process-wide copy is Table.
TransitionTable GenerateTransitionTable();
extern const TransitionTable Table;

// --- Command words --------------------------------------------------------------------------

inline constexpr int32_t FinalMask = 0xFF;
inline constexpr int PrefixShift = 8;
inline constexpr int IntermedShift = 16;
// The OSC command word before any number has been read.
inline constexpr int32_t MissingCommand = 0x7FFFFFFF;

// The command word of a sequence: the final byte in bits 0-7, the prefix (< = > ?) in bits 8-15
// and the last intermediate byte (20-2F) in bits 16-23. For OSC it is the command number.
class Cmd {
 public:
  constexpr Cmd() = default;
  constexpr Cmd(int32_t value) : value_(value) {}  // NOLINT: a command word is an integer
  static constexpr Cmd Make(uint8_t prefix, uint8_t intermediate, uint8_t final) {
    return Cmd(static_cast<int32_t>(final) | (static_cast<int32_t>(prefix) << PrefixShift) |
               (static_cast<int32_t>(intermediate) << IntermedShift));
  }

  constexpr uint8_t Prefix() const { return static_cast<uint8_t>(value_ >> PrefixShift); }
  constexpr uint8_t Intermediate() const { return static_cast<uint8_t>(value_ >> IntermedShift); }
  constexpr uint8_t Final() const { return static_cast<uint8_t>(value_ & FinalMask); }
  constexpr int32_t value() const { return value_; }

  friend constexpr bool operator==(Cmd a, Cmd b) = default;

 private:
  int32_t value_ = 0;
};

// --- Parameters -----------------------------------------------------------------------------

inline constexpr int64_t ParamMask = 0x7FFFFFFF;
// An empty parameter.
inline constexpr int64_t MissingParam = 0x7FFFFFFF;
// Or-ed into a parameter that a colon ends: a sub-parameter follows. It sets bit 31 and every
// bit above it.
inline constexpr int64_t HasMoreFlag = -2147483648LL;
inline constexpr int MaxParamsSize = 32;

// One parameter: the value in the low 31 bits, MissingParam for an empty one, HasMoreFlag when a
// colon ended it. Values that do not fit 31 bits saturate at 7FFFFFFF and so read as missing.
class Param {
 public:
  constexpr Param() = default;
  constexpr Param(int64_t raw) : raw_(raw) {}  // NOLINT: parameters are integers

  // The value, or def when the parameter is missing. An explicit 0 stays 0.
  constexpr int Value(int def) const {
    int v = static_cast<int>(raw_ & ParamMask);
    return v == MissingParam ? def : v;
  }
  constexpr bool HasMore() const { return (raw_ & HasMoreFlag) != 0; }
  constexpr bool IsMissing() const { return (raw_ & ParamMask) == MissingParam; }
  constexpr int64_t raw() const { return raw_; }

  friend constexpr bool operator==(Param a, Param b) = default;

 private:
  int64_t raw_ = MissingParam;
};

// A view of a parameter list; the parser hands out views of its own slots, valid only during the
// handler call.
class Params {
 public:
  struct Lookup {
    int value;
    bool has_more;
    bool ok;  // false when the index is past the end; value is then the default
  };

  constexpr Params() = default;
  constexpr Params(std::span<const ansi::Param> list) : list_(list) {}  // NOLINT
  constexpr Params(const ansi::Param* data, size_t n) : list_(data, n) {}

  constexpr size_t size() const { return list_.size(); }
  constexpr bool empty() const { return list_.empty(); }
  constexpr const ansi::Param& operator[](size_t i) const { return list_[i]; }
  constexpr auto begin() const { return list_.begin(); }
  constexpr auto end() const { return list_.end(); }
  // The list from index offset on (empty when offset is past the end).
  constexpr Params From(size_t offset) const {
    return offset >= list_.size() ? Params() : Params(list_.subspan(offset));
  }

  constexpr Lookup Param(size_t i, int def) const {
    if (i >= list_.size()) return {def, false, false};
    return {list_[i].Value(def), list_[i].HasMore(), true};
  }

  // Calls fn(index, value or def, has_more) for each parameter in order.
  template <typename F>
  void ForEach(int def, F&& fn) const {
    for (size_t i = 0; i < list_.size(); ++i) fn(i, list_[i].Value(def), list_[i].HasMore());
  }

 private:
  std::span<const ansi::Param> list_;
};

// --- Handler --------------------------------------------------------------------------------

// The parser's callbacks. Every method has an empty default, so a handler that leaves one out
// drops that kind of event. Parameter lists and data are views of the parser's buffers, valid
// only during the call: a handler that keeps them copies them.
class Handler {
 public:
  virtual ~Handler() = default;

  // A printable ASCII character in ground, or a completed UTF-8 character.
  virtual void Print(char32_t /*r*/) {}
  // A run of printable ASCII (20-7E) met in ground by Parser::Parse; the same as one Print per
  // byte, which is what the default does. Overriding it saves a call per byte.
  virtual void PrintAscii(std::string_view run) {
    for (char c : run) Print(static_cast<char32_t>(static_cast<unsigned char>(c)));
  }
  // A C0 or C1 control that the table executes.
  virtual void Execute(uint8_t /*code*/) {}
  virtual void HandleCsi(Cmd /*cmd*/, Params /*params*/) {}
  virtual void HandleEsc(Cmd /*cmd*/) {}
  virtual void HandleDcs(Cmd /*cmd*/, Params /*params*/, std::string_view /*data*/) {}
  // cmd is the OSC number, MissingCommand when the string does not begin with one; data is the
  // whole string, the number and its separator included.
  virtual void HandleOsc(int /*cmd*/, std::string_view /*data*/) {}
  virtual void HandlePm(std::string_view /*data*/) {}
  virtual void HandleApc(std::string_view /*data*/) {}
  virtual void HandleSos(std::string_view /*data*/) {}
};

// --- Parser ---------------------------------------------------------------------------------

// A table-driven parser. Not safe for concurrent use; it keeps its state across calls, so a
// sequence or a UTF-8 character may be split over any number of calls.
class Parser {
 public:
  // 32 parameter slots, a string buffer bounded at 65536 bytes, ground state, no handler.
  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  Parser(Parser&&) = default;
  Parser& operator=(Parser&&) = default;

  // Replaces the slots with n fresh ones.
  void SetParamsSize(int n);
  // n <= 0: an unbounded string buffer; otherwise a buffer bounded at n bytes. The buffer grows
  // as strings need it, never past the bound.
  void SetDataSize(int n);
  // The handler is not owned and must outlive its use; nullptr drops every event.
  void SetHandler(Handler* handler);

  // Feeds one byte and returns the action taken. Inside a UTF-8 character: CollectAction until
  // the character completes, then PrintAction.
  Action Advance(uint8_t b);
  // Feeds every byte, as Advance would, with runs of printable ASCII in ground handed to
  // Handler::PrintAscii and runs of string data appended in one step.
  void Parse(std::string_view bytes);
  void Parse(std::span<const uint8_t> bytes) {
    Parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Back to ground: the first slot missing, no parameters, command word 0, no UTF-8 bytes.
  void Reset();
  // The collected UTF-8 bytes decoded; U+FFFD when they are not one well-formed character.
  char32_t Rune() const;

  State state() const { return state_; }
  Cmd cmd() const { return Cmd(cmd_); }
  // The parameters of the last dispatched sequence (valid until the next byte).
  Params params() const { return Params(params_.data(), static_cast<size_t>(params_len_)); }
  // The string buffer's used part.
  std::string_view data() const { return {data_.data(), data_.size()}; }
  // Bytes the string buffer holds room for now (it grows lazily up to the bound).
  size_t data_capacity() const { return data_.capacity(); }

 private:
  void Perform(Action action, State next, uint8_t b);
  void Clear();
  void Collect(State next, uint8_t b);
  void Prefix(uint8_t b);
  void AddParam(uint8_t b);
  void Start(State next, uint8_t b);
  void Put(uint8_t b);
  void Dispatch(uint8_t b);
  void ReadOscCommand();
  Action AdvanceUtf8(uint8_t b);
  // Appends a run of string data, as many Put calls would (no OSC number reading).
  void PutRun(const char* p, size_t n);
  // Makes room for need bytes in a bounded buffer.
  void Reserve(size_t need);

  Handler* handler_;
  std::vector<Param> params_;  // at least one slot, even when param_slots_ is 0
  int param_slots_ = MaxParamsSize;
  std::vector<char> data_;
  int64_t data_limit_ = 65536;  // -1: unbounded
  int params_len_ = 0;
  int32_t cmd_ = 0;
  State state_ = GroundState;
  bool osc_number_read_ = false;
  std::array<uint8_t, 4> utf8_{};
  uint8_t utf8_len_ = 0;
};

}  // namespace vantrel::ansi

template <>
struct std::hash<vantrel::ansi::Cmd> {
  size_t operator()(vantrel::ansi::Cmd c) const noexcept { return std::hash<int32_t>()(c.value()); }
};
