/*
 * Turns JSON text into a Json tree, decodes such trees into typed shapes and writes JSON text back
 * out. parse_json drives RapidJSON's reader over the text; the reader calls TreeBuilder, which
 * sends number texts through convert_json_number and assembles the tree on a stack of open
 * containers. The decoding helpers then look at a finished tree and return either a value, often a
 * pointer or view into that tree, or an error text, so the tree must outlive what they return.
 * JsonWriter goes the other way, tracking open containers and a pending key so that commas and
 * nesting come out right whatever the caller emits. Errors in input travel as std::unexpected
 * texts, while misuse by calling code throws FatalError.
 */
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "util/error.h"
#include "util/utf8.h"

namespace torvel::util {

// ---- Json ----

Json Json::unsigned_integer(std::uint64_t u) {
  // Keeps the rule that Uint holds only values above INT64_MAX: 9223372036854775807 becomes Int,
  // 9223372036854775808 stays Uint. Equality depends on it, since the same number under two kinds
  // would compare unequal.
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return integer(static_cast<std::int64_t>(u));
  return Json(std::in_place_index<3>, u);
}

// The index given to std::get here and in the accessors below is the numeric value of the Kind,
// because kind() is a plain cast of the variant index. Reordering either the enum or the variant's
// alternatives breaks all of them.
bool Json::as_bool() const {
  if (!is_bool()) throw FatalError("Json::as_bool: not a boolean");
  return std::get<1>(v_);
}

std::int64_t Json::as_int() const {
  if (!is_int()) throw FatalError("Json::as_int: not an integer");
  return std::get<2>(v_);
}

// Integers beyond 2^53 may lose their low digits here: 9007199254740993 comes back as
// 9007199254740992. Use as_int or get_u64 where the exact value matters.
double Json::as_double() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(std::get<2>(v_));
    case Kind::Uint: return static_cast<double>(std::get<3>(v_));
    case Kind::Float: return std::get<4>(v_);
    default: throw FatalError("Json::as_double: not a number");
  }
}

const std::string& Json::as_string() const {
  if (!is_string()) throw FatalError("Json::as_string: not a string");
  return std::get<5>(v_);
}

const JsonArray& Json::as_array() const {
  if (!is_array()) throw FatalError("Json::as_array: not an array");
  return std::get<6>(v_);
}

// The mutable overload lets TreeBuilder append to an array that is still open on its stack.
JsonArray& Json::as_array() {
  if (!is_array()) throw FatalError("Json::as_array: not an array");
  return std::get<6>(v_);
}

const JsonObject& Json::as_object() const {
  if (!is_object()) throw FatalError("Json::as_object: not an object");
  return std::get<7>(v_);
}

JsonObject& Json::as_object() {
  if (!is_object()) throw FatalError("Json::as_object: not an object");
  return std::get<7>(v_);
}

// Float is refused even when it holds a whole number, so 5.0 gives nullopt while 5 gives 5.
std::optional<std::uint64_t> Json::get_u64() const {
  if (kind() == Kind::Int) {
    const auto i = std::get<2>(v_);
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  if (kind() == Kind::Uint) return std::get<3>(v_);
  return std::nullopt;
}

const Json* Json::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  const auto& members = std::get<7>(v_);
  // Walking backwards makes the last duplicate win: for {"a":1,"a":2}, find("a") points at 2. The
  // pointer refers into this object's member vector, so adding or removing members can invalidate
  // it.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->name == name) return &it->value;
  return nullptr;
}

std::string Json::describe() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return std::get<1>(v_) ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(std::get<2>(v_)) + "`";
    case Kind::Uint: return "integer `" + std::to_string(std::get<3>(v_)) + "`";
    // Goes through JsonWriter so that a whole-numbered float shows as `1.0` and can't be mistaken
    // for the integer `1` in a message.
    case Kind::Float: {
      JsonWriter w;
      w.number(std::get<4>(v_));
      return "floating point `" + w.take() + "`";
    }
    case Kind::String: {
      std::string s = "string ";
      append_json_string(s, std::get<5>(v_));
      return s;
    }
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  unreachable("Json kind");
}

