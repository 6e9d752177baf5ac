#include "base/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/json_scan.h"

namespace vantrel::base::json {
namespace {

using namespace std::string_literals;

std::string Unwrapped(const Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("<error>");
}

std::string ErrorText(const Error& err) { return err ? err.Message() : "<nil>"; }

TEST(JsonQuote, GoEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f\x7f"s, "\"\\u0001\\u001f\x7f\""},
      {"nul\0x"s, R"("nul\u0000x")"},
      {"\u2028 \u2029", R"("\u2028 \u2029")"},
      {"é日本🎉", "\"é日本🎉\""},
      {"\ufffd", "\"\ufffd\""},
      // Each invalid byte on its own: a stray byte, a truncated sequence, an encoded
      // surrogate, an overlong form and a code point past U+10FFFF.
      {"a\xff", R"("a\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(JsonFloat, GoForms) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100, "100"},
      {123456789, "123456789"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(Unwrapped(FormatFloat(c.in)), c.want) << c.want;

  EXPECT_EQ(ErrorText(FormatFloat(std::nan("")).error()), "json: unsupported value: NaN");
  EXPECT_EQ(ErrorText(FormatFloat(INFINITY).error()), "json: unsupported value: +Inf");
  EXPECT_EQ(ErrorText(FormatFloat(-INFINITY).error()), "json: unsupported value: -Inf");
}

TEST(JsonWriter, RecordInCallerOrder) {
  Writer w;
  w.BeginObject()
      .String("name", "a<b")
      .Int("max", std::numeric_limits<int64_t>::max())
      .Int("min", std::numeric_limits<int64_t>::min())
      .Uint("u", std::numeric_limits<uint64_t>::max())
      .Float("f", 0.1)
      .Bool("ok", true);
  w.Key("none").Null();
  w.Key("empty_list").BeginArray().EndArray();
  w.Key("empty_obj").BeginObject().EndObject();
  w.Key("nested").BeginArray().BeginObject().EndObject().BeginArray().EndArray().Int(1).EndArray();
  w.Raw("raw", "{ \"x\" : [1, 2] }");
  w.EndObject();
  EXPECT_EQ(Unwrapped(w.Finish()),
            R"({"name":"a\u003cb","max":9223372036854775807,"min":-9223372036854775808,)"
            R"("u":18446744073709551615,"f":0.1,"ok":true,"none":null,"empty_list":[],)"
            R"("empty_obj":{},"nested":[{},[],1],"raw":{"x":[1,2]}})");
}

TEST(JsonWriter, OmitEmptyKeepsCommasRight) {
  Writer w;
  w.BeginObject()
      .OmitEmptyString("a", "")
      .OmitEmptyInt("b", 0)
      .OmitEmptyString("c", "x")
      .OmitEmptyUint("d", 0)
      .OmitEmptyFloat("e", 0.0)
      .OmitEmptyBool("f", false)
      .OmitEmptyRaw("g", "")
      .OmitEmptyRaw("h", "null")
      .OmitEmptyInt("i", -1)
      .OmitEmptyBool("j", true)
      .OmitEmptyRaw("k", "[]")
      .EndObject();
  EXPECT_EQ(Unwrapped(w.Finish()), R"({"c":"x","i":-1,"j":true,"k":[]})");

  Writer all_omitted;
  all_omitted.BeginObject().OmitEmptyString("a", "").EndObject();
  EXPECT_EQ(Unwrapped(all_omitted.Finish()), "{}");
}

TEST(JsonWriter, TopLevelScalarsAndReuse) {
  Writer w;
  EXPECT_EQ(Unwrapped(w.String("x").Finish()), R"("x")");
  // Finish leaves the writer empty and ready for the next document.
  EXPECT_EQ(Unwrapped(w.Float(-0.0).Finish()), "-0");
  EXPECT_EQ(Unwrapped(w.Raw("").Finish()), "null");
}

TEST(JsonWriter, PrewrittenValuesTakeTheirPlaceAsTheyStand) {
  Writer first;
  first.BeginObject().String("a", "<x>").Key("b").BeginArray().Int(1).EndArray().EndObject();
  const std::string value = Unwrapped(first.Finish());
  Writer w;
  w.BeginObject().Key("list").BeginArray().Prewritten(value).Prewritten(value).Int(2).EndArray();
  w.Key("one").Prewritten(value).EndObject();
  EXPECT_EQ(Unwrapped(w.Finish()),
            R"({"list":[{"a":"\u003cx\u003e","b":[1]},{"a":"\u003cx\u003e","b":[1]},2],)"
            R"("one":{"a":"\u003cx\u003e","b":[1]}})");
  Writer indented("", "  ");
  indented.BeginArray().Prewritten(value).EndArray();
  EXPECT_EQ(Unwrapped(indented.Finish()),
            "[\n  {\n    \"a\": \"\\u003cx\\u003e\",\n    \"b\": [\n      1\n    ]\n  }\n]");
  EXPECT_EQ(Unwrapped(Writer().Prewritten(value).Finish()), value);
}

TEST(JsonWriter, RawIsCompactedAndEscapedLikeGo) {
  Writer w;
  w.BeginArray().Raw("\"<\u2028>\"").Raw(" [ 1 ,\n 2 ] ").Raw("\"\xff\"").EndArray();
  // Raw strings keep invalid bytes: Go compacts raw values but does not re-encode them.
  EXPECT_EQ(Unwrapped(w.Finish()), "[\"\\u003c\\u2028\\u003e\",[1,2],\"\xff\"]");

  const std::string go_written = R"({"a":"\u003c","b":[1.5,{"c":null}],"d":"\u2028"})";
  Writer same;
  same.Raw(go_written);
  EXPECT_EQ(Unwrapped(same.Finish()), go_written);
}

TEST(JsonWriter, Errors) {
  struct Case {
    const char* name;
    void (*build)(Writer&);
    std::string want;
  };
  const Case cases[] = {
      {"nan", [](Writer& w) { w.BeginArray().Float(NAN).EndArray(); },
       "json: unsupported value: NaN"},
      {"inf", [](Writer& w) { w.BeginObject().Float("x", -INFINITY).EndObject(); },
       "json: unsupported value: -Inf"},
      {"raw", [](Writer& w) { w.BeginObject().Raw("x", "{\"a\":").EndObject(); },
       "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input"},
      {"raw garbage", [](Writer& w) { w.Raw("1 2"); },
       "json: error calling MarshalJSON for type json.RawMessage: invalid character '2' after "
       "top-level value"},
      {"value without key", [](Writer& w) { w.BeginObject().Int(1).EndObject(); },
       "json: writer: object member without a key"},
      {"key in array", [](Writer& w) { w.BeginArray().Key("a").EndArray(); },
       "json: writer: Key outside an object or after another key"},
      {"mismatched end", [](Writer& w) { w.BeginObject().EndArray(); },
       "json: writer: EndArray without a matching BeginArray"},
      {"dangling key", [](Writer& w) { w.BeginObject().Key("a").EndObject(); },
       "json: writer: EndObject without a matching BeginObject or with a key but no value"},
      {"unclosed", [](Writer& w) { w.BeginObject(); },
       "json: writer: document has an unclosed object or array"},
      {"two values", [](Writer& w) { w.Int(1).Int(2); },
       "json: writer: more than one top-level value"},
      {"nothing", [](Writer&) {}, "json: writer: no value written"},
  };
  for (const Case& c : cases) {
    Writer w;
    c.build(w);
    Result<std::string> r = w.Finish();
    ASSERT_FALSE(r.has_value()) << c.name << ": " << *r;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // The first error sticks; later calls do not add to the output.
  Writer w;
  w.BeginArray().Float(NAN).Int(1).Key("x").EndArray();
  EXPECT_EQ(ErrorText(w.error()), "json: unsupported value: NaN");
  EXPECT_EQ(ErrorText(w.Finish().error()), "json: unsupported value: NaN");
}

TEST(JsonWriter, IndentLikeMarshalIndent) {
  auto build = [](Writer& w) {
    w.BeginObject();
    w.Key("a").BeginArray().Int(1).Int(2).EndArray();
    w.Key("b").BeginObject().EndObject();
    w.Key("c").BeginArray().EndArray();
    w.Key("d").BeginObject().String("e", "x: {y}, [z]").EndObject();
    w.Raw("r", "{\"k\":[true]}");
    w.EndObject();
  };
  Writer plain("", "  ");
  build(plain);
  EXPECT_EQ(Unwrapped(plain.Finish()),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": \"x: {y}, [z]\"\n"
            "  },\n"
            "  \"r\": {\n"
            "    \"k\": [\n"
            "      true\n"
            "    ]\n"
            "  }\n"
            "}");

  Writer prefixed(">", "\t");
  prefixed.BeginArray().BeginArray().EndArray().String("s").EndArray();
  EXPECT_EQ(Unwrapped(prefixed.Finish()), "[\n>\t[],\n>\t\"s\"\n>]");

  Writer scalar("  ", "  ");
  EXPECT_EQ(Unwrapped(scalar.Int(7).Finish()), "7");
  Writer empty("", "  ");
  EXPECT_EQ(Unwrapped(empty.BeginObject().EndObject().Finish()), "{}");
}

TEST(JsonMarshal, MapKeysSortedOrderedKeysKept) {
  Json j = {{"b", 1}, {"a", {1, 2.5, nullptr, "<"}}, {"B", "x"}, {"\xc3\xa9", false}};
  EXPECT_EQ(Unwrapped(Marshal(j)), R"({"B":"x","a":[1,2.5,null,"\u003c"],"b":1,"é":false})");

  OrderedJson o;
  o["z"] = 1e21;
  o["a"] = OrderedJson::object();
  o["m"] = OrderedJson::array();
  o["u"] = std::numeric_limits<uint64_t>::max();
  o["i"] = -3;
  EXPECT_EQ(Unwrapped(Marshal(o)), R"({"z":1e+21,"a":{},"m":[],"u":18446744073709551615,"i":-3})");

  EXPECT_EQ(Unwrapped(MarshalIndent(Json{{"a", 1}, {"b", Json::array()}}, "", "\t")),
            "{\n\t\"a\": 1,\n\t\"b\": []\n}");

  Json bin = Json::binary({0xfb, 0xff, 0x01});
  EXPECT_EQ(Unwrapped(Marshal(bin)), R"("+/8B")");

  Json bad = {{"x", {1.0, NAN}}};
  EXPECT_EQ(ErrorText(Marshal(bad).error()), "json: unsupported value: NaN");
  EXPECT_EQ(ErrorText(MarshalIndent(bad, "", " ").error()), "json: unsupported value: NaN");

  Writer w;
  w.BeginObject().Key("v").Value(j).Key("o").Value(o).EndObject();
  EXPECT_EQ(Unwrapped(w.Finish()),
            R"({"v":{"B":"x","a":[1,2.5,null,"\u003c"],"b":1,"é":false},)"
            R"("o":{"z":1e+21,"a":{},"m":[],"u":18446744073709551615,"i":-3}})");
}

TEST(JsonParse, ValuesAndNumberKinds) {
  Result<Json> r = Parse(
      " {\"a\":[1,-2,3.5,\"x\\u00e9\\ud83d\\ude00\\/\",true,false,null],\"b\":{},"
      "\"big\":18446744073709551615,\"min\":-9223372036854775808,\"huge\":18446744073709551616,"
      "\"tiny\":1e-400,\"z\":-0} ");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Json& j = *r;
  EXPECT_TRUE(j["a"][0].is_number_unsigned());
  EXPECT_EQ(j["a"][1].get<int64_t>(), -2);
  EXPECT_TRUE(j["a"][2].is_number_float());
  EXPECT_EQ(j["a"][2].get<double>(), 3.5);
  EXPECT_EQ(j["a"][3].get<std::string>(), "xé😀/");
  EXPECT_EQ(j["a"][4], true);
  EXPECT_EQ(j["a"][5], false);
  EXPECT_TRUE(j["a"][6].is_null());
  EXPECT_TRUE(j["b"].is_object());
  EXPECT_EQ(j["big"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(j["min"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(j["huge"].is_number_float());
  EXPECT_EQ(j["tiny"].get<double>(), 0.0);
  EXPECT_EQ(j["z"].get<int64_t>(), 0);

  EXPECT_EQ(ErrorText(Parse("[1e400]").error()),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
}

TEST(JsonParse, GoRecordRoundTripsByteForByte) {
  const std::string record =
      R"({"name":"a\u003cb\u0026c","v":0.1,"e":1e-7,"big":1e+21,"n":-5,"arr":[],"obj":{},)"
      R"("s":"\u2028\n\u0001","nested":[{"k":[1,[2,{}]]}],"t":true,"u":null})";
  Result<OrderedJson> o = ParseOrdered(record);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(Unwrapped(Marshal(*o)), record);
}

TEST(JsonParse, InvalidUTF8AndLoneSurrogatesBecomeReplacement) {
  Result<Json> r = Parse(
      "{\"k\xff\":[\"a\xff"
      "b\xed\xa0\x80\", \"\\ud800x\", "
      "\"\\ud800\\u0041\", \"\\udc00\\ud800\", \"\xef\xbf\xbd\"]}");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Json& list = (*r)["k\uFFFD"];
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], "a\uFFFDb\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(list[1], "\uFFFDx");
  EXPECT_EQ(list[2], "\uFFFDA");
  EXPECT_EQ(list[3], "\uFFFD\uFFFD");
  EXPECT_EQ(list[4], "\uFFFD");
}

TEST(JsonParse, RepeatedNameLastWins) {
  Result<Json> j = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["a"], 3);
  Result<OrderedJson> o = ParseOrdered(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(Unwrapped(Marshal(*o)), R"({"a":3,"b":2})");
}

// Building an ordered object looked every name up in the members so far, which made a document
// of many members quadratic (100,000 names took seconds). Timed against Parse of the same
// document in the same process, so a slow machine slows both.
TEST(JsonParse, OrderedIsLinearInMembers) {
  std::string text = "{";
  for (int i = 0; i < 60000; ++i) text += Sprintf("%s\"key%d\":%d", i ? "," : "", i, i);
  text += ",\"key7\":\"last\"}";
  auto time = [](auto&& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Result<OrderedJson> ordered;
  double plain = time([&] { ASSERT_TRUE(Parse(text).has_value()); });
  double ordered_s = time([&] { ordered = ParseOrdered(text); });
  ASSERT_TRUE(ordered.has_value());
  ASSERT_EQ(ordered->size(), 60000u);
  EXPECT_EQ(ordered->begin().key(), "key0");
  EXPECT_EQ((*ordered)["key7"], "last");  // a repeat keeps its place and takes the last value
  EXPECT_EQ(std::next(ordered->begin(), 7).key(), "key7");
  EXPECT_LT(ordered_s, 10 * plain + 0.05) << "ordered " << ordered_s << " s, plain " << plain << " s";
}

TEST(JsonParse, StrictWithGoErrors) {
  struct Case {
    std::string in;
    std::string want;
    int64_t offset;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"  \n", "unexpected end of JSON input", 3},
      {R"({"a":1)", "unexpected end of JSON input", 6},
      {"[1,2", "unexpected end of JSON input", 4},
      {R"("abc)", "unexpected end of JSON input", 4},
      {R"({"a")", "unexpected end of JSON input", 4},
      {"x", "invalid character 'x' looking for beginning of value", 1},
      {"{} x", "invalid character 'x' after top-level value", 4},
      {"1 2", "invalid character '2' after top-level value", 3},
      {"{}}", "invalid character '}' after top-level value", 3},
      {"\"a\"\0"s, "invalid character '\\x00' after top-level value", 4},
      {"01", "invalid character '1' after top-level value", 2},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 3},
      {"\"\t\"", "invalid character '\\t' in string literal", 2},
      {"\"\x01\"", "invalid character '\\x01' in string literal", 2},
      {"// note\n1", "invalid character '/' looking for beginning of value", 1},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 8},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string", 2},
      {R"({"a" 1})", "invalid character '1' after object key", 6},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 8},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"-a", "invalid character 'a' in numeric literal", 2},
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 3},
      {"1e", "invalid character ' ' in exponent of numeric literal", 2},
      {"[1e+x]", "invalid character 'x' in exponent of numeric literal", 5},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')", 3},
      {"fals", "invalid character ' ' in literal false (expecting 'e')", 4},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')", 5},
      {R"("\x")", "invalid character 'x' in string escape code", 3},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"NaN", "invalid character 'N' looking for beginning of value", 1},
      {"+1", "invalid character '+' looking for beginning of value", 1},
      {".5", "invalid character '.' looking for beginning of value", 1},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value", 1},
      {"\x80", "invalid character '\\u0080' looking for beginning of value", 1},
  };
  for (const Case& c : cases) {
    Result<Json> r = Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
    const SyntaxError* syntax = As<SyntaxError>(r.error());
    ASSERT_NE(syntax, nullptr) << c.in;
    EXPECT_EQ(syntax->offset(), c.offset) << c.in;
    EXPECT_FALSE(Valid(c.in)) << c.in;
    EXPECT_FALSE(ParseOrdered(c.in).has_value()) << c.in;
    EXPECT_FALSE(RawMembers(c.in).has_value()) << c.in;
  }
}

// A streaming decoder reads one value and leaves what follows it alone.
// However a stream is cut, the scanner ends each value where FirstValue ends it on the whole
// text, and fails with the same error.
TEST(JsonValueScanner, FramesLikeFirstValueWhateverTheCuts) {
  const std::string texts[] = {
      R"({"a":1} trailing)", " {\"a\":[1,2,\"x\\\"}\"]}{\"b\":2}", "[1]]", "123abc",
      "-1.5e3",  "true,", R"("x"y)",   "null\n", "", " \r\n\t", R"({"a":1)", R"("abc)", "tru",
      "1.",      R"({"a" 1})", "x{}", "{\"k\":\"\\u00e9\\u003c\"}\n{}"};
  for (const std::string& text : texts) {
    Result<std::string_view> want = FirstValue(text);
    for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, text.size() + 1}) {
      ValueScanner scan;
      std::optional<size_t> end;
      Error err;
      for (size_t at = 0; at < text.size() && !end && !err; at += cut) {
        auto got = scan.Feed(std::string_view(text).substr(at, cut));
        if (!got) {
          err = got.error();
        } else if (got->has_value()) {
          end = at + **got;
        }
      }
      if (!end && !err) {
        err = scan.End();
        if (!err) end = text.size();
      }
      if (want) {
        ASSERT_TRUE(end.has_value()) << text << " cut " << cut << ": " << err.Message();
        EXPECT_EQ(*end, want->size()) << text << " cut " << cut;
        EXPECT_EQ(scan.scanned(), static_cast<int64_t>(want->size())) << text;
      } else {
        EXPECT_EQ(err.Message(), want.error().Message()) << text << " cut " << cut;
        if (const auto* se = As<SyntaxError>(want.error())) {
          ASSERT_NE(As<SyntaxError>(err), nullptr) << text;
          EXPECT_EQ(As<SyntaxError>(err)->offset(), se->offset()) << text;
        }
      }
    }
  }
  // A second value after Reset is scanned on its own, with offsets from its own start.
  ValueScanner scan;
  ASSERT_EQ(**scan.Feed(R"({"a":1})"), 7u);
  scan.Reset();
  auto bad = scan.Feed("\n{x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(As<SyntaxError>(bad.error())->offset(), 3);
}

