// Graph-type statements (CREATE, USE, DROP, SHOW, VALIDATE GRAPH TYPE, SHOW GRAPH TYPES, SHOW
// CURRENT GRAPH TYPE) and index statements (CREATE [HASH|BTREE] INDEX, DROP INDEX, SHOW
// INDEXES). Every keyword here exists in upper case only.
#include "parser/grammar_rules.h"

namespace torvel::parser {

using syntax::IndexKind;
using syntax::Statement;

// Chooses the rule by the first token. The CREATE, DROP and SHOW rules expect their own keyword
// again, so it must not stay consumed when they are called.
Parsed<Statement> Grammar::catalog_statement() {
  switch (current().kind()) {
    case TokenKind::Create: {
      advance();
      TokenKind second = current().kind();
      // CREATE can only be told apart by its second token. After the look ahead the parser goes
      // back to token 0, which relies on CREATE being the first token of the text.
      rewind(0);
      if (second == TokenKind::Hash || second == TokenKind::BTree || second == TokenKind::Index) {
        return create_index();
      }
      if (second == TokenKind::Graph) return create_graph_type();
      // Steps over CREATE again so that the message shows the token after it.
      advance();
      return std::unexpected(
          "after CREATE, expected GRAPH or INDEX (with optional HASH/BTREE), got " +
          current().debug_text());
    }
    case TokenKind::Drop:
      return drop_statement();
    case TokenKind::Show:
      return show_statement();
    case TokenKind::Use: {
      advance();
      TORVEL_TRY(expect(TokenKind::Graph));
      TORVEL_TRY(expect(TokenKind::TypeKw));
      TORVEL_ASSIGN(auto name, graph_type_name_or_default());
      return Statement(Statement::UseGraphType{std::move(name.first), name.second});
    }
    default: {  // Validate
      TORVEL_TRY(expect(TokenKind::Validate));
      TORVEL_TRY(expect(TokenKind::Graph));
      TORVEL_TRY(expect(TokenKind::TypeKw));
      TORVEL_ASSIGN(auto name, graph_type_name_or_default());
      return Statement(Statement::ValidateGraphType{std::move(name.first)});
    }
  }
}

// Returns the name and whether it was the DEFAULT keyword. The flag is needed because the text
// alone cannot tell the keyword from a name. Callers that treat both alike, such as VALIDATE and
// SHOW, drop it and pass "DEFAULT" on as the name.
Parsed<std::pair<std::string, bool>> Grammar::graph_type_name_or_default() {
  const Token& t = advance();
  if (t.is(TokenKind::Name)) return std::pair<std::string, bool>(t.text(), false);
  if (t.is(TokenKind::Default)) return std::pair<std::string, bool>("DEFAULT", true);
  return std::unexpected("expected graph type name, got " + t.debug_text());
}

Parsed<Statement> Grammar::create_graph_type() {
  TORVEL_TRY(expect(TokenKind::Create));
  TORVEL_TRY(expect(TokenKind::Graph));
  TORVEL_TRY(expect(TokenKind::TypeKw));
  const Token& name = advance();
  // Refuses the keyword and also a name that spells it in another case, such as "Default", which
  // the lexer does not take for the keyword. It comes before the general name check, which would
  // give the keyword a less exact message.
  if (name.is(TokenKind::Default) ||
      (name.is(TokenKind::Name) && ascii_iequals(name.text(), "default"))) {
    return std::unexpected("DEFAULT is a reserved graph type name");
  }
  if (!name.is(TokenKind::Name)) {
    return std::unexpected("expected graph type name, got " + name.debug_text());
  }
  TORVEL_TRY(expect(TokenKind::As));
  TORVEL_ASSIGN(std::vector<syntax::TypeElement> elements, type_body());
  return Statement(Statement::CreateGraphType{name.text(), std::move(elements)});
}

// Reads CREATE [HASH|BTREE] INDEX [name] ON :Label(property) [USING HASH|BTREE], with exactly one
// property.
Parsed<Statement> Grammar::create_index() {
  TORVEL_TRY(expect(TokenKind::Create));
  std::optional<IndexKind> prefix_kind;
  if (eat(TokenKind::BTree)) {
    prefix_kind = IndexKind::BTree;
  } else if (eat(TokenKind::Hash)) {
    prefix_kind = IndexKind::Hash;
  }
  TORVEL_TRY(expect(TokenKind::Index));
  std::optional<std::string> name;
  // The name may be left out: ON is a token kind of its own and cannot be mistaken for one.
  if (check_kind(TokenKind::Name)) name = advance().text();
  TORVEL_TRY(expect(TokenKind::On));
  TORVEL_TRY(expect(TokenKind::Colon));
  const Token& label = advance();
  if (!label.is(TokenKind::Name)) {
    return std::unexpected("expected label name, got " + label.debug_text());
  }
  TORVEL_TRY(expect(TokenKind::LParen));
  const Token& prop = advance();
  if (!prop.is(TokenKind::Name)) {
    return std::unexpected("expected property name, got " + prop.debug_text());
  }
  TORVEL_TRY(expect(TokenKind::RParen));
  std::optional<IndexKind> using_kind;
  if (eat(TokenKind::Using)) {
    const Token& k = advance();
    if (k.is(TokenKind::Hash)) {
      using_kind = IndexKind::Hash;
    } else if (k.is(TokenKind::BTree)) {
      using_kind = IndexKind::BTree;
    } else {
      return std::unexpected("expected HASH or BTREE after USING, got " + k.debug_text());
    }
    // Naming the kind twice is accepted when both agree, as in CREATE HASH INDEX ... USING HASH;
    // only a contradiction is an error.
    if (prefix_kind && *prefix_kind != *using_kind) {
      return std::unexpected("conflicting index kinds: prefix says one, USING says another");
    }
  }
  // The prefix counts first, then USING, then Hash as the default. With BTREE only after USING the
  // result is BTree; with neither it is Hash.
  IndexKind kind = prefix_kind.value_or(using_kind.value_or(IndexKind::Hash));
  return Statement(Statement::CreateIndex{std::move(name), label.text(), prop.text(), kind});
}

Parsed<Statement> Grammar::drop_statement() {
  TORVEL_TRY(expect(TokenKind::Drop));
  if (eat(TokenKind::Graph)) {
    TORVEL_TRY(expect(TokenKind::TypeKw));
    TORVEL_ASSIGN(auto name, graph_type_name_or_default());
    // The flag is set only by the DEFAULT keyword, so this is where dropping the reserved type is
    // refused, before any statement is built.
    if (name.second) {
      return std::unexpected("DEFAULT is a reserved graph type and cannot be dropped");
    }
    return Statement(Statement::DropGraphType{std::move(name.first)});
  }
  if (eat(TokenKind::Index)) {
    // Unlike in CREATE INDEX, the name is required, since it is all that the statement holds to
    // identify the index.
    const Token& name = advance();
    if (!name.is(TokenKind::Name)) {
      return std::unexpected("expected index name, got " + name.debug_text());
    }
    return Statement(Statement::DropIndex{name.text()});
  }
  return std::unexpected("after DROP, expected GRAPH or INDEX, got " + current().debug_text());
}

// Tries INDEXES and CURRENT first; every other form must go on with GRAPH, so an unknown word
// after SHOW is reported by that expect.
Parsed<Statement> Grammar::show_statement() {
  TORVEL_TRY(expect(TokenKind::Show));
  if (eat(TokenKind::Indexes)) return Statement(Statement::ShowIndexes{});
  if (eat(TokenKind::Current)) {
    TORVEL_TRY(expect(TokenKind::Graph));
    TORVEL_TRY(expect(TokenKind::TypeKw));
    return Statement(Statement::ShowCurrentGraphType{});
  }
  TORVEL_TRY(expect(TokenKind::Graph));
  // TYPES and TYPE are different tokens: the plural ends the statement here, while the singular
  // must be followed by a name or DEFAULT.
  if (eat(TokenKind::Types)) return Statement(Statement::ShowGraphTypes{});
  TORVEL_TRY(expect(TokenKind::TypeKw));
  TORVEL_ASSIGN(auto name, graph_type_name_or_default());
  return Statement(Statement::ShowGraphType{std::move(name.first)});
}

}  // namespace torvel::parser