// The variant compares the kind first and then the content, so integer 1 and float 1.0 differ.
// Objects compare as vectors: the same members in another order are unequal, and duplicates count.
bool operator==(const Json& a, const Json& b) { return a.v_ == b.v_; }

// ---- Numbers ----

namespace {

// Decimal exponent of the first significant digit of a JSON number with a fraction or an
// exponent (e.g. 12.5e3 -> 4); only its sign matters, so a huge exponent saturates.
long long leading_exponent(std::string_view t) {
  // Positions count digits only, skipping the point. For 12.5e3 the first nonzero digit is at 0,
  // there are 2 integer digits and the exponent is 3, giving 2 - 1 - 0 + 3 = 4. For 0.001e2 the
  // values are 3, 1 and 2, giving 1 - 1 - 3 + 2 = -1. Reading t[0] needs a non-empty text, which
  // the caller has checked.
  std::size_t i = t[0] == '-' ? 1 : 0;
  long long int_digits = 0, first_nonzero = -1, pos = 0;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') continue;
    if (first_nonzero < 0 && t[i] != '0') first_nonzero = pos;
    ++pos;
  }
  // The lone zero before a point counts as an integer digit too, which matches pos starting at
  // that zero: 0.05 gives 1 - 1 - 2 = -2.
  for (std::size_t k = t[0] == '-' ? 1 : 0; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k)
    ++int_digits;
  long long exp = 0;
  if (i < t.size()) {
    ++i;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    // Capping after each digit keeps the next multiplication by ten far inside long long, however
    // many exponent digits the text has.
    for (; i < t.size(); ++i) exp = std::min(exp * 10 + (t[i] - '0'), 1'000'000'000LL);
    if (neg) exp = -exp;
  }
  if (first_nonzero < 0) return 0;
  return int_digits - 1 - first_nonzero + exp;
}

}  // namespace

// Tries signed, then unsigned, then double, so the narrowest exact kind wins. 18446744073709551616
// fits neither integer type and becomes a Float, as does -9223372036854775809, for which the
// unsigned attempt is skipped.
std::expected<JsonNumber, std::string_view> convert_json_number(std::string_view t) {
  // The code below and leading_exponent read t[0], so an empty text has to leave here.
  if (t.empty()) return std::unexpected(kJsonNumberTooBig);
  const char* first = t.data();
  const char* last = t.data() + t.size();
  JsonNumber n;
  if (t.find_first_of(".eE") == std::string_view::npos) {
    // Success needs both no error and the whole text consumed; a conversion that stopped early
    // would otherwise return just a prefix of the number.
    auto r = std::from_chars(first, last, n.i);
    if (r.ec == std::errc() && r.ptr == last) return n;
    if (t[0] != '-') {
      r = std::from_chars(first, last, n.u);
      if (r.ec == std::errc() && r.ptr == last) {
        n.kind = JsonNumber::Kind::Uint;
        return n;
      }
    }
  }
  n.kind = JsonNumber::Kind::Float;
  // from_chars leaves its output untouched when the result is out of range: the exponent of the
  // leading digit tells an underflow (zero) from an overflow (refused).
  auto r = std::from_chars(first, last, n.f);
  if (r.ec == std::errc() && r.ptr == last && std::isfinite(n.f)) return n;
  // 1e-400 has leading exponent -400 and becomes 0.0, -1e-400 becomes -0.0 to keep its sign, and
  // 1e400 falls through to the error.
  if (r.ec == std::errc::result_out_of_range && leading_exponent(t) < 0) {
    n.f = t[0] == '-' ? -0.0 : 0.0;
    return n;
  }
  return std::unexpected(kJsonNumberTooBig);
}

// ---- Reading ----