TEST(JsonFirstValue, OneValueAndNothingAfterIt) {
  struct Case {
    std::string in;
    std::string want;  // the value's span, or the error's text
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1} trailing text)", R"({"a":1})", true},
      {R"( {"a":[1,2]}{"b":2})", R"( {"a":[1,2]})", true},
      {"[1]]", "[1]", true},
      {"123abc", "123", true},
      {"-1.5e3", "-1.5e3", true},  // a number ended by the end of the text
      {"true,", "true", true},
      {R"("x"y)", R"("x")", true},
      {"null\n", "null", true},
      {"", "EOF", false},
      {" \r\n\t", "EOF", false},
      {R"({"a":1)", "unexpected EOF", false},
      {R"("abc)", "unexpected EOF", false},
      {"tru", "unexpected EOF", false},
      {"1.", "unexpected EOF", false},
      {R"({"a" 1})", "invalid character '1' after object key", false},
      {"x{}", "invalid character 'x' looking for beginning of value", false},
  };
  for (const Case& c : cases) {
    Result<std::string_view> got = FirstValue(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(got ? std::string(*got) : got.error().Message(), c.want) << c.in;
  }
  EXPECT_TRUE(Is(FirstValue("").error(), kEOF));
  EXPECT_TRUE(Is(FirstValue("[").error(), kErrUnexpectedEOF));
  EXPECT_NE(As<SyntaxError>(FirstValue("[}").error()), nullptr);
}

