#include "parser/names.h"

#include <string>

#include "parser/grammar.h"
#include "parser/lexer.h"

namespace torvel::parser {

namespace {

bool word(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A word alone is one token: a name, or a keyword that some places of the grammar take as a
// name. Those are asked of the grammar itself, in the place the name would stand.
bool writable(std::string_view name, std::string_view before, std::string_view after) {
  if (!word(name)) return false;
  auto tokens = Lexer::tokenize(name);
  if (!tokens) return false;
  if (tokens->front().is(TokenKind::Name)) return true;
  std::string query(before);
  query.append(name).append(after);
  return parse_query(query).has_value();
}

}  // namespace

bool label_writable(std::string_view name) { return writable(name, "MATCH (x:", ") RETURN x"); }

bool property_writable(std::string_view name) { return writable(name, "MATCH (x) RETURN x.", ""); }

}  // namespace torvel::parser
