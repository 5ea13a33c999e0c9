// CSV directory import: a directory holding "spanner_import_config.json" and the CSV files it
// lists becomes a MemoryGraphStore.
//
// Node files are read first, in configuration order, then edge files. Labels come from file
// names (edge labels lose the node type names they start or end with), properties are typed by
// the configured column types, and every edge is directed. The importer is lenient by design:
// rows without an id, edges to unknown nodes and cells that do not fit their type are dropped,
// and counted per file in the report a caller may ask for. A byte-order mark at the start of a
// file is skipped. It only reads files and keeps no state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/graph.h"
#include "model/import_graph.h"
#include "model/import_report.h"
#include "model/value.h"
#include "util/error.h"

namespace torvel::util {
class Json;
}

namespace torvel::model {

// Builds the graph of a CSV import directory. Errors: the I/O error of a file that cannot be
// read (or a line that is not UTF-8); InvalidData for a configuration that is not JSON (the
// reader's message), "missing 'files' array", "missing 'columns'", a file entry without a usable
// "path", a repeated configuration member, "empty CSV" for a file without any line, and
// "{path}: a quote opened at line L is never closed". With `report`, a successful import
// appends one entry per CSV file read to it, in reading order (node files first).
std::expected<MemoryGraphStore, util::IoError> load_from_csv_dir(const std::string& dir,
                                                                 ImportReport* report = nullptr);
// The same graph in the importer's compact form, with the same errors and report.
std::expected<ImportGraph, util::IoError> load_csv_import(const std::string& dir, ImportReport* report = nullptr);

// Reads a CSV file record by record through one buffer, read in large blocks and grown only
// for a record longer than it: the header first, then the data rows. A record is one line, or
// several when a quoted field holds line breaks; its fields are views into the buffer unless
// it holds quotes.
class CsvFile {
 public:
  // Opens the file and reads its header, after a byte-order mark if there is one; a file
  // without any line is InvalidData "empty CSV", and anything but a regular file is InvalidData
  // "{path}: not a regular file". A quote still open at the end of the file, which would make
  // every later line part of one field, is InvalidData "{path}: a quote opened at line L is
  // never closed", from whichever call reaches it.
  static std::expected<CsvFile, util::IoError> open(const std::string& path);

  CsvFile(CsvFile&& o) noexcept;
  CsvFile& operator=(CsvFile&&) = delete;
  CsvFile(const CsvFile&) = delete;
  ~CsvFile();

  const std::vector<std::string>& header() const { return header_; }
  // The next data row's fields (records that are empty or white space are skipped); false at
  // the end of the file. The fields are valid until the next call.
  std::expected<bool, util::IoError> next_row(std::vector<std::string_view>& fields);
  // The line the last record handed out starts on (the header's is 1).
  std::uint64_t line() const { return line_; }

  // Where a header name is found ignoring ASCII case, as a row lookup sees it: of names equal
  // but for case an exact match is preferred, else the first in header order; of identical names
  // the later column's cell wins.
  std::optional<std::size_t> column(std::string_view name) const;

  // Lines not yet handed out (a last line without a line feed counts): at least as many as the
  // rows that remain. Reads the rest of the file once more, without moving the reading
  // position; 0 when that fails.
  std::uint64_t lines_left() const;
  // Bytes not yet handed out, by the file's size: at least as many as the non-empty cells that
  // remain. 0 when the size cannot be read.
  std::uint64_t bytes_left() const;

 private:
  CsvFile(int fd, std::string path, std::vector<char> buf) noexcept
      : fd_(fd), path_(std::move(path)), buf_(std::move(buf)) {}
  // The next record, a view into the buffer valid until the next call.
  std::expected<bool, util::IoError> next_record(std::string_view& record);
  // The error for `record`, read to the end of the file with a quote still open.
  util::IoError unclosed_quote(std::string_view record) const;
  // Reads more of the file after the unread bytes; false at its end.
  std::expected<bool, util::IoError> fill();
  static std::expected<bool, util::IoError> validated(std::string_view line);

  static constexpr std::size_t kBufferSize = std::size_t{1} << 18;
  int fd_ = -1;
  std::string path_;  // as opened, for messages
  std::vector<std::string> header_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;  // unread bytes are buf_[pos_, len_)
  bool eof_ = false;
  std::uint64_t read_ = 0;           // bytes read from the file
  std::uint64_t line_ = 0;           // the line the last record starts on
  std::uint64_t next_line_ = 1;      // the line the next record starts on
  std::vector<std::string> quoted_;  // scratch: the fields of a record with quotes
};

// Splits one line at `separator`: a double quote toggles quoting (and is dropped), "" inside
// quotes is one quote, and every field is trimmed of White_Space. Always at least one field.
std::vector<std::string> parse_csv_line(std::string_view line, char separator);
void parse_csv_line_into(std::string_view line, char separator, std::vector<std::string>& out);

// The property value of one non-empty cell under a configured type name, or nothing when the
// cell does not fit: INT64, FLOAT/FLOAT64/DOUBLE, BOOL, and text (a cell starting with "{" or
// "[" that is one JSON document without null becomes a List or Record).
std::optional<Value> cell_value(std::string_view cell, std::string_view type_name);

// A JSON value as a Value (integers that fit i64 are Int, other numbers Float); nothing when a
// null occurs anywhere in it.
std::optional<Value> json_to_value(const util::Json& json);

// The file stem of a path: its last component without the last extension (a leading dot starts
// none). Nothing when there is no last component ("", "/", "..", "a/..").
std::optional<std::string> infer_node_label(std::string_view path);

// An edge label without the node type names it starts and ends with (longest names first, "_"
// separators dropped); the label itself when stripping would leave nothing.
std::string strip_node_types(std::string_view label, std::span<const std::string> names);

}  // namespace torvel::model
