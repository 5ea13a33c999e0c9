#include "model/json_value.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "model/text_file.h"
#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"

namespace torvel::model {

namespace {

constexpr std::size_t kMaxDepth = 128;

class ValueBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueBuilder> {
 public:
  explicit ValueBuilder(const JsonReadOptions& options) : options_(options) {}

  std::optional<JsonReadError> error;
  Value result;

  bool Null() {
    if (options_.refuse_null) return fail(JsonReadError::Kind::Null, "null");
    return put(Value());
  }
  bool Bool(bool b) { return put(Value(b)); }
  bool Int(int i) { return put(Value(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return put(Value(static_cast<std::int64_t>(u))); }
  bool Int64(std::int64_t i) { return put(Value(i)); }
  bool Uint64(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return put(Value(static_cast<std::int64_t>(u)));
    }
    return put(Value(static_cast<double>(u)));
  }
  bool Double(double d) { return put(Value(d)); }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return put(Value(std::string(s, len)));
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    open_.back().key.assign(s, len);
    return true;
  }
  bool StartObject() { return start(Value(ValueRecord{})); }
  bool StartArray() { return start(Value(ValueList{})); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }

 private:
  struct Open {
    Value value;           // a List or a Record
    std::string key;       // pending member name (Record)
    std::string path_key;  // how this container is named in its parent's path
  };

  bool fail(JsonReadError::Kind kind, std::string msg) {
    error = JsonReadError{kind, std::move(msg)};
    return false;
  }

  bool start(Value container) {
    if (open_.size() >= kMaxDepth) return fail(JsonReadError::Kind::Syntax, "recursion limit exceeded");
    std::string name;
    if (!open_.empty()) {
      name = open_.back().value.get_if<ValueList>() ? "[]" : open_.back().key;
      path_.push_back(name);
    }
    open_.push_back(Open{std::move(container), {}, std::move(name)});
    return true;
  }

  bool end() {
    Open done = std::move(open_.back());
    open_.pop_back();
    if (!open_.empty()) path_.pop_back();
    return put(std::move(done.value));
  }

  bool put(Value v) {
    if (open_.empty()) {
      result = std::move(v);
      return true;
    }
    Open& parent = open_.back();
    if (auto* list = parent.value.get_if<ValueList>()) {
      list->push_back(std::move(v));
      return true;
    }
    auto& rec = *parent.value.get_if<ValueRecord>();
    auto it = rec.find(parent.key);
    if (it != rec.end()) {
      if (options_.on_duplicate && !options_.on_duplicate(path_, parent.key)) {
        return fail(JsonReadError::Kind::Duplicate, "duplicate field `" + parent.key + "`");
      }
      it->second = std::move(v);
    } else {
      rec.emplace(std::move(parent.key), std::move(v));
    }
    parent.key.clear();
    return true;
  }

  const JsonReadOptions& options_;
  std::vector<Open> open_;
  std::vector<std::string> path_;  // names of the open containers below the root
};

}  // namespace

std::expected<Value, JsonReadError> read_json_value(std::string_view text,
                                                    const JsonReadOptions& options) {
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag |
                              rapidjson::kParseValidateEncodingFlag;
  ValueBuilder builder(options);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  const rapidjson::ParseResult r = reader.Parse<kFlags>(stream, builder);
  if (!r) {
    if (builder.error && builder.error->kind != JsonReadError::Kind::Syntax) {
      return std::unexpected(std::move(*builder.error));
    }
    std::string msg = builder.error ? builder.error->message : json_reader_message(r.Code());
    return std::unexpected(
        JsonReadError{JsonReadError::Kind::Syntax, with_position(std::move(msg), text, r.Offset())});
  }
  // The reader takes a NUL byte for the end of the input: text after one is still trailing text.
  if (stream.Tell() != text.size()) {
    return std::unexpected(JsonReadError{
        JsonReadError::Kind::Syntax,
        with_position(json_reader_message(rapidjson::kParseErrorDocumentRootNotSingular), text,
                      stream.Tell())});
  }
  return std::move(builder.result);
}

}  // namespace torvel::model
