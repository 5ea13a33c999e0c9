/*
 * Checks the JSON reader, the writer and the decode helpers against exact results: values, kinds
 * and whole error texts are compared, so rewording a message or moving a reported column breaks a
 * case. Text goes through parse_json into a Json tree, which is then inspected, written back with
 * to_json_text, or handed to JsonStruct, read_variant and the read_ functions. JsonWriter is also
 * driven by hand, where the order of begin, key, value and end calls matters. Bad input comes back
 * as an error inside the result, while misuse of the writer throws FatalError.
 */
#include "util/json.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "util/error.h"

namespace torvel::util {
namespace {

// Depth 3 gives "[[[]]]". The brackets balance, so depth is the one thing that can make the reader
// refuse the text.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonRead, BuildsTreeInDocumentOrderWithDuplicates) {
  auto j = parse_json(R"( {"b":1,"a":[true,null,"x"],"b":2.5} )");
  ASSERT_TRUE(j.has_value()) << j.error();
  const auto& obj = j->as_object();
  // Both members named "b" are kept, so the size is 3 and not 2. Merging duplicates while reading
  // would also break TreeRoundTrip, whose text repeats "z".
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj[0].name, "b");
  EXPECT_EQ(obj[1].name, "a");
  EXPECT_EQ(obj[2].name, "b");
  EXPECT_EQ(obj[0].value, Json::integer(1));
  EXPECT_EQ(obj[2].value, Json::number(2.5));
  // find gives the last member of a name.
  EXPECT_EQ(*j->find("b"), Json::number(2.5));
  // An absent name gives a null pointer, not an error, so a caller has to test the result before
  // dereferencing it as the line above does.
  EXPECT_EQ(j->find("zz"), nullptr);
  const auto& arr = obj[1].value.as_array();
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_TRUE(arr[0].as_bool());
  EXPECT_TRUE(arr[1].is_null());
  EXPECT_EQ(arr[2].as_string(), "x");
}

