// Go's fmt verbs (Sprintf, Errorf) and strconv quoting, so message texts written with Go verbs
// print exactly as Go prints them.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vantrel::base {

// strconv.ErrSyntax: what Unquote returns for text that is not a Go quoted string.
VANTREL_SENTINEL(kErrSyntax, "invalid syntax");

// strconv.Quote: a double-quoted Go string literal; non-printable runes become \a \n \xNN \uNNNN
// \UNNNNNNNN, each byte of invalid UTF-8 becomes \xNN, printable non-ASCII stays as UTF-8.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: as Quote, but every non-ASCII rune is escaped too.
std::string QuoteToASCII(std::string_view s);
// strconv.QuoteRune / QuoteRuneToASCII: a single-quoted rune literal ('a', '\n', '\u00e9').
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);
// strconv.Unquote for "double", 'single' and `back` quoted text; kErrSyntax when malformed.
Result<std::string> Unquote(std::string_view s);
// strconv.CanBackquote: the text can be a raw string literal with no control characters but tab.
bool CanBackquote(std::string_view s);

// strconv.FormatFloat: fmt is one of 'e' 'E' 'f' 'g' 'G' 'b' 'x' 'X'; prec -1 means the fewest
// digits that read back as the same value; bit_size 32 rounds as a float, 64 as a double.
std::string FormatFloat(double v, char fmt, int prec, int bit_size);

namespace format_internal {

// The type-erased form of one Sprintf argument. It points into the caller's objects, which
// outlive the call.
enum class Kind : uint8_t {
  kNil,        // nullptr, a nil Error, a null C string
  kBool,       // b
  kInt,        // i, int_name
  kUint,       // u, int_name
  kFloat32,    // f
  kFloat64,    // f
  kString,     // s
  kBytes,      // s ([]uint8)
  kByteArray,  // s ([N]uint8)
  kPointer,    // p
  kError,      // err
  kDuration,   // i (nanoseconds)
  kTime,       // i (nanoseconds since the Unix epoch)
  kCustom,     // c (CustomOps)
  kSlice,      // c (SliceOps)
};

// Indexes into the table of Go integer type names.
enum class IntName : uint8_t {
  kInt,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
};

struct Arg;

struct CustomOps {
  std::string (*type_name)();
  std::string (*string)(const void* obj);                // String(), or null
  std::string (*go_format)(const void* obj, bool plus);  // GoFormat(v, plus), or null
  uint64_t (*bits)(const void* obj);                     // an enum's value, or null
  bool is_signed;
  bool is_pointer;  // obj came from a pointer: null prints "<nil>", %p prints the address
};

struct SliceOps {
  std::string (*type_name)();
  size_t (*size)(const void* obj);
  Arg (*at)(const void* obj, size_t i);
  const void* (*data)(const void* obj);
};

struct Arg {
  Kind kind = Kind::kNil;
  IntName int_name = IntName::kInt;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
    struct {
      const char* data;
      size_t size;
    } s;
    struct {
      const void* ptr;
      std::string (*type_name)();
    } p;
    struct {
      const void* obj;
      const void* ops;
    } c;
    const Error* err;
  };
  Arg() : i(0) {}
};

// The formatter proper, shared by every instantiation of Sprintf and Errorf.
void Format(std::string* out, std::string_view format, const Arg* args, size_t n);
Error FormatError(std::string_view format, const Arg* args, size_t n);

std::string DemangledName(const std::type_info& type);

template <typename T>
inline constexpr bool kAlwaysFalse = false;

template <typename T>
concept HasString = requires(const T& v) {
  requires std::constructible_from<std::string, decltype(v.String())>;
};

template <typename T>
concept HasGoFormat = requires(const T& v) {
  { GoFormat(v, true) } -> std::convertible_to<std::string>;
};

template <typename T>
concept HasGoTypeName = requires {
  { T::kGoTypeName } -> std::convertible_to<std::string_view>;
};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct IsSysTime : std::false_type {};
template <typename D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <>
struct IsSysTime<Time> : std::true_type {};

template <typename T>
inline constexpr bool kIsByte = std::is_same_v<T, uint8_t> || std::is_same_v<T, char> ||
                                std::is_same_v<T, std::byte> || std::is_same_v<T, char8_t>;

// Byte sequences print as Go prints []byte ("%x" as hex, "%s" as text).
template <typename T>
struct ByteSeq : std::false_type {};
template <typename E, typename Alloc>
struct ByteSeq<std::vector<E, Alloc>> : std::bool_constant<kIsByte<E>> {};
template <typename E, size_t N>
struct ByteSeq<std::span<E, N>> : std::bool_constant<kIsByte<std::remove_const_t<E>>> {};

