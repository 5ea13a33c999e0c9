// The JSON layer every document reader and writer of the engine shares.
//
// Reading: parse_json turns a text into a small owned tree (Json). It runs RapidJSON's SAX
// reader without recursion, checks UTF-8, keeps doubles exact, refuses documents nested deeper
// than a limit (128 by default), and keeps object members in document order with duplicates,
// so that a typed decoder can refuse a repeated struct field or let the last map entry win.
// Large documents (the JSON graph document) have their own streaming handler and do not build
// this tree.
//
// Decoding helpers (JsonStruct, read_variant, read_tuple, read_u64, ...) give typed readers the
// common shapes: a struct as an object in any member order or as an array in declaration order,
// an externally tagged variant ("X", {"X":null}, {"X": payload}), fixed-length arrays and
// range-checked integers, with one wording of errors across the engine.
//
// Writing: JsonWriter produces compact JSON, members in the order the caller emits them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace torvel::util {

// Nesting limit (arrays and objects) for every document read from outside.
inline constexpr std::size_t kJsonMaxDepth = 128;

class Json;
struct JsonMember;
using JsonArray = std::vector<Json>;
// Members in document order; a name may occur more than once.
using JsonObject = std::vector<JsonMember>;

// One JSON value with everything it contains. Numbers follow the reader's split: an integer
// that fits signed 64 bits is Int; a larger unsigned integer is Uint (exact, but a float for
// every reader that distinguishes integers from floats); every other number is Float.
class Json {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