// The conversion the SAX readers share, called directly as the graph import calls it.
TEST(JsonNumberText, ConvertsAndRefuses) {
  // Reads the i member without looking at the kind, so it suits only texts that convert to
  // Kind::Int. The Uint and Float checks below read u and f instead.
  auto int_of = [](const char* t) { return convert_json_number(t).value().i; };
  EXPECT_EQ(convert_json_number("-0")->kind, JsonNumber::Kind::Int);
  EXPECT_EQ(int_of("-0"), 0);
  EXPECT_EQ(int_of("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // One more than the largest signed 64-bit value, so the number moves on to the unsigned kind and
  // keeps all its digits instead of being rounded to a double.
  EXPECT_EQ(convert_json_number("9223372036854775808")->kind, JsonNumber::Kind::Uint);
  EXPECT_EQ(convert_json_number("9223372036854775808")->u, 9223372036854775808ull);
  // The exponent makes this a Float although its value, 100, is whole.
  EXPECT_EQ(convert_json_number("1E2")->kind, JsonNumber::Kind::Float);
  EXPECT_EQ(convert_json_number("1E2")->f, 100.0);
  // Too small is not an error: the value is far below half of the smallest double, about 2.5e-324,
  // and rounds to zero. Too large is refused, as the loop below shows.
  EXPECT_EQ(convert_json_number("0.52e-326")->f, 0.0);
  // 9e308 has an ordinary exponent but exceeds the largest double, about 1.8e308, so the check
  // must look at the converted value. The empty text gives the same error constant as an overflow.
  for (const char* t : {"9e308", "-9e308", "1e400", ""}) {
    auto n = convert_json_number(t);
    ASSERT_FALSE(n.has_value()) << t;
    EXPECT_EQ(n.error(), kJsonNumberTooBig) << t;
  }
}

TEST(JsonRead, NumberSplit) {
  struct Case {
    const char* text;
    Json::Kind kind;
    double as_double;
  };
  // The spelling decides first: a fraction or an exponent gives Float. Whole numbers are Int while
  // they fit in 64 signed bits, then Uint up to 18446744073709551615, and Float outside both
  // ranges. The tiny values fix the rounding: 2.4703282292062328e-324 lies just above half of the
  // smallest double and rounds up to 5e-324, while 0.5261899437805846e-326 rounds to zero.
  const Case cases[] = {
      {"0", Json::Kind::Int, 0.0},
      {"-0", Json::Kind::Int, 0.0},  // "-0" arrives as the integer 0
      {"-0.0", Json::Kind::Float, -0.0},
      {"42", Json::Kind::Int, 42.0},
      {"-9223372036854775808", Json::Kind::Int, -9223372036854775808.0},
      {"9223372036854775807", Json::Kind::Int, 9223372036854775807.0},
      {"9223372036854775808", Json::Kind::Uint, 9223372036854775808.0},
      {"18446744073709551615", Json::Kind::Uint, 18446744073709551615.0},
      {"18446744073709551616", Json::Kind::Float, 18446744073709551616.0},
      {"-9223372036854775809", Json::Kind::Float, -9223372036854775809.0},
      {"1.5", Json::Kind::Float, 1.5},
      {"1e2", Json::Kind::Float, 100.0},
      {"0.1", Json::Kind::Float, 0.1},
      {"2.2250738585072014e-308", Json::Kind::Float, 2.2250738585072014e-308},
      {"1e-400", Json::Kind::Float, 0.0},
      {"-1e-400", Json::Kind::Float, -0.0},
      {"0.5261899437805846e-326", Json::Kind::Float, 0.0},
      {"5e-324", Json::Kind::Float, 5e-324},
      {"2.4703282292062328e-324", Json::Kind::Float, 5e-324},
      {"1.7976931348623157e308", Json::Kind::Float, 1.7976931348623157e308},
      {"123456789012345678901234567890", Json::Kind::Float, 123456789012345678901234567890.0},
  };
  for (const auto& c : cases) {
    auto j = parse_json(c.text);
    ASSERT_TRUE(j.has_value()) << c.text << ": " << j.error();
    EXPECT_EQ(j->kind(), c.kind) << c.text;
    EXPECT_EQ(j->as_double(), c.as_double) << c.text;
    // Since 0.0 == -0.0, the comparison above cannot see a lost sign. This one separates "-0",
    // which becomes the integer 0 without a sign, from "-0.0" and "-1e-400", which keep it.
    EXPECT_EQ(std::signbit(j->as_double()), std::signbit(c.as_double)) << c.text;
  }
  // Uint counts as a float for readers that split integers from floats, yet stays exact.
  auto big = parse_json("18446744073709551615");
  EXPECT_TRUE(big->is_float());
  EXPECT_FALSE(big->is_int());
  // Reading through as_double would not do here: the nearest double is 18446744073709551616, one
  // too many.
  EXPECT_EQ(big->get_u64(), std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonRead, RefusesBadDocuments) {
  struct Case {
    // A std::string rather than a character pointer, so that the case with a NUL inside keeps all
    // 7 of its bytes.
    std::string text;
    std::string error;
  };
  // Lines and columns start at 1. "[1," is 3 characters long, so the missing value is reported at
  // column 4. A number that is too big is reported at its first character, even though the whole
  // number must be read to know. Lone surrogates differ: a high one is reported at its backslash,
  // column 3, but a low one just after the closing quote, which is column 10 for the escape that
  // starts at column 3.
  const Case cases[] = {
      {"", "The document is empty at line 1 column 1"},
      {"[1,", "Invalid value at line 1 column 4"},
      {"{\"a\":1,\n  \"b\" 2}", "Missing a colon after a name of object member at line 2 column 7"},
      {"[1] 2", "The document root must not be followed by other values at line 1 column 5"},
      {"1e400", "Number too big to be stored in double at line 1 column 1"},
      {"-1e400", "Number too big to be stored in double at line 1 column 1"},
      {"[9e308]", "Number too big to be stored in double at line 1 column 2"},
      {"[1, 1.7976931348623159e308]", "Number too big to be stored in double at line 1 column 5"},
      {"{\"a\":-8e308}", "Number too big to be stored in double at line 1 column 6"},
      {std::string(400, '9'), "Number too big to be stored in double at line 1 column 1"},
      {"\"\xff\"", "Invalid encoding in string at line 1 column 2"},
      {"\"\xc3\"", "Invalid encoding in string at line 1 column 2"},
      {"[\"é\",x]", "Invalid value at line 1 column 6"},  // columns count characters
      {"NaN", "Invalid value at line 1 column 1"},
      {"\xef\xbb\xbf[1]", "Invalid value at line 1 column 1"},  // a BOM is not white space
      {"\xbf[1]", "Invalid value at line 1 column 1"},
      // An escape may not name a lone surrogate: it has no UTF-8 form to read or write back.
      {"[\"\\udc00\"]", "The surrogate pair in string is invalid at line 1 column 10"},
      {"{\"a\\uDEFAb\":1}", "The surrogate pair in string is invalid at line 1 column 12"},
      {"[\"\\ud83d\"]", "The surrogate pair in string is invalid at line 1 column 3"},
      // A NUL byte must not end the document early.
      {std::string("[1]\0[2]", 7),
       "The document root must not be followed by other values at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto j = parse_json(c.text);
    ASSERT_FALSE(j.has_value()) << c.text;
    EXPECT_EQ(j.error(), c.error) << c.text;
  }
}

TEST(JsonRead, NestingLimit) {
  EXPECT_TRUE(parse_json(nested_arrays(128)).has_value());
  auto deep = parse_json(nested_arrays(129));
  ASSERT_FALSE(deep.has_value());
  // Column 129 is the opening bracket that goes one level too deep, so the limit is applied on the
  // way in and not once the arrays close.
  EXPECT_EQ(deep.error(), "nesting deeper than 128 levels at line 1 column 129");
  // Far past the limit, objects and arrays mixed: an error, not a crash.
  std::string mixed;
  // Even steps open an object up to its member value and odd steps open an array, so objects must
  // count towards the limit just as arrays do. Nothing is closed, so the depth error has to come
  // before the one for a document that ends early.
  for (int i = 0; i < 200; ++i) mixed += (i % 2) ? "[" : "{\"k\":";
  auto r = parse_json(mixed);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("nesting deeper than 128 levels"), std::string::npos);
  // A reader that recursed for each bracket without a limit could exhaust the stack here.
  auto hostile = parse_json(std::string(100000, '['));
  EXPECT_FALSE(hostile.has_value());
  // A smaller limit for callers that want one.
  EXPECT_TRUE(parse_json("[[]]", 2).has_value());
  // The limit is inclusive: with 2, two nested arrays pass and the third is refused.
  EXPECT_FALSE(parse_json("[[[]]]", 2).has_value());
}

TEST(JsonRead, StringsKeepEmbeddedNulAndEscapes) {
  // The raw string leaves the backslashes in place, so it is the parser and not the C++ compiler
  // that resolves the escapes.
  auto j = parse_json(R"(["a\u0000b","\ud83d\ude00","\"\\\/"])");
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ(j->as_array()[0].as_string(), std::string("a\0b", 3));
  // The two escapes combine into one character: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which
  // takes four bytes in UTF-8. Encoding the halves separately would give invalid UTF-8.
  EXPECT_EQ(j->as_array()[1].as_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(j->as_array()[2].as_string(), "\"\\/");
  EXPECT_FALSE(parse_json(R"(["\ud83d"])").has_value());  // lone surrogate
}

TEST(JsonWrite, CompactWithEscapes) {
  JsonWriter w;
  w.begin_object();
  w.key("s");
  // The explicit length carries the text past its NUL: 13 bytes up to and including the NUL, two
  // for é and one for the slash make 16. In the expected output é and the slash stay unescaped,
  // and control characters without a short escape become four lower-case hex digits.
  w.string(std::string("q\"b\\n\n\r\t\b\f\x01\x1f\0é/", 16));
  w.key("a");
  w.begin_array();
  w.integer(-5);
  w.unsigned_integer(18446744073709551615ull);
  w.boolean(false);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"s\":\"q\\\"b\\\\n\\n\\r\\t\\b\\f\\u0001\\u001f\\u0000é/\","
            "\"a\":[-5,18446744073709551615,false,null,{},[]]}");
}

TEST(JsonWrite, FloatsShortestAndReadBackAsFloats) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values keep ".0" or an exponent, because a bare "1" would be read back as Int. The
  // digits are the fewest that still identify the double, hence 17 of them for 0.30000000000000004
  // but one for 0.1. JSON has no form for NaN or infinity, so both become null.
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e16, "1e+16"},
      {123456.0, "123456.0"},
      {2.5e-7, "2.5e-07"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.number(c.value);
    EXPECT_EQ(w.text(), c.text);
    // The others were written as null and cannot come back as a Float.
    if (std::isfinite(c.value)) {
      auto back = parse_json(w.text());
      ASSERT_TRUE(back.has_value()) << w.text();
      EXPECT_EQ(back->kind(), Json::Kind::Float) << w.text();
      EXPECT_EQ(back->as_double(), c.value) << w.text();
    }
  }
}