namespace {

// Numbers arrive as their text: RapidJSON 1.1's own conversion turns some literals beyond the
// double range into unrelated finite values (9e308 into a tiny negative number), so the reader
// only checks the number grammar and std::from_chars, which rounds correctly, converts.
constexpr unsigned kReadFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag |
                                rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseNumbersAsStringsFlag;

// Builds the tree with an explicit stack of open containers; RapidJSON's iterative mode keeps
// the reader itself free of recursion, so only the depth limit bounds the work per level.
std::string reader_message(rapidjson::ParseErrorCode code);

// Receives the reader's events; returning false from one makes the reader stop with
// kParseErrorTermination. A container stays on stack_ until its end event and only then moves into
// its parent. For {"a":[1]}: the object is pushed, Key appends member a with a null value, the
// array is pushed, 1 is appended to it, EndArray moves the array into a, and EndObject makes the
// object the root.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool Null() { return add(Json::null()); }
  bool Bool(bool b) { return add(Json::boolean(b)); }
  // Unused: numbers come through RawNumber.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  // The number arrives as text because of kParseNumbersAsStringsFlag. A conversion failure is
  // saved in failure_, since the reader itself would report nothing more than a termination.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    auto v = convert_json_number(std::string_view(s, n));
    if (!v) {
      failure_ = v.error();
      return false;
    }
    switch (v->kind) {
      case JsonNumber::Kind::Int: return add(Json::integer(v->i));
      case JsonNumber::Kind::Uint: return add(Json::unsigned_integer(v->u));
      case JsonNumber::Kind::Float: return add(Json::number(v->f));
    }
    unreachable("JsonNumber kind");
  }
  // The length is used rather than a terminator, so a string containing an escaped NUL keeps its
  // full content.
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!valid_text(s, n)) return false;
    return add(Json::string(std::string(s, n)));
  }
  bool StartObject() { return open(Json::object({})); }
  // Appends the member with a null placeholder that the next completed value overwrites in add().
  // A repeated name is appended as well, leaving the choice between duplicates to the decoder.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!valid_text(s, n)) return false;
    stack_.back().as_object().push_back(JsonMember{std::string(s, n), Json()});
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Json::array({})); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // Moves the tree out, so it is meaningful once, after a parse that succeeded.
  Json take_root() { return std::move(root_); }
  // Set when the handler, not the syntax, stopped the reader.
  const std::string& failure() const { return failure_; }

 private:
  // The input bytes are checked as UTF-8, but an escape may still name a lone surrogate
  // ("\udc00"), which RapidJSON decodes into bytes that are no UTF-8: such a text is refused,
  // as it could be neither written back as JSON nor handed out as a string.
  bool valid_text(const char* s, rapidjson::SizeType n) {
    if (validate_utf8(std::string_view(s, n))) return true;
    failure_ = reader_message(rapidjson::kParseErrorStringUnicodeSurrogateInvalid);
    return false;
  }

  // The check comes before the push, so exactly max_depth_ containers may be open: with a limit of
  // 2, [[]] passes and [[[]]] is refused. Scalars don't count towards the depth.
  bool open(Json container) {
    if (stack_.size() >= max_depth_) {
      failure_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    stack_.push_back(std::move(container));
    return true;
  }

  // The finished container must leave the stack before add() runs, because add() takes the top of
  // the stack as the parent.
  bool close() {
    Json done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }

  // Routes a completed value by the top of the stack: none means it is the root, an array gets it
  // appended, and an object gets it as the value of its newest member.
  bool add(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Json& top = stack_.back();
    if (top.is_array())
      top.as_array().push_back(std::move(v));
    else
      top.as_object().back().value = std::move(v);  // Key() opened the member
    return true;
  }

  // Greatest number of containers that may be open at once.
  std::size_t max_depth_;
  std::vector<Json> stack_;  // open containers, outermost first
  Json root_;
  // Message text without a position; parse_json appends that. Empty unless a handler method
  // refused something with a reason.
  std::string failure_;
};

// " at line L column C" for a byte offset: 1-based; the column counts characters (bytes that
// do not continue a UTF-8 sequence) from the start of the line.
std::string position_suffix(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      col = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++col;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

// Drops RapidJSON's closing full stop so that the position can follow in the same sentence.
std::string reader_message(rapidjson::ParseErrorCode code) {
  std::string msg = rapidjson::GetParseError_En(code);
  if (!msg.empty() && msg.back() == '.') msg.pop_back();
  return msg;
}

}  // namespace

