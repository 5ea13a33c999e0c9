#include "model/csv_loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <utility>

#include "model/text_file.h"
#include "util/huge_pages.h"
#include "util/interrupt.h"
#include "util/json.h"
#include "util/numtext.h"
#include "util/utf8.h"

namespace torvel::model {

namespace {

constexpr char kConfigName[] = "spanner_import_config.json";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

util::IoError invalid(std::string msg) { return util::IoError::invalid_data(std::move(msg)); }

}  // namespace

// ---- CSV files --------------------------------------------------------------------------------

void parse_csv_line_into(std::string_view line, char separator, std::vector<std::string>& out) {
  // Fields keep their capacity from row to row: only the count changes.
  std::size_t n = 0;
  auto next_field = [&]() -> std::string& {
    if (n == out.size()) out.emplace_back();
    std::string& f = out[n++];
    f.clear();
    return f;
  };
  std::string* cur = &next_field();
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        cur->push_back('"');
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == separator && !quoted) {
      cur = &next_field();
    } else {
      cur->push_back(c);
    }
  }
  out.resize(n);
  for (std::string& f : out) {
    const std::string_view t = util::trim_white_space(f);
    if (t.size() != f.size()) f = std::string(t);
  }
}

std::vector<std::string> parse_csv_line(std::string_view line, char separator) {
  std::vector<std::string> out;
  parse_csv_line_into(line, separator, out);
  return out;
}

std::expected<CsvFile, util::IoError> CsvFile::open(const std::string& path) {
  // Allocated first: once the file is open, nothing may fail before it is owned.
  std::vector<char> buf(kBufferSize);
  std::string name = path;
  // A special file could block the import or feed it without end.
  auto fd = open_for_reading(path, FileKind::Regular);
  if (!fd) return std::unexpected(std::move(fd.error()));
  CsvFile f(*fd, std::move(name), std::move(buf));
  // A spreadsheet's byte-order mark would otherwise become part of the first column's name,
  // so that no row has that column.
  while (f.len_ < 3 && !f.eof_) {
    if (auto more = f.fill(); !more) return std::unexpected(std::move(more.error()));
  }
  if (std::string_view(f.buf_.data(), f.len_).starts_with("\xEF\xBB\xBF")) f.pos_ = 3;
  std::string_view record;
  auto got = f.next_record(record);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::unexpected(invalid("empty CSV"));
  parse_csv_line_into(record, ',', f.header_);
  return f;
}

CsvFile::CsvFile(CsvFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      header_(std::move(o.header_)),
      buf_(std::move(o.buf_)),
      pos_(o.pos_),
      len_(o.len_),
      eof_(o.eof_),
      read_(o.read_),
      line_(o.line_),
      next_line_(o.next_line_),
      quoted_(std::move(o.quoted_)) {}

CsvFile::~CsvFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Whether a quote is open after `text` when it was open before: every quote toggles quoting,
// and the doubled quote that stands for one inside quotes toggles twice.
bool toggles(const char* begin, const char* end) {
  if (std::memchr(begin, '"', static_cast<std::size_t>(end - begin)) == nullptr) return false;
  return std::count(begin, end, '"') % 2 != 0;
}

bool plain_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// A byte that is neither white space nor part of a longer character.
bool solid(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x80;
}

std::string_view trimmed(std::string_view f) {
  if (!f.empty() && solid(f.front()) && solid(f.back())) return f;
  return util::trim_white_space(f);
}

}  // namespace