template <typename T>
struct ByteArray : std::false_type {};
template <typename E, size_t N>
struct ByteArray<std::array<E, N>> : std::bool_constant<kIsByte<E>> {};

// Other sequences print element by element ("[a b c]").
template <typename T>
struct Seq : std::false_type {};
template <typename E, typename Alloc>
struct Seq<std::vector<E, Alloc>> : std::true_type {
  static std::string Prefix() { return "[]"; }
};
template <typename E, size_t N>
struct Seq<std::span<E, N>> : std::true_type {
  static std::string Prefix() { return "[]"; }
};
template <typename E, size_t N>
struct Seq<std::array<E, N>> : std::true_type {
  static std::string Prefix() {
    std::string prefix = "[";
    prefix += std::to_string(N);
    prefix += ']';
    return prefix;
  }
};

template <typename T>
std::string GoTypeName();

template <typename T>
Arg MakeArg(const T& v);

template <typename T>
constexpr IntName IntNameOf() {
  if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char8_t> ||
                std::is_same_v<T, unsigned char> || std::is_same_v<T, std::byte>) {
    return IntName::kUint8;
  } else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>) {
    return IntName::kInt32;  // Go's rune
  } else if constexpr (std::is_same_v<T, char16_t>) {
    return IntName::kUint16;
  } else if constexpr (std::is_same_v<T, int>) {
    return IntName::kInt;
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return IntName::kUint;
  } else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return IntName::kInt8;
    if constexpr (sizeof(T) == 2) return IntName::kInt16;
    if constexpr (sizeof(T) == 4) return IntName::kInt32;
    return IntName::kInt64;
  } else {
    if constexpr (sizeof(T) == 2) return IntName::kUint16;
    if constexpr (sizeof(T) == 4) return IntName::kUint32;
    return IntName::kUint64;
  }
}

std::string_view IntTypeName(IntName n);

template <typename T>
std::string GoTypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<U> || std::is_same_v<U, std::byte>) {
    return std::string(IntTypeName(IntNameOf<U>()));
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return "string";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "error";
  } else if constexpr (IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (IsSysTime<U>::value) {
    return "time.Time";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_pointer_v<U> && std::is_void_v<std::remove_pointer_t<U>>) {
    return "unsafe.Pointer";
  } else if constexpr (std::is_pointer_v<U>) {
    std::string name = "*";  // appended, not `"*" + ...`, which trips GCC 12's -Wrestrict
    name += GoTypeName<std::remove_pointer_t<U>>();
    return name;
  } else if constexpr (HasGoTypeName<U>) {
    return std::string(U::kGoTypeName);
  } else if constexpr (Seq<U>::value) {
    std::string name = Seq<U>::Prefix();
    name += GoTypeName<typename U::value_type>();
    return name;
  } else {
    return DemangledName(typeid(U));
  }
}

template <typename T>
std::string TypeNameFn() {
  return GoTypeName<T>();
}

template <typename T>
std::string StringFn(const void* obj) {
  return std::string(static_cast<const T*>(obj)->String());
}

template <typename T>
std::string GoFormatFn(const void* obj, bool plus) {
  return GoFormat(*static_cast<const T*>(obj), plus);
}

template <typename T>
uint64_t EnumBitsFn(const void* obj) {
  return static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(*static_cast<const T*>(obj)));
}

template <typename T, bool kPointer>
inline constexpr CustomOps kCustomOps = [] {
  CustomOps ops{};
  ops.type_name = kPointer ? &TypeNameFn<T*> : &TypeNameFn<T>;
  if constexpr (HasString<T>) ops.string = &StringFn<T>;
  if constexpr (HasGoFormat<T>) ops.go_format = &GoFormatFn<T>;
  if constexpr (std::is_enum_v<T>) {
    ops.bits = &EnumBitsFn<T>;
    ops.is_signed = std::is_signed_v<std::underlying_type_t<T>>;
  }
  ops.is_pointer = kPointer;
  return ops;
}();

template <typename C>
size_t SliceSizeFn(const void* obj) {
  return static_cast<const C*>(obj)->size();
}

template <typename C>
Arg SliceAtFn(const void* obj, size_t i) {
  const C& c = *static_cast<const C*>(obj);
  using E = std::remove_cv_t<typename C::value_type>;
  if constexpr (std::is_same_v<E, bool>) {
    return MakeArg(static_cast<bool>(c[i]));
  } else {
    return MakeArg(c[i]);
  }
}

template <typename C>
const void* SliceDataFn(const void* obj) {
  if constexpr (requires(const C& c) { c.data(); }) {
    return static_cast<const C*>(obj)->data();
  } else {
    return obj;  // std::vector<bool> has no element storage of its own
  }
}