TEST(JsonParse, NestingLimit) {
  const std::string deepest = std::string(10000, '[') + std::string(10000, ']');
  Result<Json> ok = Parse(deepest);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(Unwrapped(Marshal(*ok)), deepest);

  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(ErrorText(Check(too_deep)), "invalid character '[' exceeded max depth");
}

TEST(JsonText, ValidCompactIndent) {
  EXPECT_TRUE(Valid(" {\"a\" : [1, 2.5e-3, \"\\\"\", {}]}\n"));
  EXPECT_TRUE(Valid("null"));
  EXPECT_FALSE(Valid("{\"a\":1}{"));

  EXPECT_EQ(Unwrapped(Compact(" { \"a\" : [ 1 , \"< >\" ] } ")), R"({"a":[1,"< >"]})");
  EXPECT_EQ(ErrorText(Compact("[1,").error()), "unexpected end of JSON input");
  EXPECT_EQ(Unwrapped(Indent("{\"a\":[],\"b\":[{}]}", "", "  ")),
            "{\n  \"a\": [],\n  \"b\": [\n    {}\n  ]\n}");
  // Leading white space goes; what trails the value stays, as Go's Indent keeps it.
  EXPECT_EQ(Unwrapped(Indent(" \r\n{ \"a\" : [ 1 ] }\n", ">", "\t")),
            "{\n>\t\"a\": [\n>\t\t1\n>\t]\n>}\n");
  EXPECT_EQ(Unwrapped(Indent("\"a b\" \t\r\n", "", " ")), "\"a b\" \t\r\n");
  EXPECT_EQ(Unwrapped(Indent("12 ", "", " ")), "12 ");
  EXPECT_EQ(Unwrapped(Compact("12 \n")), "12");
  EXPECT_EQ(ErrorText(Indent("{]", "", " ").error()),
            "invalid character ']' looking for beginning of object key string");
}