// The text needs no terminating NUL, as the stream is bounded by its size, and it isn't modified.
std::expected<Json, std::string> parse_json(std::string_view text, std::size_t max_depth) {
  // The plain memory stream, not RapidJSON's UTF-8 wrapper over it: that wrapper drops the
  // bytes EF, BB and BF from the front each on its own, so a stray BF would vanish unchecked.
  // A byte-order mark is not white space here; it is refused like any other stray character.
  rapidjson::MemoryStream is(text.data(), text.size());
  rapidjson::Reader reader;
  TreeBuilder builder(max_depth);
  rapidjson::ParseResult r = reader.Parse<kReadFlags>(is, builder);
  if (r.IsError()) {
    // A termination means that TreeBuilder stopped the reader, so its own reason is more useful
    // than RapidJSON's generic wording. Syntax errors have their own codes and keep the reader's
    // message.
    std::string msg = r.Code() == rapidjson::kParseErrorTermination && !builder.failure().empty()
                          ? builder.failure()
                          : reader_message(r.Code());
    return std::unexpected(msg + position_suffix(text, r.Offset()));
  }
  // The memory stream reads a NUL byte as the end of input, so a NUL after the document would
  // hide whatever follows it.
  if (is.Tell() < text.size())
    return std::unexpected(reader_message(rapidjson::kParseErrorDocumentRootNotSingular) +
                           position_suffix(text, is.Tell()));
  return builder.take_root();
}

// ---- Decoding helpers ----

std::string json_type_error(const Json& j, std::string_view what) {
  // Typical result: "invalid type: integer `5`, expected a string". A string value is quoted in
  // full, escaped by append_json_string.
  std::string s = "invalid type: ";
  s += j.describe();
  s += ", expected ";
  s += what;
  return s;
}

// The result holds pointers into j, so j must stay alive and unchanged while the JsonStruct is
// used.
std::expected<JsonStruct, std::string> JsonStruct::read(const Json& j, std::string_view struct_name,
                                                        std::span<const std::string_view> fields,
                                                        std::optional<std::size_t> min_array_len) {
  std::vector<const Json*> values(fields.size(), nullptr);
  if (j.is_object()) {
    for (const auto& m : j.as_object()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (m.name != fields[i]) continue;
        // A filled slot means the name was already seen. This also catches a repeat after an
        // explicit null, because the slot then points at a null Json and is not itself nullptr.
        if (values[i]) return std::unexpected("duplicate field `" + std::string(fields[i]) + "`");
        values[i] = &m.value;
        break;
      }
    }
    return JsonStruct(fields, std::move(values));
  }
  if (j.is_array()) {
    const auto& items = j.as_array();
    // With 3 fields and a minimum of 2, arrays of 2 or 3 items pass. For 2 items the last slot
    // stays nullptr, so get(2) reports the field as absent and require(2) gives the missing-field
    // error.
    const std::size_t min = min_array_len.value_or(fields.size());
    if (items.size() < min || items.size() > fields.size())
      return std::unexpected("invalid length " + std::to_string(items.size()) +
                             ", expected struct " + std::string(struct_name) + " with " +
                             std::to_string(fields.size()) + " elements");
    for (std::size_t i = 0; i < items.size(); ++i) values[i] = &items[i];
    return JsonStruct(fields, std::move(values));
  }
  return std::unexpected(json_type_error(j, "struct " + std::string(struct_name)));
}

// Only absence is an error: a field given as null is returned as a pointer to a null Json, and the
// caller decides whether null is acceptable.
std::expected<const Json*, std::string> JsonStruct::require(std::size_t i) const {
  if (!values_[i]) return std::unexpected("missing field `" + std::string(fields_[i]) + "`");
  return values_[i];
}