  Json() = default;  // null
  // Defined below JsonMember: a variant over a vector of an incomplete type must not be built
  // before that type is complete.
  static Json null();
  static Json boolean(bool b);
  static Json integer(std::int64_t i);
  // Values up to INT64_MAX become Int.
  static Json unsigned_integer(std::uint64_t u);
  static Json number(double d);
  static Json string(std::string s);
  static Json array(JsonArray a);
  static Json object(JsonObject o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  // An integer in the sense of the reader's split: Int only.
  bool is_int() const { return kind() == Kind::Int; }
  // A float in the sense of the reader's split: Float, or Uint above INT64_MAX.
  bool is_float() const { return kind() == Kind::Float || kind() == Kind::Uint; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // REQUIRES: the matching kind (FatalError otherwise).
  bool as_bool() const;
  std::int64_t as_int() const;
  // Any number, converted to the nearest double.
  double as_double() const;
  const std::string& as_string() const;
  const JsonArray& as_array() const;
  const JsonObject& as_object() const;
  JsonArray& as_array();
  JsonObject& as_object();

  // A non-negative integer (Int or Uint) exactly; nullopt for anything else.
  std::optional<std::uint64_t> get_u64() const;

  // The last member of that name, or nullptr (also when this is not an object).
  const Json* find(std::string_view name) const;

  // How a value is named in messages: `string "abc"`, `integer 5`, `array`, `object`, ...
  std::string describe() const;

  friend bool operator==(const Json& a, const Json& b);

 private:
  using Repr = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                            JsonArray, JsonObject>;
  // Builds the alternative in place: moving a whole variant in, g++ 12 at -O1 followed the move
  // into alternatives the value never holds and warned of reading them uninitialized.
  template <std::size_t I, class T>
  Json(std::in_place_index_t<I> index, T&& value) : v_(index, std::forward<T>(value)) {}
  Repr v_;
};

struct JsonMember {
  std::string name;
  Json value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline Json Json::null() { return Json(); }
inline Json Json::boolean(bool b) { return Json(std::in_place_index<1>, b); }
inline Json Json::integer(std::int64_t i) { return Json(std::in_place_index<2>, i); }
inline Json Json::number(double d) { return Json(std::in_place_index<4>, d); }
inline Json Json::string(std::string s) { return Json(std::in_place_index<5>, std::move(s)); }
inline Json Json::array(JsonArray a) { return Json(std::in_place_index<6>, std::move(a)); }
inline Json Json::object(JsonObject o) { return Json(std::in_place_index<7>, std::move(o)); }

// A JSON number converted from its text, by the same split as Json: Int when the text has no
// fraction or exponent and fits signed 64 bits, Uint when it fits only unsigned 64 bits, Float
// (the correctly rounded nearest double) for everything else.
struct JsonNumber {
  enum class Kind : std::uint8_t { Int, Uint, Float };
  Kind kind = Kind::Int;
  std::int64_t i = 0;   // Int
  std::uint64_t u = 0;  // Uint: always above INT64_MAX
  double f = 0;         // Float: finite
};

// The reader's message for a number beyond the double range.
inline constexpr std::string_view kJsonNumberTooBig = "Number too big to be stored in double";

// Converts the text of a number the JSON grammar has accepted (as a SAX reader run with
// kParseNumbersAsStringsFlag hands it over: RapidJSON 1.1's own conversion turns some literals
// beyond the double range into unrelated finite values). A magnitude that underflows gives
// (signed) zero; one that overflows the double range fails with kJsonNumberTooBig.
// REQUIRES: text matches the JSON number grammar.
std::expected<JsonNumber, std::string_view> convert_json_number(std::string_view text);

// Parses one JSON text (white space around it allowed, nothing else after it). Errors carry
// the reader's message and " at line L column C" (1-based; the column counts characters).
// A document nested deeper than max_depth arrays and objects is refused; so are invalid UTF-8
// and a number too large for a double.
std::expected<Json, std::string> parse_json(std::string_view text,
                                            std::size_t max_depth = kJsonMaxDepth);

// ---- Decoding helpers: every error is a message text ready to be wrapped by the caller. ----

// A struct-like value: an object whose members come in any order (unknown names skipped, a
// repeated known name refused with "duplicate field `x`") or an array of the member values in
// declaration order ("invalid length {n}, expected struct {Name} with {k} elements").
class JsonStruct {
 public:
  // `fields` are the member names in declaration order and must outlive the result. The array
  // form needs between `min_array_len` (default: all of them) and fields.size() elements.
  static std::expected<JsonStruct, std::string> read(
      const Json& j, std::string_view struct_name, std::span<const std::string_view> fields,
      std::optional<std::size_t> min_array_len = std::nullopt);

  // The value given for field i, or nullptr when absent. REQUIRES: i < fields.size().
  const Json* get(std::size_t i) const { return values_[i]; }
  // The value of field i, or "missing field `x`".
  std::expected<const Json*, std::string> require(std::size_t i) const;

 private:
  JsonStruct(std::span<const std::string_view> fields, std::vector<const Json*> values)
      : fields_(fields), values_(std::move(values)) {}
  std::span<const std::string_view> fields_;  // names in declaration order
  std::vector<const Json*> values_;            // per field: its value, nullptr when absent
};

// One variant of an externally tagged enumeration, as read_variant sees it.
struct JsonVariantSpec {
  std::string_view name;
  bool has_payload;
};

struct JsonVariant {
  std::size_t index;     // into the JsonVariantSpec list
  const Json* payload;   // the payload of a payload variant; nullptr for a unit variant
};

// Reads a tagged value: a unit variant as "X" or {"X":null}; a payload variant as {"X": payload},
// an object with exactly one member. Refuses unknown names, a payload variant without payload,
// a unit variant with a non-null payload, and objects with any other number of members.
std::expected<JsonVariant, std::string> read_variant(const Json& j, std::string_view enum_name,
                                                     std::span<const JsonVariantSpec> variants);

// An array of exactly n elements; otherwise "invalid length {m}, expected {what}" or a type error.
std::expected<const JsonArray*, std::string> read_tuple(const Json& j, std::size_t n,
                                                        std::string_view what);
// An object, its members in document order (the caller decides what a repeated name means).
std::expected<const JsonObject*, std::string> read_object(const Json& j, std::string_view what);
std::expected<const JsonArray*, std::string> read_array(const Json& j, std::string_view what);
std::expected<std::string_view, std::string> read_string(const Json& j);
std::expected<bool, std::string> read_bool(const Json& j);
std::expected<std::int64_t, std::string> read_i64(const Json& j);
// Range-checked unsigned integers: "invalid value: integer `-1`, expected u32".
std::expected<std::uint64_t, std::string> read_u64(const Json& j);
std::expected<std::uint32_t, std::string> read_u32(const Json& j);
std::expected<std::uint8_t, std::string> read_u8(const Json& j);

// "invalid type: {j.describe()}, expected {what}"
std::string json_type_error(const Json& j, std::string_view what);

// ---- Writing ----

// Compact JSON text, built in the order of the calls. Strings escape `"` `\` and control
// characters (\b \f \n \r \t, others \u00xx in lower-case hex); other text stays raw UTF-8.
// A finite double is written in its shortest round-trip form and always reads back as a float
// ("1.0", "1e+300"); NaN and infinities, which JSON cannot hold, are written as null.
class JsonWriter {
 public:
  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void number(double d);
  void string(std::string_view s);
  void begin_array();
  void end_array();
  void begin_object();
  void end_object();
  // The next value written is this member's value. REQUIRES: directly inside an object.
  // Misuse (a value in an object without a key, unbalanced ends, two top-level values) is a
  // broken invariant: FatalError.
  void key(std::string_view name);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Open {
    bool object;  // an object (else an array)
    bool empty;   // nothing written into it yet
  };
  void before_value();
  void close(bool object);
  std::string out_;
  std::vector<Open> open_;  // the containers begun and not yet ended, outermost first
  bool after_key_ = false;  // a key was written and waits for its value
};

void write_json(JsonWriter& w, const Json& j);
std::string to_json_text(const Json& j);
// Appends s as a quoted JSON string.
void append_json_string(std::string& out, std::string_view s);

}  // namespace torvel::util