std::expected<bool, util::IoError> CsvFile::fill() {
  // A block of the file is a few milliseconds of parsing: the import stops at one on Ctrl-C.
  util::interrupt_check();
  // The record being read starts the buffer; a record longer than the buffer doubles it.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
  ssize_t got;
  do {
    got = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(util::IoError::from_errno(errno));
  if (got == 0) {
    eof_ = true;
    return false;
  }
  len_ += static_cast<std::size_t>(got);
  read_ += static_cast<std::uint64_t>(got);
  return true;
}

std::expected<bool, util::IoError> CsvFile::next_record(std::string_view& record) {
  // A record is a line without its "\n" or "\r\n"; inside quotes a line break belongs to the
  // field, as written. A quote still open at the end of the file is refused: it would take
  // every line after it into one field.
  std::size_t scan = 0;      // bytes of the record looked at, from pos_
  bool open = false;         // a quote is open after them
  std::uint64_t breaks = 0;  // line feeds inside the record
  for (;;) {
    const char* base = buf_.data() + pos_;
    const std::size_t have = len_ - pos_;
    if (const void* nl = std::memchr(base + scan, '\n', have - scan)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      open = open != toggles(base + scan, base + end);
      if (!open) {
        std::size_t stop = end;
        if (stop > 0 && base[stop - 1] == '\r') --stop;
        record = std::string_view(base, stop);
        pos_ += end + 1;
        line_ = next_line_;
        next_line_ += breaks + 1;
        return validated(record);
      }
      scan = end + 1;
      ++breaks;
      continue;
    }
    if (!eof_) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      continue;
    }
    if (have == 0) return false;
    open = open != toggles(base + scan, base + have);
    record = std::string_view(base, have);
    line_ = next_line_;
    next_line_ += breaks + 1;
    if (open) {
      if (auto ok = validated(record); !ok) return ok;
      return std::unexpected(unclosed_quote(record));
    }
    pos_ = len_;
    return validated(record);
  }
}

util::IoError CsvFile::unclosed_quote(std::string_view record) const {
  // The quote that opened the field still open: quotes are read as the fields are split, a
  // doubled one inside quotes standing for itself.
  bool quoted = false;
  std::size_t opened = 0;
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (record[i] != '"') continue;
    if (quoted && i + 1 < record.size() && record[i + 1] == '"') {
      ++i;
    } else {
      quoted = !quoted;
      if (quoted) opened = i;
    }
  }
  const auto breaks = static_cast<std::uint64_t>(std::count(record.data(), record.data() + opened, '\n'));
  return invalid(path_ + ": a quote opened at line " + std::to_string(line_ + breaks) + " is never closed");
}

std::uint64_t CsvFile::lines_left() const {
  const char* pending = buf_.data() + pos_;
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(pending, pending + (len_ - pos_), '\n'));
  char last = len_ > pos_ ? buf_[len_ - 1] : '\n';
  char chunk[1 << 16];
  for (std::uint64_t at = read_;;) {
    const ssize_t got = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 0;
    if (got == 0) break;
    lines += static_cast<std::uint64_t>(std::count(chunk, chunk + got, '\n'));
    last = chunk[got - 1];
    at += static_cast<std::uint64_t>(got);
  }
  return last == '\n' ? lines : lines + 1;
}

std::uint64_t CsvFile::bytes_left() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return (len_ - pos_) + (size > read_ ? size - read_ : 0);
}

std::expected<bool, util::IoError> CsvFile::validated(std::string_view line) {
  if (plain_ascii(line)) return true;
  if (!util::validate_utf8(line)) return std::unexpected(invalid("stream did not contain valid UTF-8"));
  return true;
}

std::expected<bool, util::IoError> CsvFile::next_row(std::vector<std::string_view>& fields) {
  for (;;) {
    std::string_view record;
    auto got = next_record(record);
    if (!got || !*got) return got;
    if (record.empty() || ((!solid(record.front()) || !solid(record.back())) && util::trim_white_space(record).empty())) {
      continue;
    }
    fields.clear();
    if (record.find('"') != std::string_view::npos) {
      parse_csv_line_into(record, ',', quoted_);
      for (const std::string& f : quoted_) fields.emplace_back(f);
      return true;
    }
    for (;;) {
      const std::size_t comma = record.find(',');
      if (comma == std::string_view::npos) {
        fields.push_back(trimmed(record));
        return true;
      }
      fields.push_back(trimmed(record.substr(0, comma)));
      record.remove_prefix(comma + 1);
    }
  }
}

std::optional<std::size_t> CsvFile::column(std::string_view name) const {
  std::optional<std::string_view> chosen;
  for (const std::string& h : header_) {
    if (h == name) {
      chosen = h;
      break;
    }
    if (!chosen && iequals(h, name)) chosen = h;
  }
  if (!chosen) return std::nullopt;
  // Of identical header names the later column's cell wins.
  for (std::size_t i = header_.size(); i-- > 0;) {
    if (header_[i] == *chosen) return i;
  }
  return std::nullopt;
}

// ---- Cells ------------------------------------------------------------------------------------