template <typename C>
inline constexpr SliceOps kSliceOps = {&TypeNameFn<C>, &SliceSizeFn<C>, &SliceAtFn<C>,
                                       &SliceDataFn<C>};

template <typename T>
Arg MakeCustom(const T* obj, bool pointer) {
  Arg a;
  a.kind = Kind::kCustom;
  a.c.obj = obj;
  a.c.ops = pointer ? &kCustomOps<T, true> : &kCustomOps<T, false>;
  return a;
}

template <typename T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_integral_v<U> || std::is_same_v<U, std::byte>) {
    constexpr IntName name = IntNameOf<U>();
    a.int_name = name;
    if constexpr (std::is_same_v<U, std::byte>) {
      a.kind = Kind::kUint;
      a.u = static_cast<uint8_t>(v);
    } else if constexpr (name >= IntName::kUint) {
      a.kind = Kind::kUint;
      a.u = static_cast<uint64_t>(v);
    } else {
      a.kind = Kind::kInt;
      a.i = static_cast<int64_t>(v);
    }
  } else if constexpr (std::is_enum_v<U>) {
    return MakeCustom<U>(&v, false);
  } else if constexpr (std::is_same_v<U, float>) {
    a.kind = Kind::kFloat32;
    a.f = v;
  } else if constexpr (std::is_same_v<U, double>) {
    a.kind = Kind::kFloat64;
    a.f = v;
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    a.kind = Kind::kString;
    a.s.data = v.data();
    a.s.size = v.size();
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) return a;
    a.kind = Kind::kString;
    a.s.data = v;
    a.s.size = std::strlen(v);
  } else if constexpr (std::is_array_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    a.kind = Kind::kString;
    a.s.data = v;
    a.s.size = strnlen(v, std::extent_v<U>);
  } else if constexpr (std::is_same_v<U, Error>) {
    if (!v) return a;
    a.kind = Kind::kError;
    a.err = &v;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return a;
  } else if constexpr (IsDuration<U>::value) {
    a.kind = Kind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (IsSysTime<U>::value) {
    a.kind = Kind::kTime;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count();
  } else if constexpr (ByteSeq<U>::value || ByteArray<U>::value) {
    a.kind = ByteSeq<U>::value ? Kind::kBytes : Kind::kByteArray;
    a.s.data = reinterpret_cast<const char*>(v.data());
    a.s.size = v.size();
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (HasString<P> || HasGoFormat<P>) {
      return MakeCustom<P>(v, true);
    } else {
      a.kind = Kind::kPointer;
      a.p.ptr = static_cast<const void*>(v);
      a.p.type_name = &TypeNameFn<U>;
    }
  } else if constexpr (HasString<U> || HasGoFormat<U>) {
    return MakeCustom<U>(&v, false);
  } else if constexpr (Seq<U>::value) {
    a.kind = Kind::kSlice;
    a.c.obj = &v;
    a.c.ops = &kSliceOps<U>;
  } else {
    static_assert(kAlwaysFalse<U>,
                  "Sprintf/Errorf cannot format this argument type: give it a member "
                  "`std::string String() const` or a free function "
                  "`std::string GoFormat(const T&, bool plus)` found by ADL");
  }
  return a;
}

}  // namespace format_internal

// Go's fmt.Sprintf. Verbs, flags, widths, precisions and the "%!d(string=x)" error forms are
// Go's. Integers, bool, float, double, strings, Error, durations (%v as "1.5s", %d as
// nanoseconds), Time, byte sequences, vectors, pointers and nullptr are built in; a type with a
// `std::string String() const` member is a Stringer, and an ADL `GoFormat(const T&, bool plus)`
// serves %v and %+v. %w prints an error's text, as Errorf does.
template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    format_internal::Format(&out, format, nullptr, 0);
  } else {
    const format_internal::Arg arr[] = {format_internal::MakeArg(args)...};
    format_internal::Format(&out, format, arr, sizeof...(A));
  }
  return out;
}

// Sprintf appending to *out (for loggers that build a line in place).
template <typename... A>
void AppendSprintf(std::string* out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    format_internal::Format(out, format, nullptr, 0);
  } else {
    const format_internal::Arg arr[] = {format_internal::MakeArg(args)...};
    format_internal::Format(out, format, arr, sizeof...(A));
  }
}

// Go's fmt.Errorf: the text is Sprintf's, and each non-nil Error under a %w verb becomes a
// wrapped cause, in order. Without %w the error wraps nothing.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return format_internal::FormatError(format, nullptr, 0);
  } else {
    const format_internal::Arg arr[] = {format_internal::MakeArg(args)...};
    return format_internal::FormatError(format, arr, sizeof...(A));
  }
}

}  // namespace vantrel::base
