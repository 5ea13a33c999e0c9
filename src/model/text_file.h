// Whole-file text reading and the position text of JSON reader errors, shared by the importers.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "util/error.h"

namespace torvel::model {

// The whole file as UTF-8 text. A system failure keeps its errno text; bytes that are not
// UTF-8 give InvalidData "stream did not contain valid UTF-8".
std::expected<std::string, util::IoError> read_text_file(const std::string& path);

// "{message} at line L column C" for a byte offset into text (both 1-based; the column counts
// characters). The message loses a trailing full stop.
std::string with_position(std::string message, std::string_view text, std::size_t offset);

// The JSON reader's own text for one of its error codes.
std::string json_reader_message(int code);

}  // namespace torvel::model