std::optional<Value> json_to_value(const util::Json& j) {
  switch (j.kind()) {
    case util::Json::Kind::Null:
      return std::nullopt;
    case util::Json::Kind::Bool:
      return Value(j.as_bool());
    case util::Json::Kind::Int:
      return Value(j.as_int());
    case util::Json::Kind::Uint:
    case util::Json::Kind::Float:
      return Value(j.as_double());
    case util::Json::Kind::String:
      return Value(j.as_string());
    case util::Json::Kind::Array: {
      ValueList list;
      list.reserve(j.as_array().size());
      for (const util::Json& e : j.as_array()) {
        auto v = json_to_value(e);
        if (!v) return std::nullopt;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case util::Json::Kind::Object: {
      ValueRecord rec;
      for (const util::JsonMember& m : j.as_object()) {
        auto v = json_to_value(m.value);
        if (!v) return std::nullopt;
        rec.insert_or_assign(m.name, std::move(*v));  // a repeated name: the last one wins
      }
      return Value(std::move(rec));
    }
  }
  return std::nullopt;
}

namespace {

enum class CellType : std::uint8_t { Int, Float, Bool, Text };

CellType cell_type(std::string_view type) {
  if (type == "INT64") return CellType::Int;
  if (type == "FLOAT" || type == "FLOAT64" || type == "DOUBLE") return CellType::Float;
  if (type == "BOOL") return CellType::Bool;
  return CellType::Text;
}

std::optional<Value> typed_cell(std::string_view cell, CellType type) {
  switch (type) {
    case CellType::Int:
      if (auto i = util::parse_i64(cell)) return Value(*i);
      return std::nullopt;
    case CellType::Float:
      if (auto f = util::parse_f64(cell)) return Value(*f);
      return std::nullopt;
    case CellType::Bool:
      return Value(cell == "1" || iequals(cell, "true"));
    case CellType::Text:
      break;
  }
  if (!cell.empty() && (cell.front() == '{' || cell.front() == '[')) {
    if (auto j = util::parse_json(cell)) {
      if (auto v = json_to_value(*j)) return v;
    }
  }
  return Value(std::string(cell));
}

}  // namespace

std::optional<Value> cell_value(std::string_view cell, std::string_view type) {
  return typed_cell(cell, cell_type(type));
}

// ---- Names ------------------------------------------------------------------------------------

std::optional<std::string> infer_node_label(std::string_view path) {
  // The last component, ignoring trailing separators and "." components.
  std::string_view rest = path;
  std::string_view name;
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    const std::string_view comp = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    if (comp.empty() || comp == ".") continue;
    name = comp;
    break;
  }
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string strip_node_types(std::string_view label, std::span<const std::string> names) {
  std::vector<std::string_view> order(names.begin(), names.end());
  std::stable_sort(order.begin(), order.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string_view s = label;
  for (std::string_view n : order) {
    if (s.starts_with(n)) {
      s.remove_prefix(n.size());
      while (!s.empty() && s.front() == '_') s.remove_prefix(1);
      break;
    }
  }
  for (std::string_view n : order) {
    if (s.ends_with(n)) {
      s.remove_suffix(n.size());
      while (!s.empty() && s.back() == '_') s.remove_suffix(1);
      break;
    }
  }
  return std::string(s.empty() ? label : s);
}

// ---- The import -------------------------------------------------------------------------------

namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;  // name, type; ascending names

struct FileEntry {
  std::string path;   // resolved against the directory
  Columns columns;
  std::string label;  // node files: the stem; edge files: "label" or the stem, not yet stripped
  bool edge = false;
};

bool has_column_ci(const Columns& cols, std::string_view name) {
  return std::any_of(cols.begin(), cols.end(), [&](const auto& c) { return iequals(c.first, name); });
}

// Members of an entry or of the document that are read; a repeat of one is refused, since which
// of the two was meant cannot be told.
std::optional<util::IoError> repeated_member(const util::JsonObject& obj,
                                             std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    const auto count = std::count_if(obj.begin(), obj.end(), [&](const util::JsonMember& m) { return m.name == n; });
    if (count > 1) return invalid("duplicate field `" + std::string(n) + "`");
  }
  return std::nullopt;
}

std::expected<std::vector<FileEntry>, util::IoError> read_config(const std::filesystem::path& dir) {
  auto text = read_text_file((dir / kConfigName).string(), FileKind::Regular);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = util::parse_json(without_bom(*text));
  if (!doc) return std::unexpected(invalid(std::move(doc.error())));
  if (doc->is_object()) {
    if (auto dup = repeated_member(doc->as_object(), {"files"})) return std::unexpected(*dup);
  }
  const util::Json* files = doc->find("files");
  if (files == nullptr || !files->is_array()) return std::unexpected(invalid("missing 'files' array"));

  std::vector<FileEntry> entries;
  entries.reserve(files->as_array().size());
  for (const util::Json& e : files->as_array()) {
    if (e.is_object()) {
      if (auto dup = repeated_member(e.as_object(), {"path", "columns", "label"})) {
        return std::unexpected(*dup);
      }
    }
    const util::Json* cols = e.find("columns");
    if (cols == nullptr || !cols->is_object()) return std::unexpected(invalid("missing 'columns'"));
    const util::Json* path = e.find("path");
    if (path == nullptr || !path->is_string()) return std::unexpected(invalid("missing 'path'"));

    FileEntry f;
    // Sorted by name; of a repeated name the last member wins.
    std::map<std::string, std::string> sorted;
    for (const util::JsonMember& m : cols->as_object()) {
      sorted.insert_or_assign(m.name, m.value.is_string() ? m.value.as_string() : "STRING");
    }
    f.columns.assign(std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end()));
    f.edge = has_column_ci(f.columns, "src_id") && has_column_ci(f.columns, "dst_id");
    f.path = (dir / path->as_string()).string();
    const util::Json* label = e.find("label");
    if (f.edge && label != nullptr && label->is_string()) {
      f.label = label->as_string();
    } else {
      auto stem = infer_node_label(path->as_string());
      if (!stem) {
        return std::unexpected(invalid("no file name in path '" + path->as_string() + "'"));
      }
      f.label = std::move(*stem);
    }
    entries.push_back(std::move(f));
  }
  return entries;
}

// The id column of a node file, by the first rule that applies.
std::string node_id_column(const Columns& cols, std::string_view label) {
  for (const auto& c : cols) {
    if (c.first == "vid") return c.first;
  }
  const std::string wanted = lowered(label) + "_id";
  for (const auto& c : cols) {
    if (lowered(c.first) == wanted) return c.first;
  }
  for (const auto& c : cols) {
    if (c.first.ends_with("_id")) return c.first;
  }
  if (!cols.empty()) return cols.front().first;
  return "vid";
}

// A column list resolved against one file's header.
struct ResolvedColumn {
  std::uint32_t key;  // the configured name, as a property key of the graph
  CellType type;
  std::optional<std::size_t> index;
};

std::string_view cell(const std::vector<std::string_view>& fields, std::optional<std::size_t> index) {
  if (!index || *index >= fields.size()) return {};
  return fields[*index];
}

// Node id text -> node index. A slot holds a short name itself, so that finding an edge's
// endpoints (two lookups per edge, at random over all nodes) touches one slot and nothing
// else; a longer name is found through its hash and the graph's text arena.
class NodeIds {
 public:
  explicit NodeIds(const ImportGraph& g) : g_(g) {}

  static std::uint64_t hash(std::string_view name) { return TextHash{}(name); }
  std::optional<NodeId> find(std::string_view name, std::uint64_t h) const {
    if (slots_.empty()) return std::nullopt;
    const Slot key = make(name, h, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.index == kEmpty) return std::nullopt;
      if (s.len != key.len || std::memcmp(s.text, key.text, sizeof key.text) != 0) continue;
      if (key.len <= kInline || g_.node_name(s.index) == name) return s.index;
    }
  }
  void prefetch(std::uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }
  // REQUIRES: no node of that name yet.
  void insert(std::string_view name, NodeId n, std::uint64_t h) {
    if ((used_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    place(slots_, make(name, h, n), h);
    ++used_;
  }
  // Room for `more` more names without growing; only a hint.
  void reserve(std::size_t more) {
    std::size_t want = 16;
    while (want < (used_ + more) * 2) want *= 2;
    if (want <= slots_.size()) return;
    try {
      rehash(want);
    } catch (const std::bad_alloc&) {
      // The table grows as the rows come.
    }
  }

 private:
  static constexpr NodeId kEmpty = std::numeric_limits<NodeId>::max();
  static constexpr std::size_t kInline = 11;
  // A name of at most kInline bytes is held in `text` (zero-padded); a longer one by its
  // length (capped) and the first bytes of its hash there, its own bytes staying in the arena.
  struct Slot {
    NodeId index = kEmpty;
    std::uint8_t len = 0;
    char text[kInline] = {};
  };
  static Slot make(std::string_view name, std::uint64_t h, NodeId n) {
    Slot s;
    s.index = n;
    if (name.size() <= kInline) {
      s.len = static_cast<std::uint8_t>(name.size());
      std::memcpy(s.text, name.data(), name.size());
    } else {
      s.len = static_cast<std::uint8_t>(std::min<std::size_t>(name.size(), 255));
      std::memcpy(s.text, &h, sizeof h);
    }
    return s;
  }
  std::uint64_t slot_hash(const Slot& s) const {
    return s.len <= kInline ? hash(std::string_view(s.text, s.len)) : hash(g_.node_name(s.index));
  }
  void place(std::vector<Slot>& slots, const Slot& s, std::uint64_t h) const {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = h & mask;
    while (slots[i].index != kEmpty) i = (i + 1) & mask;
    slots[i] = s;
  }
  void place(std::vector<Slot>& slots, const Slot& s) const { place(slots, s, slot_hash(s)); }
  void rehash(std::size_t size) {
    std::vector<Slot> grown;
    grown.reserve(size);
    // Looked up at random: huge pages spare most TLB misses.
    util::advise_huge_pages(grown.data(), size * sizeof(Slot));
    // Cleared in pieces: fresh memory for millions of ids takes the system long enough to hand
    // out that Ctrl-C is looked at in between.
    constexpr std::size_t kPiece = std::size_t{1} << 19;
    while (grown.size() < size) {
      util::interrupt_check();
      grown.resize(std::min(size, grown.size() + kPiece));
    }
    for (const Slot& s : slots_) {
      if (s.index != kEmpty) place(grown, s);
    }
    slots_.swap(grown);
  }

  const ImportGraph& g_;
  std::vector<Slot> slots_;  // a power of two, at most half used
  std::size_t used_ = 0;
};

// The graph being read, with what the reading needs beside it.
class CsvReader {
 public:
  CsvReader() : ids_(g_) {}

  // Each reads one file and counts what it leaves out into `report`.
  std::expected<void, util::IoError> node_file(const FileEntry& e, SourceReport& report);
  std::expected<void, util::IoError> edge_file(const FileEntry& e, std::string_view label, SourceReport& report);
  ImportGraph take() && { return std::move(g_); }

 private:
  std::uint32_t key_of(const std::string& name) {
    for (std::size_t k = 0; k < g_.keys.size(); ++k) {
      if (g_.keys[k] == name) return static_cast<std::uint32_t>(k);
    }
    g_.keys.push_back(name);
    return static_cast<std::uint32_t>(g_.keys.size() - 1);
  }
  std::vector<ResolvedColumn> resolve(const CsvFile& f, const Columns& cols,
                                      const std::function<bool(const std::string&)>& keep) {
    std::vector<ResolvedColumn> out;
    for (const auto& [name, type] : cols) {
      if (keep(name)) out.push_back({key_of(name), cell_type(type), f.column(name)});
    }
    return out;
  }
  std::uint32_t new_label_set(LabelSet t) {
    g_.label_sets.push_back(std::move(t));
    return static_cast<std::uint32_t>(g_.label_sets.size() - 1);
  }
  // The label set of a node of set `from` named again in a file of the label set `file`
  // (one label): the file's label is added, once.
  std::uint32_t relabelled(std::uint32_t from, std::uint32_t file);
  // The cells of one row, in ascending key order (the columns are); returns the new total.
  // `unfit` counts the cells that do not fit their type.
  static std::uint64_t add_cells(const std::vector<std::string_view>& fields, const std::vector<ResolvedColumn>& cols,
                                 std::vector<ImportGraph::Cell>& out, std::uint32_t& unfit) {
    for (const ResolvedColumn& c : cols) {
      const std::string_view text = cell(fields, c.index);
      if (text.empty()) continue;
      if (auto v = typed_cell(text, c.type)) {
        out.push_back(ImportGraph::Cell{c.key, std::move(*v)});
      } else {
        ++unfit;
      }
    }
    return out.size();
  }
  static bool any_cell(const std::vector<std::string_view>& fields, const std::vector<ResolvedColumn>& cols) {
    return std::any_of(cols.begin(), cols.end(), [&](const ResolvedColumn& c) { return !cell(fields, c.index).empty(); });
  }
  // Presizes for the rest of `f` (see kSampleRows).
  // `sample_cells`: the cells of the file's first kSampleRows rows.
  void reserve_nodes(const CsvFile& f, std::size_t columns, std::size_t sample_cells);
  void reserve_edges(const CsvFile& f, std::size_t columns, std::size_t sample_cells, bool named);

  // An edge row read but not yet added: its texts in batch_text_ as (offset, size), its cells
  // in batch_cells_ up to cells_end.
  struct PendingEdge {
    std::pair<std::size_t, std::size_t> src, tgt, name;
    std::uint64_t src_hash = 0, tgt_hash = 0;
    std::size_t cells_end = 0;
    std::uint64_t line = 0;
    std::uint32_t unfit = 0;  // cells that did not fit their type
  };
  static constexpr std::size_t kBatch = 64;
  // Adds the batch's edges whose endpoints are nodes, in order, and empties the batch; the
  // others are counted into `report`.
  std::expected<void, util::IoError> add_edges(SourceReport& report);

  ImportGraph g_;
  NodeIds ids_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> relabelled_;
  std::vector<PendingEdge> batch_;
  std::string batch_text_;
  std::vector<ImportGraph::Cell> batch_cells_;
};

// The lists are presized once per file instead of doubling: each doubling moves every element
// and touches twice the memory. Small files never pay for the count; larger ones are presized,
// after their first rows, for as many rows as they have lines left, which no row can
// outnumber: a file of a few long lines does not make the import reserve for millions of rows.
// The cells are presized by the rate of the first rows, capped by what the rest of the file
// can hold (a cell takes a byte of text and a separator or line break).
constexpr std::size_t kSampleRows = 1024;

std::size_t capped(std::uint64_t n) { return static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX / 64)); }

