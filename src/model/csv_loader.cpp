#include "model/csv_loader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <utility>

#include "model/text_file.h"
#include "util/huge_pages.h"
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
  // A special file could block the import or feed it without end.
  auto fd = open_for_reading(path, FileKind::Regular);
  if (!fd) return std::unexpected(std::move(fd.error()));
  CsvFile f(*fd, std::move(buf));
  auto got = f.next_record(f.line_);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::unexpected(invalid("empty CSV"));
  parse_csv_line_into(f.line_, ',', f.header_);
  return f;
}

CsvFile::CsvFile(CsvFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      header_(std::move(o.header_)),
      buf_(std::move(o.buf_)),
      pos_(o.pos_),
      len_(o.len_),
      eof_(o.eof_),
      read_(o.read_),
      line_(std::move(o.line_)),
      continued_(std::move(o.continued_)),
      crlf_(o.crlf_) {}

CsvFile::~CsvFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<bool, util::IoError> CsvFile::next_line(std::string& line) {
  line.clear();
  crlf_ = false;
  bool any = false;  // a byte of this line was seen (an empty line before "\n" counts)
  for (;;) {
    if (pos_ == len_) {
      if (eof_) break;
      ssize_t got;
      do {
        got = ::read(fd_, buf_.data(), buf_.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) return std::unexpected(util::IoError::from_errno(errno));
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
      read_ += len_;
      if (got == 0) {
        eof_ = true;
        break;
      }
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    if (nl == nullptr) {
      line.append(start, len_ - pos_);
      pos_ = len_;
      any = true;
      continue;
    }
    const auto take = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
    line.append(start, take);
    pos_ += take + 1;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      crlf_ = true;
    }
    any = true;
    return validated(line);
  }
  if (!any) return false;
  return validated(line);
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

std::expected<bool, util::IoError> CsvFile::validated(const std::string& line) {
  if (!util::validate_utf8(line)) return std::unexpected(invalid("stream did not contain valid UTF-8"));
  return true;
}

namespace {

// Whether a quote is still open at the end of `text`: every quote toggles quoting, and the
// doubled quote that stands for one inside quotes toggles twice.
bool quote_open(std::string_view text) { return std::count(text.begin(), text.end(), '"') % 2 != 0; }

}  // namespace

std::expected<bool, util::IoError> CsvFile::next_record(std::string& record) {
  auto got = next_line(record);
  if (!got || !*got) return got;
  // Inside quotes a line break belongs to the field, as written; a quote still open at the end
  // of the file ends the field there.
  bool open = quote_open(record);
  while (open) {
    const bool crlf = crlf_;
    auto more = next_line(continued_);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    record += crlf ? "\r\n" : "\n";
    record += continued_;
    open = open != quote_open(continued_);
  }
  return true;
}

std::expected<bool, util::IoError> CsvFile::next_row(std::vector<std::string>& fields) {
  for (;;) {
    auto got = next_record(line_);
    if (!got || !*got) return got;
    if (util::trim_white_space(line_).empty()) continue;
    parse_csv_line_into(line_, ',', fields);
    return true;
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

std::optional<Value> cell_value(std::string_view cell, std::string_view type) {
  if (type == "INT64") {
    if (auto i = util::parse_i64(cell)) return Value(*i);
    return std::nullopt;
  }
  if (type == "FLOAT" || type == "FLOAT64" || type == "DOUBLE") {
    if (auto f = util::parse_f64(cell)) return Value(*f);
    return std::nullopt;
  }
  if (type == "BOOL") return Value(cell == "1" || iequals(cell, "true"));
  if (!cell.empty() && (cell.front() == '{' || cell.front() == '[')) {
    if (auto j = util::parse_json(cell)) {
      if (auto v = json_to_value(*j)) return v;
    }
  }
  return Value(std::string(cell));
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
  auto doc = util::parse_json(*text);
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
  std::string name;  // as configured: the property key
  std::string type;
  std::optional<std::size_t> index;
};

std::vector<ResolvedColumn> resolve(const CsvFile& f, const Columns& cols,
                                    const std::function<bool(const std::string&)>& keep) {
  std::vector<ResolvedColumn> out;
  for (const auto& [name, type] : cols) {
    if (keep(name)) out.push_back({name, type, f.column(name)});
  }
  return out;
}

std::string_view cell(const std::vector<std::string>& fields, std::optional<std::size_t> index) {
  if (!index || *index >= fields.size()) return {};
  return fields[*index];
}

PropertyMap extract_props(const std::vector<std::string>& fields,
                          const std::vector<ResolvedColumn>& cols) {
  PropertyMap props;
  props.reserve(cols.size());
  for (const ResolvedColumn& c : cols) {
    const std::string_view text = cell(fields, c.index);
    if (text.empty()) continue;
    if (auto v = cell_value(text, c.type)) props.insert_or_assign(c.name, std::move(*v));
  }
  return props;
}

struct CsvGraph {
  std::vector<std::string> node_names;
  std::vector<LabelType> node_labels;
  std::vector<PropertyMap> node_props;
  std::vector<std::string> edge_names;
  std::vector<LabelType> edge_labels;
  std::vector<PropertyMap> edge_props;
  std::vector<NodeId> src, tgt;
  TextMap<NodeId> ids;  // node id text -> node index, exact

  void reserve_nodes(std::size_t more) {
    const std::size_t n = node_names.size() + more;
    util::reserve_huge(node_names, n);
    util::reserve_huge(node_labels, n);
    util::reserve_huge(node_props, n);
    try {
      ids.reserve(n);
    } catch (const std::bad_alloc&) {
      // Only a hint, as above: the table grows as the rows come.
    }
  }
  void reserve_edges(std::size_t more) {
    const std::size_t m = edge_names.size() + more;
    util::reserve_huge(edge_names, m);
    util::reserve_huge(edge_labels, m);
    util::reserve_huge(edge_props, m);
    util::reserve_huge(src, m);
    util::reserve_huge(tgt, m);
  }
};

// The lists are presized once per file instead of doubling: each doubling moves every element
// and touches twice the memory. Small files never pay for the count; larger ones are presized,
// after their first rows, for as many rows as they have lines left, which no row can
// outnumber: a file of a few long lines does not make the import reserve for millions of rows.
constexpr std::size_t kSampleRows = 1024;

std::size_t expected_more_rows(const CsvFile& f) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(f.lines_left(), SIZE_MAX / 2));
}

bool carries(const LabelType& t, std::string_view label) {
  std::vector<std::string_view> names;
  append_label_names(t, names);
  return std::find(names.begin(), names.end(), label) != names.end();
}

std::expected<void, util::IoError> load_node_file(const FileEntry& e, CsvGraph& g) {
  auto file = CsvFile::open(e.path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string id_name = node_id_column(e.columns, e.label);
  const std::optional<std::size_t> id_index = file->column(id_name);
  const auto props = resolve(*file, e.columns, [&](const std::string& n) { return n != id_name; });
  std::vector<std::string> fields;
  for (std::size_t rows = 0;; ++rows) {
    auto more = file->next_row(fields);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (rows == kSampleRows) g.reserve_nodes(expected_more_rows(*file));
    const std::string_view id = cell(fields, id_index);
    if (id.empty()) continue;
    if (auto it = g.ids.find(id); it != g.ids.end()) {
      // A node named again gains the file's label, once; its other cells are ignored.
      LabelType& labels = g.node_labels[it->second];
      if (!carries(labels, e.label)) {
        labels = LabelType::and_of(std::move(labels), LabelType::label(e.label));
      }
      continue;
    }
    const auto n = static_cast<NodeId>(g.node_names.size());
    g.ids.emplace(id, n);
    g.node_names.emplace_back(id);
    g.node_labels.push_back(LabelType::label(e.label));
    g.node_props.push_back(extract_props(fields, props));
  }
}

std::expected<void, util::IoError> load_edge_file(const FileEntry& e, std::string_view label,
                                                  CsvGraph& g) {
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
  const LabelType edge_label = LabelType::label(std::string(label));
  std::vector<std::string> fields;
  for (std::size_t rows = 0;; ++rows) {
    auto more = file->next_row(fields);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (rows == kSampleRows) g.reserve_edges(expected_more_rows(*file));
    const auto s = g.ids.find(cell(fields, src_index));
    if (s == g.ids.end()) continue;
    const auto t = g.ids.find(cell(fields, tgt_index));
    if (t == g.ids.end()) continue;
    g.edge_names.push_back(vid_index ? std::string(cell(fields, vid_index))
                                     : "e" + std::to_string(g.edge_names.size()));
    g.edge_labels.push_back(edge_label);
    g.edge_props.push_back(extract_props(fields, props));
    g.src.push_back(s->second);
    g.tgt.push_back(t->second);
  }
}

}  // namespace

std::expected<MemoryGraphStore, util::IoError> load_from_csv_dir(const std::string& dir) {
  auto entries = read_config(dir);
  if (!entries) return std::unexpected(std::move(entries.error()));

  CsvGraph g;
  // Reserved whole first: growing it while a label is copied in, when that copy cannot get
  // memory, left the new array behind.
  std::vector<std::string> node_types;
  node_types.reserve(entries->size());
  for (const FileEntry& e : *entries) {
    if (e.edge) continue;
    node_types.push_back(e.label);
    if (auto ok = load_node_file(e, g); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const FileEntry& e : *entries) {
    if (!e.edge) continue;
    const std::string label = node_types.empty() ? e.label : strip_node_types(e.label, node_types);
    if (auto ok = load_edge_file(e, label, g); !ok) return std::unexpected(std::move(ok.error()));
  }
  std::vector<bool> directed(g.src.size(), true);
  auto store = MemoryGraphStore::from_raw(
      std::move(g.node_names), std::move(g.node_labels), std::move(g.node_props),
      std::move(g.edge_names), std::move(g.edge_labels), std::move(g.edge_props), std::move(g.src),
      std::move(g.tgt), std::move(directed));
  if (!store) return std::unexpected(invalid(std::move(store.error().message)));
  return std::move(*store);
}

}  // namespace torvel::model