TEST(JsonWrite, MisuseIsFatal) {
  // Takes a fresh writer for each sequence, since whether a call is allowed depends on the calls
  // before it. The throw may come from any step, not just the last.
  auto expect_fatal = [](auto&& steps) {
    JsonWriter w;
    EXPECT_THROW(steps(w), FatalError);
  };
  // Together these rows state the writer's rules: inside an object a value needs a key first, a
  // key belongs only in an object and must get its value before the object ends, an end call must
  // match the innermost open container, and a document has one root value.
  expect_fatal([](JsonWriter& w) { w.begin_object(); w.integer(1); });
  expect_fatal([](JsonWriter& w) { w.begin_array(); w.key("a"); });
  expect_fatal([](JsonWriter& w) { w.key("a"); });
  expect_fatal([](JsonWriter& w) { w.begin_array(); w.end_object(); });
  expect_fatal([](JsonWriter& w) { w.begin_object(); w.key("a"); w.end_object(); });
  expect_fatal([](JsonWriter& w) { w.end_array(); });
  expect_fatal([](JsonWriter& w) { w.null(); w.null(); });
}

TEST(JsonWrite, TreeRoundTrip) {
  // Equality works because the text is already in the writer's own form: no spaces, lower-case
  // escapes and the shortest float digits. The repeated "z" must survive in its place.
  const std::string text =
      R"({"z":[1,-2,18446744073709551615,0.5,"x\u0001",true,null,{}],"a":{"b":[]},"z":1})";
  auto j = parse_json(text);
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ(to_json_text(*j), text);
}