std::expected<JsonVariant, std::string> read_variant(const Json& j, std::string_view enum_name,
                                                     std::span<const JsonVariantSpec> variants) {
  // The tag views a string inside j. A payload left at nullptr records that the value came in the
  // bare string form.
  std::string_view tag;
  const Json* payload = nullptr;
  if (j.is_string()) {
    tag = j.as_string();
  } else if (j.is_object()) {
    const auto& members = j.as_object();
    // An empty object is refused as well, so members[0] below is valid.
    if (members.size() != 1)
      return std::unexpected("invalid type: object with " + std::to_string(members.size()) +
                             " members, expected enum " + std::string(enum_name) +
                             " as a variant name or an object with one member");
    tag = members[0].name;
    payload = &members[0].value;
  } else {
    return std::unexpected(json_type_error(j, "enum " + std::string(enum_name)));
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].name != tag) continue;
    // For a payload variant, {"X":null} passes and hands the null on as the payload, while the
    // bare "X" is refused. The payload's own decoder judges whether null fits.
    if (variants[i].has_payload) {
      if (!payload)
        return std::unexpected("invalid type: unit variant, expected variant " +
                               std::string(enum_name) + "::" + std::string(tag) + " with a payload");
      return JsonVariant{i, payload};
    }
    // {"X":null} is treated exactly like "X", and both return nullptr as the payload.
    if (payload && !payload->is_null())
      return std::unexpected(
          json_type_error(*payload, "unit variant " + std::string(enum_name) + "::" + std::string(tag)));
    return JsonVariant{i, nullptr};
  }
  // Lists the accepted names in the order of the specs, for example: unknown variant `C`, expected
  // one of `A`, `B`.
  std::string msg = "unknown variant `" + std::string(tag) + "`, expected one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) msg += ", ";
    msg += '`';
    msg += variants[i].name;
    msg += '`';
  }
  return std::unexpected(std::move(msg));
}

// The returned pointer refers into j, as it does for read_object and read_array, so nothing is
// copied and j must outlive it.
std::expected<const JsonArray*, std::string> read_tuple(const Json& j, std::size_t n,
                                                        std::string_view what) {
  if (!j.is_array()) return std::unexpected(json_type_error(j, what));
  const auto& items = j.as_array();
  if (items.size() != n)
    return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected " +
                           std::string(what));
  return &items;
}

std::expected<const JsonObject*, std::string> read_object(const Json& j, std::string_view what) {
  if (!j.is_object()) return std::unexpected(json_type_error(j, what));
  return &j.as_object();
}

std::expected<const JsonArray*, std::string> read_array(const Json& j, std::string_view what) {
  if (!j.is_array()) return std::unexpected(json_type_error(j, what));
  return &j.as_array();
}

// Returns a view of the string stored in j; copy it if it has to outlive the tree.
std::expected<std::string_view, std::string> read_string(const Json& j) {
  if (!j.is_string()) return std::unexpected(json_type_error(j, "a string"));
  return std::string_view(j.as_string());
}

std::expected<bool, std::string> read_bool(const Json& j) {
  if (!j.is_bool()) return std::unexpected(json_type_error(j, "a boolean"));
  return j.as_bool();
}

// A Uint is a whole number that is merely out of range, so it is reported as an invalid value. A
// Float such as 1.0 is reported as an invalid type.
std::expected<std::int64_t, std::string> read_i64(const Json& j) {
  if (j.is_int()) return j.as_int();
  if (j.kind() == Json::Kind::Uint)
    return std::unexpected("invalid value: " + j.describe() + ", expected i64");
  return std::unexpected(json_type_error(j, "i64"));
}

namespace {

// Separates a wrong kind from a wrong range. For u8, 5.0 is an invalid type, whereas -1 (get_u64
// gives nullopt) and 300 (above 255) are invalid values. The range test runs on the full 64 bits
// before the cast, so a large value can't wrap into range.
template <class U>
std::expected<U, std::string> read_unsigned(const Json& j, std::string_view name) {
  if (!j.is_int() && j.kind() != Json::Kind::Uint)
    return std::unexpected(json_type_error(j, name));
  const auto u = j.get_u64();
  if (!u || *u > std::numeric_limits<U>::max())
    return std::unexpected("invalid value: " + j.describe() + ", expected " + std::string(name));
  return static_cast<U>(*u);
}

}  // namespace

std::expected<std::uint64_t, std::string> read_u64(const Json& j) {
  return read_unsigned<std::uint64_t>(j, "u64");
}

std::expected<std::uint32_t, std::string> read_u32(const Json& j) {
  return read_unsigned<std::uint32_t>(j, "u32");
}

std::expected<std::uint8_t, std::string> read_u8(const Json& j) {
  return read_unsigned<std::uint8_t>(j, "u8");
}

