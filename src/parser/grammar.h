// The parser's entry points: statement text to syntax tree, or the parser's error text.
//
// Both entry points tokenize the text (a lexer error is returned unchanged), run the
// recursive-descent grammar (parser/grammar_rules.h) and require the whole text to be used:
// after the statement one optional ";" and then the end, else "unexpected token {} at position
// {}" (positions count tokens from 0). There is no recovery and no partial tree.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "syntax/path_pattern.h"
#include "syntax/query.h"
#include "syntax/statement.h"
#include "util/switches.h"

namespace torvel::parser {

// One query (MATCH ... RETURN ...). The query compiler's entry: it parses the text of a
// Statement::Query again, so every query that parse_statement accepts parses here to the same
// tree.
std::expected<syntax::Query, std::string> parse_query(std::string_view text, const util::Switches& switches);

// One statement of any kind: query, data modification, graph-type or index statement.
std::expected<syntax::Statement, std::string> parse_statement(std::string_view text, const util::Switches& switches);

// The two above under the switches the environment holds now (for callers without a
// connection).
std::expected<syntax::Query, std::string> parse_query(std::string_view text);
std::expected<syntax::Statement, std::string> parse_statement(std::string_view text);

// Nothing when `pattern` may be inserted, else the message naming the first construct an
// INSERT pattern cannot hold (any-direction edge, union, WHERE, repetition, "?", comma join,
// path prefix, path variable). Only the shape is judged, not the descriptors.
std::expected<void, std::string> validate_insert_pattern(const syntax::PathPattern& pattern);

}  // namespace torvel::parser