std::size_t expected_cells(const CsvFile& f, std::size_t rows, std::size_t columns, std::size_t sample_cells) {
  const std::size_t rate = (sample_cells + kSampleRows - 1) / kSampleRows;  // at most `columns`
  const std::size_t fit = capped(f.bytes_left() / 2 + 1);
  return std::min({rows * std::min(rate, columns), fit});
}

void CsvReader::reserve_nodes(const CsvFile& f, std::size_t columns, std::size_t sample_cells) {
  // The row at hand is read already, so not among the lines left, and not added yet: one short,
  // the last row would move every cell of the file to a new array.
  const std::size_t rows = capped(f.lines_left()) + 1;
  const std::size_t n = g_.node_count() + rows;
  util::reserve_huge(g_.node_labels, n);
  g_.node_names.reserve(n);
  g_.node_props.reserve(n);
  if (columns > 0) {
    util::reserve_huge(g_.node_cells, g_.node_cells.size() + expected_cells(f, rows, columns, sample_cells));
  }
  ids_.reserve(rows);
}

void CsvReader::reserve_edges(const CsvFile& f, std::size_t columns, std::size_t sample_cells, bool named) {
  // As for nodes, with the rows of the batch not yet added.
  const std::size_t rows = capped(f.lines_left()) + 1 + batch_.size();
  const std::size_t m = g_.edge_count() + rows;
  util::reserve_huge(g_.src, m);
  util::reserve_huge(g_.tgt, m);
  g_.edge_names.reserve(m);
  g_.edge_props.reserve(m);
  if (named) {
    try {
      g_.edge_text.reserve(g_.edge_text.size() + std::min(capped(f.bytes_left()), rows * 16));
    } catch (const std::bad_alloc&) {
      // Only a hint.
    }
  }
  if (columns > 0) {
    util::reserve_huge(g_.edge_cells, g_.edge_cells.size() + expected_cells(f, rows, columns, sample_cells));
  }
}