// The order matters: a position here is the index passed to get and require, and also the place of
// the field in the array form.
constexpr std::array<std::string_view, 3> kFields{"alpha", "beta", "gamma"};

TEST(JsonDecode, StructForms) {
  struct Case {
    const char* text;
    // Applies to the array form. When unset, all three elements are needed; with 2, an array of
    // two is accepted and the last field may be absent.
    std::optional<std::size_t> min_len;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"gamma":3,"alpha":1,"other":[1,2],"beta":2})", {}, nullptr},
      {R"([1,2,3])", {}, nullptr},
      {R"([1,2])", 2, nullptr},
      {R"([1,2])", {}, "invalid length 2, expected struct Thing with 3 elements"},
      {R"([1,2,3,4])", {}, "invalid length 4, expected struct Thing with 3 elements"},
      {R"({"alpha":1,"alpha":2})", {}, "duplicate field `alpha`"},
      {R"("x")", {}, "invalid type: string \"x\", expected struct Thing"},
  };
  for (const auto& c : cases) {
    auto j = parse_json(c.text);
    ASSERT_TRUE(j.has_value());
    auto s = JsonStruct::read(*j, "Thing", kFields, c.min_len);
    if (c.error) {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error(), c.error);
    } else {
      ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error();
      // The accepted rows all carry alpha 1 and beta 2. The first lists its members in another
      // order with an unknown one between, so the index must follow kFields and not the document.
      EXPECT_EQ(*s->require(0).value(), Json::integer(1));
      EXPECT_EQ(*s->require(1).value(), Json::integer(2));
    }
  }
  // Absent fields do not make read fail. The caller chooses per field: get returns null for an
  // optional one, while require turns the absence into an error that names it.
  auto partial = parse_json(R"({"beta":2})");
  auto s = JsonStruct::read(*partial, "Thing", kFields);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->get(0), nullptr);
  EXPECT_EQ(s->require(2).error(), "missing field `gamma`");
}

