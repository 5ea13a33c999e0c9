// Whole-file text reading and the position text of JSON reader errors, shared by the importers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/error.h"

namespace torvel::model {

// Whether a reader accepts any file it can open, or regular files only.
enum class FileKind : std::uint8_t { Any, Regular };

// Opens `path` for reading. With FileKind::Regular, a FIFO, a device or a directory is refused
// with InvalidData "{path}: not a regular file", and opening one never blocks (a FIFO without
// a writer, an endless device). Returns the descriptor (close-on-exec); the caller closes it.
std::expected<int, util::IoError> open_for_reading(const std::string& path, FileKind kind);

// The whole file as UTF-8 text. A system failure keeps its errno text; bytes that are not
// UTF-8 give InvalidData "stream did not contain valid UTF-8".
std::expected<std::string, util::IoError> read_text_file(const std::string& path,
                                                         FileKind kind = FileKind::Any);

// `text` without the UTF-8 byte-order mark it may start with: editors and spreadsheets write
// one, and it is no part of the first name or value.
std::string_view without_bom(std::string_view text);

// "{message} at line L column C" for a byte offset into text (both 1-based; the column counts
// characters). The message loses a trailing full stop.
std::string with_position(std::string message, std::string_view text, std::size_t offset);

// The JSON reader's own text for one of its error codes.
std::string json_reader_message(int code);

}  // namespace torvel::model