std::uint32_t CsvReader::relabelled(std::uint32_t from, std::uint32_t file) {
  if (auto it = relabelled_.find({from, file}); it != relabelled_.end()) return it->second;
  std::uint32_t to = from;
  const std::string_view label = *g_.label_sets[file].begin();
  if (!g_.label_sets[from].contains(label)) {
    LabelSet grown = g_.label_sets[from];
    grown.add(label);
    to = new_label_set(std::move(grown));
  }
  relabelled_.emplace(std::make_pair(from, file), to);
  return to;
}

std::expected<void, util::IoError> CsvReader::node_file(const FileEntry& e, SourceReport& report) {
  auto file = CsvFile::open(e.path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string id_name = node_id_column(e.columns, e.label);
  const std::optional<std::size_t> id_index = file->column(id_name);
  const auto props = resolve(*file, e.columns, [&](const std::string& n) { return n != id_name; });
  report.labels.push_back(e.label);
  for (const auto& [name, type] : e.columns) {
    if (name != id_name) report.keys.push_back(name);
  }
  // A header of one field that lacks a configured column is most likely a file separated by
  // something else than commas; a file of ids alone has one field too, and is fine.
  if (file->header().size() == 1 &&
      (!id_index || std::any_of(props.begin(), props.end(), [](const ResolvedColumn& c) { return !c.index; }))) {
    report.count(SourceReport::Loss::OneFieldHeader, 1);
  }
  const std::uint32_t label_set = new_label_set(LabelSet{e.label});
  const std::size_t first_cell = g_.node_cells.size();
  const std::size_t first_node = g_.node_count();
  std::vector<std::string_view> fields;
  for (std::size_t rows = 0;; ++rows) {
    auto more = file->next_row(fields);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (rows == kSampleRows) reserve_nodes(*file, props.size(), g_.node_cells.size() - first_cell);
    const std::string_view id = cell(fields, id_index);
    if (id.empty()) {
      report.count(SourceReport::Loss::NodeWithoutId, file->line());
      continue;
    }
    const std::uint64_t h = NodeIds::hash(id);
    if (auto known = ids_.find(id, h)) {
      // A node named again gains the file's label, once; its other cells are ignored. Named
      // in an earlier file, that is how a node gets a second label, and only cells are lost.
      if (*known >= first_node || any_cell(fields, props)) {
        report.count(SourceReport::Loss::RepeatedNodeId, file->line());
      }
      std::uint32_t& labels = g_.node_labels[*known];
      labels = relabelled(labels, label_set);
      continue;
    }
    const std::size_t n = g_.node_count();
    if (n >= std::numeric_limits<NodeId>::max()) return std::unexpected(invalid("too many nodes"));
    g_.node_text.append(id);
    g_.node_names.close(n, g_.node_text.size());
    std::uint32_t unfit = 0;
    g_.node_props.close(n, add_cells(fields, props, g_.node_cells, unfit));
    if (unfit != 0) report.count(SourceReport::Loss::UnfitCell, file->line(), unfit);
    g_.node_labels.push_back(label_set);
    ids_.insert(id, static_cast<NodeId>(n), h);
  }
}

std::expected<void, util::IoError> CsvReader::edge_file(const FileEntry& e, std::string_view label,
                                                        SourceReport& report) {
  auto file = CsvFile::open(e.path);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto& header = file->header();
  std::optional<std::size_t> src_index, tgt_index;
  const bool named = std::any_of(header.begin(), header.end(), [](const std::string& h) { return iequals(h, "src_id"); }) &&
                     std::any_of(header.begin(), header.end(), [](const std::string& h) { return iequals(h, "dst_id"); });
  if (named) {
    src_index = file->column("SRC_ID");
    tgt_index = file->column("DST_ID");
  } else if (header.size() == 1) {
    report.count(SourceReport::Loss::OneFieldHeader, 1);
    report.skipped = true;
    return {};
  } else {
    src_index = file->column(header[0]);
    tgt_index = file->column(header[1]);
  }
  const std::optional<std::size_t> vid_index = file->column("vid");
  const auto props = resolve(*file, e.columns, [](const std::string& n) {
    const std::string l = lowered(n);
    return l != "vid" && l != "src_id" && l != "dst_id";
  });
  report.labels.emplace_back(label);
  for (const ResolvedColumn& c : props) report.keys.push_back(g_.keys[c.key]);
  g_.edge_runs.push_back(
      ImportGraph::EdgeRun{g_.edge_count(), new_label_set(LabelSet{label}), !vid_index});
  // Rows are taken in batches: the endpoints of a whole batch are looked up in the node table
  // at random, so their slots are fetched ahead, all at once, before any is read.
  batch_.clear();
  batch_text_.clear();
  batch_cells_.clear();
  const std::size_t first_cell = g_.edge_cells.size();
  std::vector<std::string_view> fields;
  for (std::size_t rows = 0;; ++rows) {
    auto more = file->next_row(fields);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return add_edges(report);
    if (rows == kSampleRows) {
      reserve_edges(*file, props.size(), g_.edge_cells.size() + batch_cells_.size() - first_cell, vid_index.has_value());
    }
    PendingEdge p;
    auto keep = [&](std::string_view text) {
      const std::size_t at = batch_text_.size();
      batch_text_.append(text);
      return std::pair<std::size_t, std::size_t>(at, text.size());
    };
    const std::string_view s_name = cell(fields, src_index), t_name = cell(fields, tgt_index);
    p.src_hash = NodeIds::hash(s_name);
    p.tgt_hash = NodeIds::hash(t_name);
    ids_.prefetch(p.src_hash);
    ids_.prefetch(p.tgt_hash);
    p.src = keep(s_name);
    p.tgt = keep(t_name);
    if (vid_index) p.name = keep(cell(fields, vid_index));
    p.cells_end = add_cells(fields, props, batch_cells_, p.unfit);
    p.line = file->line();
    batch_.push_back(p);
    if (batch_.size() == kBatch) {
      if (auto r = add_edges(report); !r) return r;
    }
  }
}

std::expected<void, util::IoError> CsvReader::add_edges(SourceReport& report) {
  std::size_t cells_begin = 0;
  for (const PendingEdge& p : batch_) {
    const std::size_t cells_end = p.cells_end;
    const std::size_t from = std::exchange(cells_begin, cells_end);
    const std::string_view text = batch_text_;
    const auto s = ids_.find(text.substr(p.src.first, p.src.second), p.src_hash);
    const auto t = s ? ids_.find(text.substr(p.tgt.first, p.tgt.second), p.tgt_hash) : std::nullopt;
    if (!t) {
      report.count(SourceReport::Loss::UnknownEndpoint, p.line);
      continue;
    }
    if (p.unfit != 0) report.count(SourceReport::Loss::UnfitCell, p.line, p.unfit);
    const std::size_t id = g_.edge_count();
    if (id >= std::numeric_limits<EdgeId>::max()) return std::unexpected(invalid("too many edges"));
    g_.edge_text.append(text.substr(p.name.first, p.name.second));
    g_.edge_names.close(id, g_.edge_text.size());
    for (std::size_t c = from; c < cells_end; ++c) g_.edge_cells.push_back(std::move(batch_cells_[c]));
    g_.edge_props.close(id, g_.edge_cells.size());
    g_.src.push_back(*s);
    g_.tgt.push_back(*t);
  }
  batch_.clear();
  batch_text_.clear();
  batch_cells_.clear();
  return {};
}

}  // namespace