TEST(JsonMember, ExactAndCaseFolded) {
  Result<OrderedJson> doc =
      ParseOrdered(R"({"id":1,"ÉTAT":"up","\u212a":"kelvin","\u017ftate":"long s","Name":"first",)"
                   R"("name":"second"})");
  ASSERT_TRUE(doc.has_value());
  struct Case {
    std::string key;
    OrderedJson want;  // null for no match
  };
  const Case cases[] = {
      {"id", 1},
      {"ID", 1},
      {"Id", 1},
      {"état", "up"},
      {"k", "kelvin"},
      {"STATE", "long s"},
      // Go assigns every matching member in turn, so the last match is what a field holds.
      {"Name", "second"},
      {"NAME", "second"},
      {"missing", nullptr},
      {"i", nullptr},
  };
  for (const Case& c : cases) {
    const OrderedJson* m = Member(*doc, c.key);
    if (c.want.is_null()) {
      EXPECT_EQ(m, nullptr) << c.key;
    } else {
      ASSERT_NE(m, nullptr) << c.key;
      EXPECT_EQ(*m, c.want) << c.key;
    }
  }
  Result<OrderedJson> reversed = ParseOrdered(R"({"name":"x","Name":"y"})");
  ASSERT_TRUE(reversed.has_value());
  EXPECT_EQ(*Member(*reversed, "Name"), "y");

  Json plain = {{"Port", 80}};
  ASSERT_NE(Member(plain, "port"), nullptr);
  EXPECT_EQ(*Member(plain, "port"), 80);
  EXPECT_EQ(Member(Json::array({1}), "port"), nullptr);
  EXPECT_EQ(Member(Json("port"), "port"), nullptr);
}

