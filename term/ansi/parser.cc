// The escape-sequence parser's table and state machine.
#include "term/ansi/parser.h"

#include <algorithm>

namespace vantrel::ansi {
namespace {

// Every C0 control except CAN, SUB and ESC: 00-17, 19 and 1C-1F.
constexpr void AddC0(TransitionTable& t, State state, Action action, State next) {
  t.AddRange(0x00, 0x17, state, action, next);
  t.AddOne(0x19, state, action, next);
  t.AddRange(0x1C, 0x1F, state, action, next);
}

// Later rules overwrite earlier ones for the same state and byte.
constexpr TransitionTable BuildTable() {
  TransitionTable t;
  t.SetDefault(NoneAction, GroundState);

  // What any state does with CAN, SUB, ESC, the C1 controls and UTF-8 lead bytes.
  for (int s = GroundState; s <= Utf8State; ++s) {
    auto st = static_cast<State>(s);
    t.AddMany({0x18, 0x1A, 0x99, 0x9A, 0x9C}, st, ExecuteAction, GroundState);
    t.AddRange(0x80, 0x8F, st, ExecuteAction, GroundState);
    t.AddRange(0x91, 0x97, st, ExecuteAction, GroundState);
    t.AddOne(0x1B, st, ClearAction, EscapeState);
    t.AddOne(0x98, st, StartAction, SosStringState);
    t.AddOne(0x9E, st, StartAction, PmStringState);
    t.AddOne(0x9F, st, StartAction, ApcStringState);
    t.AddOne(0x9D, st, StartAction, OscStringState);
    t.AddOne(0x9B, st, ClearAction, CsiEntryState);
    t.AddOne(0x90, st, ClearAction, DcsEntryState);
    t.AddRange(0xC2, 0xDF, st, CollectAction, Utf8State);
    t.AddRange(0xE0, 0xEF, st, CollectAction, Utf8State);
    t.AddRange(0xF0, 0xF4, st, CollectAction, Utf8State);
  }

  AddC0(t, GroundState, ExecuteAction, GroundState);
  t.AddOne(0x7F, GroundState, ExecuteAction, GroundState);
  t.AddRange(0x20, 0x7E, GroundState, PrintAction, GroundState);

  AddC0(t, EscapeIntermediateState, ExecuteAction, EscapeIntermediateState);
  t.AddRange(0x20, 0x2F, EscapeIntermediateState, CollectAction, EscapeIntermediateState);
  t.AddOne(0x7F, EscapeIntermediateState, NoneAction, EscapeIntermediateState);
  t.AddRange(0x30, 0x7E, EscapeIntermediateState, DispatchAction, GroundState);

  AddC0(t, EscapeState, ExecuteAction, EscapeState);
  t.AddOne(0x7F, EscapeState, NoneAction, EscapeState);
  t.AddRange(0x20, 0x2F, EscapeState, CollectAction, EscapeIntermediateState);
  t.AddRange(0x30, 0x4F, EscapeState, DispatchAction, GroundState);
  t.AddRange(0x51, 0x57, EscapeState, DispatchAction, GroundState);
  t.AddMany({0x59, 0x5A, 0x5C}, EscapeState, DispatchAction, GroundState);
  t.AddRange(0x60, 0x7E, EscapeState, DispatchAction, GroundState);
  t.AddOne('P', EscapeState, ClearAction, DcsEntryState);
  t.AddOne('X', EscapeState, StartAction, SosStringState);
  t.AddOne('[', EscapeState, ClearAction, CsiEntryState);
  t.AddOne(']', EscapeState, StartAction, OscStringState);
  t.AddOne('^', EscapeState, StartAction, PmStringState);
  t.AddOne('_', EscapeState, StartAction, ApcStringState);

  for (State s : {SosStringState, PmStringState, ApcStringState}) {
    AddC0(t, s, PutAction, s);
    t.AddRange(0x20, 0x7F, s, PutAction, s);
    t.AddOne(0x1B, s, DispatchAction, EscapeState);
    t.AddOne(0x9C, s, DispatchAction, GroundState);
    t.AddMany({0x18, 0x1A}, s, NoneAction, GroundState);
  }

  t.AddRange(0x00, 0x07, DcsEntryState, NoneAction, DcsEntryState);
  t.AddRange(0x0E, 0x17, DcsEntryState, NoneAction, DcsEntryState);
  t.AddOne(0x19, DcsEntryState, NoneAction, DcsEntryState);
  t.AddRange(0x1C, 0x1F, DcsEntryState, NoneAction, DcsEntryState);
  t.AddOne(0x7F, DcsEntryState, NoneAction, DcsEntryState);
  t.AddRange(0x08, 0x0D, DcsEntryState, PutAction, DcsStringState);
  t.AddOne(0x1B, DcsEntryState, PutAction, DcsStringState);
  t.AddRange(0x20, 0x2F, DcsEntryState, CollectAction, DcsIntermediateState);
  t.AddRange(0x30, 0x3B, DcsEntryState, ParamAction, DcsParamState);
  t.AddRange(0x3C, 0x3F, DcsEntryState, PrefixAction, DcsParamState);
  t.AddRange(0x40, 0x7E, DcsEntryState, StartAction, DcsStringState);

  AddC0(t, DcsIntermediateState, NoneAction, DcsIntermediateState);
  t.AddOne(0x7F, DcsIntermediateState, NoneAction, DcsIntermediateState);
  t.AddRange(0x20, 0x2F, DcsIntermediateState, CollectAction, DcsIntermediateState);
  t.AddRange(0x30, 0x7E, DcsIntermediateState, StartAction, DcsStringState);

  AddC0(t, DcsParamState, NoneAction, DcsParamState);
  t.AddOne(0x7F, DcsParamState, NoneAction, DcsParamState);
  t.AddRange(0x20, 0x2F, DcsParamState, CollectAction, DcsIntermediateState);
  t.AddRange(0x30, 0x3B, DcsParamState, ParamAction, DcsParamState);
  t.AddRange(0x3C, 0x3F, DcsParamState, NoneAction, DcsParamState);
  t.AddRange(0x40, 0x7E, DcsParamState, StartAction, DcsStringState);

  AddC0(t, DcsStringState, PutAction, DcsStringState);
  t.AddRange(0x20, 0x7F, DcsStringState, PutAction, DcsStringState);
  t.AddRange(0x80, 0xFF, DcsStringState, PutAction, DcsStringState);
  t.AddOne(0x1B, DcsStringState, DispatchAction, EscapeState);
  t.AddOne(0x9C, DcsStringState, DispatchAction, GroundState);
  t.AddMany({0x18, 0x1A}, DcsStringState, NoneAction, GroundState);

  AddC0(t, CsiParamState, ExecuteAction, CsiParamState);
  t.AddRange(0x30, 0x3B, CsiParamState, ParamAction, CsiParamState);
  t.AddRange(0x3C, 0x3F, CsiParamState, NoneAction, CsiParamState);
  t.AddOne(0x7F, CsiParamState, NoneAction, CsiParamState);
  t.AddRange(0x20, 0x2F, CsiParamState, CollectAction, CsiIntermediateState);
  t.AddRange(0x40, 0x7E, CsiParamState, DispatchAction, GroundState);

  AddC0(t, CsiIntermediateState, ExecuteAction, CsiIntermediateState);
  t.AddRange(0x20, 0x2F, CsiIntermediateState, CollectAction, CsiIntermediateState);
  t.AddOne(0x7F, CsiIntermediateState, NoneAction, CsiIntermediateState);
  t.AddRange(0x30, 0x3F, CsiIntermediateState, NoneAction, GroundState);
  t.AddRange(0x40, 0x7E, CsiIntermediateState, DispatchAction, GroundState);

  AddC0(t, CsiEntryState, ExecuteAction, CsiEntryState);
  t.AddOne(0x7F, CsiEntryState, NoneAction, CsiEntryState);
  t.AddRange(0x20, 0x2F, CsiEntryState, CollectAction, CsiIntermediateState);
  t.AddRange(0x30, 0x3B, CsiEntryState, ParamAction, CsiParamState);
  t.AddRange(0x3C, 0x3F, CsiEntryState, PrefixAction, CsiParamState);
  t.AddRange(0x40, 0x7E, CsiEntryState, DispatchAction, GroundState);

  t.AddRange(0x00, 0x06, OscStringState, NoneAction, OscStringState);
  t.AddRange(0x08, 0x17, OscStringState, NoneAction, OscStringState);
  t.AddOne(0x19, OscStringState, NoneAction, OscStringState);
  t.AddRange(0x1C, 0x1F, OscStringState, NoneAction, OscStringState);
  t.AddRange(0x20, 0xFF, OscStringState, PutAction, OscStringState);
  t.AddOne(0x1B, OscStringState, DispatchAction, EscapeState);
  t.AddOne(0x07, OscStringState, DispatchAction, GroundState);
  t.AddOne(0x9C, OscStringState, DispatchAction, GroundState);
  t.AddMany({0x18, 0x1A}, OscStringState, NoneAction, GroundState);

  // UTF-8 inside strings passes through whole: its continuation bytes 80-BF include the 8-bit
  // controls and ST, which therefore never act inside a string.
  for (State s : {OscStringState, DcsStringState, SosStringState, PmStringState, ApcStringState}) {
    t.AddRange(0x80, 0xBF, s, PutAction, s);
  }
  return t;
}

constexpr TransitionTable kBuiltTable = BuildTable();

constexpr int32_t kSaturated = 0x7FFFFFFF;

Handler* DropHandler() {
  static Handler drop;
  return &drop;
}

bool IsStringState(State s) {
  return s == OscStringState || s == DcsStringState || s == SosStringState || s == PmStringState ||
         s == ApcStringState;
}

bool IsDcsState(State s) {
  return s == DcsEntryState || s == DcsIntermediateState || s == DcsParamState ||
         s == DcsStringState;
}

// The number of bytes a lead byte announces; 0 when it announces none.
int Utf8Length(uint8_t lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 0;
}

bool InRange(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

}  // namespace

TransitionTable GenerateTransitionTable() { return BuildTable(); }

constinit const TransitionTable Table = kBuiltTable;

Parser::Parser() : handler_(DropHandler()), params_(MaxParamsSize, Param(MissingParam)) {}

void Parser::SetParamsSize(int n) {
  param_slots_ = std::max(n, 0);
  params_.assign(static_cast<size_t>(std::max(n, 1)), Param(MissingParam));
  params_len_ = 0;
}

void Parser::SetDataSize(int n) {
  std::vector<char>().swap(data_);
  data_limit_ = n <= 0 ? -1 : n;
}

void Parser::SetHandler(Handler* handler) { handler_ = handler ? handler : DropHandler(); }

void Parser::Reset() {
  state_ = GroundState;
  params_[0] = Param(MissingParam);
  params_len_ = 0;
  cmd_ = 0;
  utf8_len_ = 0;
}

char32_t Parser::Rune() const {
  int n = utf8_len_ > 0 ? Utf8Length(utf8_[0]) : 0;
  if (n == 0 || utf8_len_ < n) return 0xFFFD;
  const uint8_t* b = utf8_.data();
  // Well-formed sequences only: no overlong forms, no surrogates, nothing past U+10FFFF.
  switch (n) {
    case 2:
      if (b[0] < 0xC2 || !InRange(b[1], 0x80, 0xBF)) return 0xFFFD;
      return static_cast<char32_t>(((b[0] & 0x1F) << 6) | (b[1] & 0x3F));
    case 3: {
      uint8_t lo = 0x80, hi = 0xBF;
      if (b[0] == 0xE0) lo = 0xA0;
      if (b[0] == 0xED) hi = 0x9F;
      if (!InRange(b[1], lo, hi) || !InRange(b[2], 0x80, 0xBF)) return 0xFFFD;
      return static_cast<char32_t>(((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F));
    }
    default: {
      if (b[0] > 0xF4) return 0xFFFD;
      uint8_t lo = 0x80, hi = 0xBF;
      if (b[0] == 0xF0) lo = 0x90;
      if (b[0] == 0xF4) hi = 0x8F;
      if (!InRange(b[1], lo, hi) || !InRange(b[2], 0x80, 0xBF) || !InRange(b[3], 0x80, 0xBF)) {
        return 0xFFFD;
      }
      return static_cast<char32_t>(((b[0] & 0x07) << 18) | ((b[1] & 0x3F) << 12) |
                                   ((b[2] & 0x3F) << 6) | (b[3] & 0x3F));
    }
  }
}

Action Parser::AdvanceUtf8(uint8_t b) {
  // A missing continuation byte is not noticed: whatever comes next (ESC included) is taken.
  if (utf8_len_ < utf8_.size()) utf8_[utf8_len_++] = b;
  int need = Utf8Length(utf8_[0]);
  if (utf8_len_ < need) return CollectAction;
  char32_t r = Rune();
  utf8_len_ = 0;
  state_ = GroundState;
  handler_->Print(r);
  return PrintAction;
}

Action Parser::Advance(uint8_t b) {
  if (state_ == Utf8State) return AdvanceUtf8(b);
  auto [next, action] = Table.Transition(state_, b);
  if (next != state_) {
    if (state_ == EscapeState) Clear();
    if (action == PutAction && state_ == DcsEntryState && next == DcsStringState) {
      // A DCS whose string starts without a final byte: its final byte stays 0.
      Start(next, 0);
    }
  }
  if (b == 0x1B && state_ == EscapeState) {
    Perform(ExecuteAction, next, b);
  } else {
    Perform(action, next, b);
  }
  state_ = next;
  return action;
}

void Parser::Perform(Action action, State next, uint8_t b) {
  switch (action) {
    case NoneAction:
      break;
    case ClearAction:
      Clear();
      break;
    case CollectAction:
      Collect(next, b);
      break;
    case PrefixAction:
      Prefix(b);
      break;
    case DispatchAction:
      Dispatch(b);
      break;
    case ExecuteAction:
      handler_->Execute(b);
      break;
    case StartAction:
      Start(next, b);
      break;
    case PutAction:
      Put(b);
      break;
    case ParamAction:
      AddParam(b);
      break;
    case PrintAction:
      handler_->Print(b);
      break;
  }
}

void Parser::Clear() {
  params_[0] = Param(MissingParam);
  params_len_ = 0;
  cmd_ = 0;
}

void Parser::Collect(State next, uint8_t b) {
  if (next == Utf8State) {
    utf8_[0] = b;
    utf8_len_ = 1;
    return;
  }
  cmd_ = (cmd_ & ~(FinalMask << IntermedShift)) | (static_cast<int32_t>(b) << IntermedShift);
}

void Parser::Prefix(uint8_t b) {
  cmd_ = (cmd_ & ~(FinalMask << PrefixShift)) | (static_cast<int32_t>(b) << PrefixShift);
}

void Parser::AddParam(uint8_t b) {
  if (params_len_ >= param_slots_) return;
  Param& slot = params_[static_cast<size_t>(params_len_)];
  if (b >= '0' && b <= '9') {
    int64_t v = slot.raw() == MissingParam ? 0 : slot.raw();
    // Saturates instead of overflowing; a value that large reads as missing.
    slot = Param(std::min<int64_t>(v * 10 + (b - '0'), kSaturated));
    return;
  }
  if (b == ':') slot = Param(slot.raw() | HasMoreFlag);
  if (b == ':' || b == ';') {
    ++params_len_;
    if (params_len_ < param_slots_) params_[static_cast<size_t>(params_len_)] = Param(MissingParam);
  }
}

void Parser::Start(State next, uint8_t b) {
  data_.clear();
  osc_number_read_ = false;
  // Only a DCS keeps its header in the command word; a string control arriving in the middle of
  // a DCS header starts a string of its own kind.
  if (next == DcsStringState && IsDcsState(state_)) {
    cmd_ |= b;
  } else {
    cmd_ = MissingCommand;
  }
}

void Parser::Put(uint8_t b) {
  if (state_ == OscStringState && b == ';' && cmd_ == MissingCommand) ReadOscCommand();
  if (data_limit_ < 0 || static_cast<int64_t>(data_.size()) < data_limit_) {
    Reserve(data_.size() + 1);
    data_.push_back(static_cast<char>(b));
  }
}

void Parser::PutRun(const char* p, size_t n) {
  if (data_limit_ >= 0) {
    size_t room =
        static_cast<size_t>(data_limit_) - std::min(data_.size(), static_cast<size_t>(data_limit_));
    n = std::min(n, room);
  }
  Reserve(data_.size() + n);
  data_.insert(data_.end(), p, p + n);
}

void Parser::Reserve(size_t need) {
  if (need <= data_.capacity() || data_limit_ < 0) return;
  // Doubling, but never past the bound: left to itself the buffer reserves up to twice the
  // bound (a string even rounds an exact reserve up to double).
  size_t want = std::max(need, data_.capacity() * 2);
  data_.reserve(std::min(want, static_cast<size_t>(data_limit_)));
}

void Parser::ReadOscCommand() {
  if (cmd_ != MissingCommand || osc_number_read_) return;
  int64_t v = -1;
  for (char c : data_) {
    if (c < '0' || c > '9') break;
    v = std::min<int64_t>((v < 0 ? 0 : v) * 10 + (c - '0'), kSaturated);
  }
  if (v < 0) return;
  // Once read, the number stays, even a saturated one that equals MissingCommand.
  osc_number_read_ = true;
  cmd_ = static_cast<int32_t>(v);
}

void Parser::Dispatch(uint8_t b) {
  int count = 0;
  if (param_slots_ > 0 && (params_len_ > 0 || params_[0].raw() != MissingParam)) {
    count = std::min(params_len_ + 1, param_slots_);
  }
  params_len_ = count;
  Params params(params_.data(), static_cast<size_t>(count));
  if (state_ == OscStringState) ReadOscCommand();
  std::string_view data(data_.data(), data_.size());
  switch (state_) {
    case CsiEntryState:
    case CsiParamState:
    case CsiIntermediateState:
      cmd_ |= b;
      handler_->HandleCsi(Cmd(cmd_), params);
      break;
    case DcsEntryState:
    case DcsIntermediateState:
    case DcsParamState:
    case DcsStringState:
      handler_->HandleDcs(Cmd(cmd_), params, data);
      break;
    case EscapeState:
    case EscapeIntermediateState:
      cmd_ |= b;
      handler_->HandleEsc(Cmd(cmd_));
      break;
    case OscStringState:
      handler_->HandleOsc(cmd_, data);
      break;
    case SosStringState:
      handler_->HandleSos(data);
      break;
    case PmStringState:
      handler_->HandlePm(data);
      break;
    case ApcStringState:
      handler_->HandleApc(data);
      break;
    default:
      break;
  }
}

void Parser::Parse(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (state_ == GroundState) {
      const char* q = p;
      while (q < end && static_cast<unsigned char>(*q) >= 0x20 &&
             static_cast<unsigned char>(*q) <= 0x7E) {
        ++q;
      }
      if (q != p) {
        handler_->PrintAscii(std::string_view(p, static_cast<size_t>(q - p)));
        p = q;
        continue;
      }
      // A whole UTF-8 character at hand: the same bytes the UTF-8 state would take, at once.
      auto lead = static_cast<uint8_t>(*p);
      if (lead >= 0xC2 && lead <= 0xF4) {
        int need = Utf8Length(lead);
        if (end - p >= need) {
          for (int i = 0; i < need; ++i) utf8_[i] = static_cast<uint8_t>(p[i]);
          utf8_len_ = static_cast<uint8_t>(need);
          char32_t r = Rune();
          utf8_len_ = 0;
          p += need;
          handler_->Print(r);
          continue;
        }
      }
    } else if (state_ == CsiParamState || state_ == CsiEntryState) {
      const char* q = p;
      while (q < end && static_cast<unsigned char>(*q) >= 0x30 &&
             static_cast<unsigned char>(*q) <= 0x3B) {
        AddParam(static_cast<uint8_t>(*q++));
      }
      if (q != p) {
        state_ = CsiParamState;
        p = q;
        continue;
      }
    } else if (IsStringState(state_)) {
      const State s = state_;
      const uint8_t stay_put = static_cast<uint8_t>((PutAction << TransitionActionShift) | s);
      // An OSC number is read at its first semicolon, so that byte goes through Advance.
      const bool stop_at_semicolon =
          s == OscStringState && cmd_ == MissingCommand && !osc_number_read_;
      const char* q = p;
      while (q < end) {
        auto c = static_cast<uint8_t>(*q);
        if (Table.At(s, c) != stay_put || (stop_at_semicolon && c == ';')) break;
        ++q;
      }
      if (q != p) {
        PutRun(p, static_cast<size_t>(q - p));
        p = q;
        continue;
      }
    }
    Advance(static_cast<uint8_t>(*p++));
  }
}

}  // namespace vantrel::ansi