std::expected<ImportGraph, util::IoError> load_csv_import(const std::string& dir, ImportReport* report) {
  auto entries = read_config(dir);
  if (!entries) return std::unexpected(std::move(entries.error()));

  CsvReader reader;
  ImportReport reports;
  reports.reserve(entries->size());
  auto report_of = [&](const FileEntry& e) -> SourceReport& {
    reports.emplace_back().source = e.path;
    return reports.back();
  };
  // Reserved whole first: growing it while a label is copied in, when that copy cannot get
  // memory, left the new array behind.
  std::vector<std::string> node_types;
  node_types.reserve(entries->size());
  for (const FileEntry& e : *entries) {
    if (e.edge) continue;
    node_types.push_back(e.label);
    if (auto ok = reader.node_file(e, report_of(e)); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const FileEntry& e : *entries) {
    if (!e.edge) continue;
    const std::string label = node_types.empty() ? e.label : strip_node_types(e.label, node_types);
    if (auto ok = reader.edge_file(e, label, report_of(e)); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (report != nullptr) std::move(reports.begin(), reports.end(), std::back_inserter(*report));
  return std::move(reader).take();
}

std::expected<MemoryGraphStore, util::IoError> load_from_csv_dir(const std::string& dir, ImportReport* report) {
  auto g = load_csv_import(dir, report);
  if (!g) return std::unexpected(std::move(g.error()));
  auto store = std::move(*g).to_memory_graph();
  if (!store) return std::unexpected(invalid(std::move(store.error().message)));
  return std::move(*store);
}

}  // namespace torvel::model