// The flag tells whether the variant carries a payload. Position is what read_variant returns as
// index, so Unit is 0 and Data is 1.
constexpr std::array<JsonVariantSpec, 2> kVariants{{{"Unit", false}, {"Data", true}}};

TEST(JsonDecode, TaggedForms) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
    // Compared for accepted rows only; rows with an error fill in 0 and false.
    std::size_t index;
    bool has_payload;
  };
  const Case cases[] = {
      {R"("Unit")", nullptr, 0, false},
      {R"({"Unit":null})", nullptr, 0, false},
      {R"({"Data":[1]})", nullptr, 1, true},
      {R"({"Data":null})", nullptr, 1, true},  // the payload reader decides about null
      {R"({"Unit":1})", "invalid type: integer `1`, expected unit variant E::Unit", 0, false},
      {R"("Data")", "invalid type: unit variant, expected variant E::Data with a payload", 0, false},
      {R"("Nope")", "unknown variant `Nope`, expected one of `Unit`, `Data`", 0, false},
      {R"({"Data":1,"Unit":null})",
       "invalid type: object with 2 members, expected enum E as a variant name or an object with "
       "one member",
       0, false},
      {R"({})",
       "invalid type: object with 0 members, expected enum E as a variant name or an object with "
       "one member",
       0, false},
      {R"(7)", "invalid type: integer `7`, expected enum E", 0, false},
  };
  for (const auto& c : cases) {
    auto j = parse_json(c.text);
    ASSERT_TRUE(j.has_value());
    auto v = read_variant(*j, "E", kVariants);
    if (c.error) {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error(), c.error);
    } else {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
      EXPECT_EQ(v->index, c.index);
      // A null pointer means a variant without payload, even when written as {"Unit":null}. For
      // {"Data":null} the pointer is set and leads to a JSON null.
      EXPECT_EQ(v->payload != nullptr, c.has_payload);
    }
  }
}

TEST(JsonDecode, RangeCheckedIntegers) {
  auto read = [](const char* text) { return parse_json(text).value(); };
  EXPECT_EQ(read_u32(read("4294967295")).value(), 4294967295u);
  EXPECT_EQ(read_u32(read("4294967296")).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_u8(read("256")).error(), "invalid value: integer `256`, expected u8");
  // An integer outside the range is an invalid value, while 1.0 below is an invalid type although
  // it equals a whole number.
  EXPECT_EQ(read_u64(read("-1")).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_u64(read("18446744073709551615")).value(), 18446744073709551615ull);
  EXPECT_EQ(read_u64(read("1.0")).error(), "invalid type: floating point `1.0`, expected u64");
  // This number is held as Uint, for which is_float is true, yet the message must still call it an
  // integer out of range.
  EXPECT_EQ(read_i64(read("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_tuple(read("[1]"), 2, "a pair").error(), "invalid length 1, expected a pair");
  EXPECT_EQ(read_string(read("null")).error(), "invalid type: null, expected a string");
}

}  // namespace
}  // namespace torvel::util
