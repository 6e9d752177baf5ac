#include "base/flag/flag.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/format.h"

namespace vantrel::flag {

namespace {

// The texts a switch takes after "=".
bool ParseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// A decimal integer with an optional sign; nothing else around it. The reason on failure.
base::Error ParseInt(std::string_view s, int* out) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a '-' itself but no '+'; a '+' followed by '-' is no number.
  if (digits.empty() || (digits.size() != s.size() && digits.front() == '-')) {
    return base::NewError("parse error");
  }
  int n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) return base::NewError("value out of range");
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return base::NewError("parse error");
  }
  *out = n;
  return {};
}

std::string TypeName(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return "int";
    case Kind::kBool:
      return "";
  }
  return "";
}

bool IsZero(const Flag& f) {
  switch (f.kind) {
    case Kind::kString:
      return f.def_value.empty();
    case Kind::kInt:
      return f.def_value == "0";
    case Kind::kBool:
      return f.def_value == "false";
  }
  return true;
}

}  // namespace

Output FdOutput(int fd) {
  return [fd](std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), out_(FdOutput(STDERR_FILENO)) {}

FlagSet::Entry& FlagSet::Define(std::string_view name, Kind kind, std::string def,
                                std::string_view usage) {
  if (formal_.contains(name)) {
    // A programming error, found the first time the program runs.
    Write(base::Sprintf("%s flag redefined: %s\n", name_, name));
    std::abort();
  }
  auto entry = std::make_unique<Entry>();
  entry->flag = Flag{std::string(name), std::string(usage), kind, std::move(def)};
  Entry& e = *entry;
  formal_.emplace(std::string(name), entry.get());
  entries_.push_back(std::move(entry));
  return e;
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view value,
                        std::string_view usage) {
  *p = std::string(value);
  Define(name, Kind::kString, std::string(value), usage).str = p;
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  Define(name, Kind::kBool, value ? "true" : "false", usage).boolean = p;
}

void FlagSet::IntVar(int* p, std::string_view name, int value, std::string_view usage) {
  *p = value;
  Define(name, Kind::kInt, std::to_string(value), usage).integer = p;
}

std::string* FlagSet::String(std::string_view name, std::string_view value,
                             std::string_view usage) {
  own_strings_.push_back(std::make_unique<std::string>());
  StringVar(own_strings_.back().get(), name, value, usage);
  return own_strings_.back().get();
}

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  own_bools_.push_back(std::make_unique<bool>());
  BoolVar(own_bools_.back().get(), name, value, usage);
  return own_bools_.back().get();
}

int* FlagSet::Int(std::string_view name, int value, std::string_view usage) {
  own_ints_.push_back(std::make_unique<int>());
  IntVar(own_ints_.back().get(), name, value, usage);
  return own_ints_.back().get();
}

std::vector<const Flag*> FlagSet::Flags() const {
  std::vector<const Flag*> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(&e->flag);
  return out;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second->flag;
}

bool FlagSet::Set(std::string_view name) const { return actual_.contains(name); }

void FlagSet::Write(std::string_view text) const {
  if (out_) out_(text);
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& e : entries_) {
    const Flag& f = e->flag;
    std::string line = "  --" + f.name;
    const std::string type = TypeName(f.kind);
    if (!type.empty()) line += " " + type;
    // A one-letter switch is short enough to keep its help on the same line.
    line += (f.name.size() == 1 && type.empty()) ? "\t" : "\n    \t";
    for (char c : f.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!IsZero(f)) {
      line += f.kind == Kind::kString ? base::Sprintf(" (default %q)", f.def_value)
                                      : base::Sprintf(" (default %s)", f.def_value);
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::CallUsage() {
  if (Usage) {
    Usage();
    return;
  }
  Write(name_.empty() ? std::string("Usage:\n") : base::Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

base::Error FlagSet::Fail(std::string message) {
  base::Error err = base::NewError(message);
  Write(message + "\n");
  CallUsage();
  return err;
}

base::Error FlagSet::ParseOne(const std::vector<std::string>& args, size_t* at, bool* more) {
  *more = false;
  size_t& i = *at;
  if (i >= args.size()) return {};
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') return {};
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++i;
      return {};
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: " + s);
  }
  ++i;

  bool has_value = false;
  std::string value;
  if (const size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      CallUsage();
      return ErrHelp;
    }
    return Fail("flag provided but not defined: -" + name);
  }
  Entry& e = *it->second;
  switch (e.flag.kind) {
    case Kind::kBool: {
      // A switch never takes the next argument: "-x false" is the switch and a positional.
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        return Fail(base::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      *e.boolean = b;
      break;
    }
    case Kind::kString:
    case Kind::kInt: {
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return Fail("flag needs an argument: -" + name);
      if (e.flag.kind == Kind::kString) {
        *e.str = value;
      } else if (base::Error why = ParseInt(value, e.integer)) {
        return Fail(base::Sprintf("invalid value %q for flag -%s: %s", value, name, why.Message()));
      }
      break;
    }
  }
  actual_[name] = true;
  *more = true;
  return {};
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  size_t at = 0;
  base::Error err;
  for (bool more = true; more;) {
    err = ParseOne(args, &at, &more);
    if (err) break;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  if (!err) return {};
  if (handling_ == ErrorHandling::kExitOnError) std::exit(base::Is(err, ErrHelp) ? 0 : 2);
  return err;
}

}  // namespace vantrel::flag