// ---- Writing ----

void append_json_string(std::string& out, std::string_view s) {
  // Copies stretches of unescaped bytes in one append and breaks only at a byte that needs
  // escaping. The argument s must not view into out, because growing out may move its buffer.
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        // This continue belongs to the for loop: the byte simply joins the current run. As c is
        // unsigned, the bytes of multi-byte UTF-8 sequences are above 0x20 and pass through here.
        if (c >= 0x20) continue;
    }
    // For the bytes a, newline, b: at i = 1 the run "a" is flushed and \n written, run becomes 2,
    // and the append after the loop adds "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Must run first in each method that writes a value: it places the comma between array elements
// and checks that a value is allowed at this point.
void JsonWriter::before_value() {
  // key() has already written any comma and the colon, so the value follows directly. Clearing the
  // flag makes the next member need a key of its own.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) {
    // Non-empty output with no open container means that one complete top-level value has already
    // been written.
    if (!out_.empty()) throw FatalError("JsonWriter: a second top-level value");
    return;
  }
  if (open_.back().object) throw FatalError("JsonWriter: an object member without a key");
  if (!open_.back().empty) out_ += ',';
  open_.back().empty = false;
}

// Refuses an end of the wrong sort and an object ended between a key and its value. The parent
// needs no update, since its empty flag was cleared when this container was begun.
void JsonWriter::close(bool object) {
  if (open_.empty() || open_.back().object != object || after_key_)
    throw FatalError("JsonWriter: unbalanced end of array or object");
  open_.pop_back();
  out_ += object ? '}' : ']';
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::integer(std::int64_t i) {
  before_value();
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters each, so
  // 24 suffice here and in unsigned_integer and to_chars can't run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double d) {
  before_value();
  // A NaN or infinity therefore reads back as Null, not as a number.
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  // The shortest round-trip form of a double takes at most 24 characters, so the conversion fits
  // and r.ec needs no check.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
  out_ += digits;
  // Shortest form of a whole number has no point ("1"): mark it so it reads back as a float.
  if (digits.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

// before_value has to come before the push: the comma and the checks concern the parent container,
// which is still on top of the stack at that moment.
void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back({false, true});
}

void JsonWriter::end_array() { close(false); }

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back({true, true});
}

void JsonWriter::end_object() { close(true); }

// Writes the comma between members itself, because before_value returns early after a key. For
// {"a":1,"b":2}, the first key finds empty set and adds no comma; the second finds it cleared and
// adds one. Two keys in a row are refused through after_key_.
void JsonWriter::key(std::string_view name) {
  if (open_.empty() || !open_.back().object || after_key_)
    throw FatalError("JsonWriter: a key outside an object");
  if (!open_.back().empty) out_ += ',';
  open_.back().empty = false;
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

// Recurses once per nesting level, so stack use follows the depth of the tree. Writing into a
// caller's writer lets a tree be embedded as one value of a larger document.
void write_json(JsonWriter& w, const Json& j) {
  switch (j.kind()) {
    case Json::Kind::Null: w.null(); return;
    case Json::Kind::Bool: w.boolean(j.as_bool()); return;
    case Json::Kind::Int: w.integer(j.as_int()); return;
    // get_u64 has a value for each Uint, so the dereference is valid.
    case Json::Kind::Uint: w.unsigned_integer(*j.get_u64()); return;
    case Json::Kind::Float: w.number(j.as_double()); return;
    case Json::Kind::String: w.string(j.as_string()); return;
    case Json::Kind::Array:
      w.begin_array();
      for (const auto& x : j.as_array()) write_json(w, x);
      w.end_array();
      return;
    case Json::Kind::Object:
      w.begin_object();
      // Members go out in stored order with duplicates kept, so a parsed document keeps its member
      // sequence when written again.
      for (const auto& m : j.as_object()) {
        w.key(m.name);
        write_json(w, m.value);
      }
      w.end_object();
      return;
  }
  unreachable("Json kind");
}

std::string to_json_text(const Json& j) {
  JsonWriter w;
  write_json(w, j);
  return w.take();
}

}  // namespace torvel::util