TEST(JsonGet, TypedReadsWithGoErrors) {
  Result<Json> doc =
      Parse(R"({"s":"x","n":5,"neg":-1,"f":1.5,"b":true,"nul":null,"big":300,"arr":[],"obj":{},)"
            R"("Mixed":7,"u64":18446744073709551615})");
  ASSERT_TRUE(doc.has_value());
  const Json& j = *doc;

  std::string s = "keep";
  EXPECT_FALSE(Get(j, "missing", &s));
  EXPECT_FALSE(Get(j, "nul", &s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(Get(j, "s", &s));
  EXPECT_EQ(s, "x");

  int64_t i64 = 0;
  EXPECT_FALSE(Get(j, "mixed", &i64));
  EXPECT_EQ(i64, 7);
  uint64_t u64 = 0;
  EXPECT_FALSE(Get(j, "u64", &u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  double d = 0;
  EXPECT_FALSE(Get(j, "n", &d));
  EXPECT_EQ(d, 5.0);
  bool b = false;
  EXPECT_FALSE(Get(j, "b", &b));
  EXPECT_TRUE(b);

  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  std::string str;
  int64_t i = 0;
  int32_t i32 = 0;
  uint64_t u = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  bool flag = false;
  double dbl = 0;
  const Case cases[] = {
      {"number as string", Get(j, "n", &str),
       "json: cannot unmarshal number into Go struct field .n of type string"},
      {"array as string", Get(j, "arr", &str),
       "json: cannot unmarshal array into Go struct field .arr of type string"},
      {"object as string", Get(j, "obj", &str),
       "json: cannot unmarshal object into Go struct field .obj of type string"},
      {"bool as string", Get(j, "b", &str),
       "json: cannot unmarshal bool into Go struct field .b of type string"},
      {"fraction as int", Get(j, "f", &i),
       "json: cannot unmarshal number 1.5 into Go struct field .f of type int64"},
      {"negative as uint", Get(j, "neg", &u),
       "json: cannot unmarshal number -1 into Go struct field .neg of type uint64"},
      {"overflow uint8", Get(j, "big", &u8),
       "json: cannot unmarshal number 300 into Go struct field .big of type uint8"},
      {"overflow int64", Get(j, "u64", &i),
       "json: cannot unmarshal number 18446744073709551615 into Go struct field .u64 of type "
       "int64"},
      {"overflow int32", Get(j, "u64", &i32),
       "json: cannot unmarshal number 18446744073709551615 into Go struct field .u64 of type "
       "int32"},
      {"string as uint16", Get(j, "s", &u16),
       "json: cannot unmarshal string into Go struct field .s of type uint16"},
      {"string as bool", Get(j, "s", &flag),
       "json: cannot unmarshal string into Go struct field .s of type bool"},
      {"bool as float", Get(j, "b", &dbl),
       "json: cannot unmarshal bool into Go struct field .b of type float64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(c.err), c.want) << c.name;
    const UnmarshalTypeError* typed = As<UnmarshalTypeError>(c.err);
    ASSERT_NE(typed, nullptr) << c.name;
  }
  EXPECT_EQ(str, "");

  OrderedJson o = {{"port", 8080}};
  uint16_t port = 0;
  EXPECT_FALSE(Get(o, "PORT", &port));
  EXPECT_EQ(port, 8080);
}

// Go assigns each matching member in turn and a null leaves the field as it was, so a null
// after a value does not take the value away; a null alone still reads as absent.
TEST(JsonGet, LaterNullKeepsEarlierMatch) {
  Result<OrderedJson> doc = ParseOrdered(
      R"({"Token":"a","TOKEN":"b","token":null,"N":3,"n":null,"B":true,"b":null,"only":null})");
  ASSERT_TRUE(doc.has_value());
  std::string token = "unset", only = "unset";
  int64_t n = 0;
  bool b = false;
  EXPECT_FALSE(Get(*doc, "token", &token));
  EXPECT_FALSE(Get(*doc, "n", &n));
  EXPECT_FALSE(Get(*doc, "b", &b));
  EXPECT_FALSE(Get(*doc, "only", &only));
  EXPECT_EQ(token, "b");
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(b);
  EXPECT_EQ(only, "unset");
}

TEST(JsonRaw, MembersAreExactSpans) {
  const std::string text =
      " { \"a\" : {\"x\":[1,{\"y\":\"}]\"}]} , \"b\\\"q\":\"str\\\"ing]}\" ,"
      "\"c\":  -1.5e3 ,\"d\":[ ],\"e\":null, \"f\":true,\"\\u00e9\":{ } }\n";
  auto members = RawMembers(text);
  ASSERT_TRUE(members.has_value()) << members.error().Message();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", R"({"x":[1,{"y":"}]"}]})"},
      {"b\"q", R"("str\"ing]}")"},
      {"c", "-1.5e3"},
      {"d", "[ ]"},
      {"e", "null"},
      {"f", "true"},
      {"é", "{ }"},
  };
  ASSERT_EQ(members->size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ((*members)[k].first, want[k].first);
    EXPECT_EQ((*members)[k].second, want[k].second);
    // The spans view the input itself.
    EXPECT_GE((*members)[k].second.data(), text.data());
    EXPECT_LE((*members)[k].second.data() + (*members)[k].second.size(), text.data() + text.size());
  }

  auto repeated = RawMembers(R"({"a":1,"a":2})");
  ASSERT_TRUE(repeated.has_value());
  ASSERT_EQ(repeated->size(), 2u);
  EXPECT_EQ((*repeated)[1].second, "2");

  EXPECT_TRUE(RawMembers(" {} ")->empty());
  EXPECT_TRUE(RawMembers("null")->empty());
  EXPECT_EQ(ErrorText(RawMembers("[1]").error()),
            "json: cannot unmarshal array into Go value of type map[string]json.RawMessage");
  EXPECT_EQ(ErrorText(RawMembers("\"s\"").error()),
            "json: cannot unmarshal string into Go value of type map[string]json.RawMessage");
  EXPECT_EQ(ErrorText(RawMembers(R"({"a":1} x)").error()),
            "invalid character 'x' after top-level value");
}

TEST(JsonRaw, Elements) {
  auto elements = RawElements(" [ 1 , \"a,]\" , {\"k\":[2]} , [] ,-0.5e-2,false] ");
  ASSERT_TRUE(elements.has_value()) << elements.error().Message();
  const std::vector<std::string> want = {"1", R"("a,]")", R"({"k":[2]})", "[]", "-0.5e-2", "false"};
  ASSERT_EQ(elements->size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ((*elements)[k], want[k]);

  EXPECT_TRUE(RawElements("[]")->empty());
  EXPECT_TRUE(RawElements("null")->empty());
  EXPECT_EQ(ErrorText(RawElements("{}").error()),
            "json: cannot unmarshal object into Go value of type []json.RawMessage");
  EXPECT_EQ(ErrorText(RawElements("[1,").error()), "unexpected end of JSON input");
}

}  // namespace
}  // namespace vantrel::base::json
