// The small type languages of the query text: label expressions, value types, schema value
// types, and the body of CREATE GRAPH TYPE.
#include "parser/grammar_rules.h"

namespace torvel::parser {

using syntax::TypeElement;
using typing::DescriptorType;
using typing::LabelType;
using typing::PropertyType;
using typing::SimpleType;
using typing::VariableType;

// --- Label expressions -------------------------------------------------------------------------

Parsed<LabelType> Grammar::label_pattern() {
  // "|" binds loosest, then "&", then "!": A|B&!C becomes or_of(A, and_of(B, neg(C))), because
  // each operand here is a whole label_term.
  Parsed<LabelType> r = label_term();
  // A label without "|" skips the fold, so it opens no Chain. absorb replaces the tree in r with
  // the fold's error if a later operand fails.
  if (r && check(TokenKind::Pipe)) absorb(r, fold_label_or(*r));
  return r;
}

// Folds to the left: A|B|C gives or_of(or_of(A, B), C) and grows the chain twice. The destructor
// of `chain` gives that height back on success and on error alike.
Parsed<void> Grammar::fold_label_or(LabelType& left) {
  Chain chain(*this);
  while (check(TokenKind::Pipe)) {
    // The limit is checked while the "|" is still current, before anything is consumed or the tree
    // gets taller.
    TORVEL_TRY(chain.grow());
    advance();
    Parsed<LabelType> right = label_term();
    if (!right) return std::unexpected(std::move(right).error());
    left = LabelType::or_of(std::move(left), std::move(*right));
  }
  return {};
}

Parsed<LabelType> Grammar::label_term() {
  Parsed<LabelType> r = label_factor();
  if (r && check(TokenKind::Amp)) absorb(r, fold_label_and(*r));
  return r;
}

Parsed<void> Grammar::fold_label_and(LabelType& left) {
  Chain chain(*this);
  while (check(TokenKind::Amp)) {
    TORVEL_TRY(chain.grow());
    advance();
    Parsed<LabelType> right = label_factor();
    if (!right) return std::unexpected(std::move(right).error());
    left = LabelType::and_of(std::move(left), std::move(*right));
  }
  return {};
}

// Takes at most one "!". In !!A the second one reaches label_primary and fails with "expected
// label, got Bang", while !(!A) parses through label_group.
Parsed<LabelType> Grammar::label_factor() {
  const bool negated = eat(TokenKind::Bang);
  Parsed<LabelType> r = label_primary();
  if (r && negated) *r = LabelType::neg(std::move(*r));
  return r;
}

// Reserved words arrive as their own token kinds and end in the default branch, so "limit" cannot
// be a label but "Limit", which the lexer leaves a Name, can.
Parsed<LabelType> Grammar::label_primary() {
  switch (current().kind()) {
    case TokenKind::LParen:
      return label_group();
    case TokenKind::Name:
      return LabelType::label(advance().text());
    case TokenKind::Star:
    // Only the upper-case ANY is lexed as Any; "any" is a plain Name and so becomes a label with
    // that text.
    case TokenKind::Any:
      advance();
      return LabelType::star();
    default:
      return std::unexpected("expected label, got " + current().debug_text());
  }
}

Parsed<LabelType> Grammar::label_group() {
  // The level is entered before "(" is consumed, so a depth error reports the position of that
  // token. `level` must stay alive until the return, since its destructor leaves the level.
  TORVEL_ASSIGN(Level level, nest());
  advance();
  Parsed<LabelType> inner = label_pattern();
  if (inner) absorb(inner, expect(TokenKind::RParen));
  return inner;
}

// --- Value types -------------------------------------------------------------------------------

Parsed<SimpleType> Grammar::simple_type() {
  // Only "[" and "{" open a nested type here; LIST<T> belongs to the schema types, and LIST falls
  // through to the error below.
  if (check(TokenKind::LBracket) || check(TokenKind::LBrace)) return nested_type(false);
  const Token& t = advance();
  switch (t.kind()) {
    case TokenKind::Int: return SimpleType::z();
    case TokenKind::Float: return SimpleType::f();
    case TokenKind::Bool: return SimpleType::b();
    case TokenKind::Str: return SimpleType::s();
    case TokenKind::Any:
    case TokenKind::Star:
      return SimpleType::star();
    default:
      return std::unexpected("expected type (int/float/bool/str/*/[T]/{k T}), got " +
                             t.debug_text());
  }
}

// `schema` selects the grammar for everything inside the brackets, so unions and LIST<T> are
// accepted at any depth of a schema type and at none of a plain one.
Parsed<SimpleType> Grammar::nested_type(bool schema) {
  TORVEL_ASSIGN(Level level, nest());
  // The kind is kept because the closer depends on it: ">" for LIST, "]" for "[".
  const TokenKind opener = advance().kind();
  if (opener == TokenKind::LBrace) return record_type_fields(schema);
  if (opener == TokenKind::List) TORVEL_TRY(expect(TokenKind::Lt));
  Parsed<SimpleType> inner = schema ? schema_simple_type() : simple_type();
  // The lexer never joins two ">", so LIST<LIST<INT>> yields two Gt tokens and each level consumes
  // its own.
  if (inner) absorb(inner, expect(opener == TokenKind::List ? TokenKind::Gt : TokenKind::RBracket));
  if (inner) *inner = SimpleType::list(std::move(*inner));
  return inner;
}

// Expects "{" to be consumed already, and runs inside the level that nested_type holds. An empty
// {} is a record without fields.
Parsed<SimpleType> Grammar::record_type_fields(bool schema) {
  SimpleType::Fields fields;
  if (eat(TokenKind::RBrace)) return SimpleType::record(std::move(fields));
  for (;;) {
    // After a comma this demands another name, so a trailing comma as in {k INT,} fails here.
    const Token& name = advance();
    if (!name.is(TokenKind::Name)) {
      return std::unexpected("expected field name, got " + name.debug_text());
    }
    // The separator is optional and at most one is taken: {k INT}, {k TYPED INT} and {k :: INT}
    // mean the same. A single ":" is not accepted and fails as a type.
    if (!eat(TokenKind::Typed)) eat(TokenKind::DoubleColon);
    Parsed<SimpleType> t = schema ? schema_simple_type() : simple_type();
    if (!t) return std::unexpected(std::move(t).error());
    // A repeated field name is no error; the later type replaces the earlier one.
    fields.insert_or_assign(name.text(), std::move(*t));
    if (eat(TokenKind::Comma)) continue;
    TORVEL_TRY(expect(TokenKind::RBrace));
    return SimpleType::record(std::move(fields));
  }
}

Parsed<SimpleType> Grammar::schema_simple_type() {
  Parsed<SimpleType> r = schema_simple_type_atom();
  if (r && check(TokenKind::Pipe)) absorb(r, fold_schema_union(*r));
  return r;
}

// INT|STRING|BOOL folds to union_of(union_of(INT, STRING), BOOL). Operands are atoms, so the loop
// alone consumes each "|" of this level.
Parsed<void> Grammar::fold_schema_union(SimpleType& left) {
  Chain chain(*this);
  while (check(TokenKind::Pipe)) {
    TORVEL_TRY(chain.grow());
    advance();
    Parsed<SimpleType> right = schema_simple_type_atom();
    if (!right) return std::unexpected(std::move(right).error());
    left = SimpleType::union_of(std::move(left), std::move(*right));
  }
  return {};
}

Parsed<SimpleType> Grammar::schema_simple_type_atom() {
  if (check(TokenKind::List) || check(TokenKind::LBracket) || check(TokenKind::LBrace)) {
    return nested_type(true);
  }
  const Token& t = advance();
  switch (t.kind()) {
    case TokenKind::Int: return SimpleType::z();
    case TokenKind::Float: return SimpleType::f();
    case TokenKind::Bool: return SimpleType::b();
    case TokenKind::Str: return SimpleType::s();
    case TokenKind::Any:
    case TokenKind::Star:
      return SimpleType::star();
    default:
      return std::unexpected(
          "expected schema type (INT/FLOAT/BOOL/STRING/ANY/LIST<T>/[T]/{...}), got " +
          t.debug_text());
  }
}

// --- Graph-type bodies -------------------------------------------------------------------------

Parsed<std::vector<TypeElement>> Grammar::type_body() {
  TORVEL_TRY(expect(TokenKind::LBrace));
  std::vector<TypeElement> elements;
  if (eat(TokenKind::RBrace)) return elements;
  // An element must follow each comma; a trailing one fails in type_node, which expects "(".
  do {
    TORVEL_ASSIGN(TypeElement e, type_element());
    elements.push_back(std::move(e));
  } while (eat(TokenKind::Comma));
  TORVEL_TRY(expect(TokenKind::RBrace));
  return elements;
}

// Reads one node, or one edge with exactly two end nodes. Longer paths do not parse: after
// (:A)-[:R]->(:B) type_body accepts only "," or "}".
Parsed<TypeElement> Grammar::type_element() {
  TORVEL_ASSIGN(DescriptorType first, type_node());
  enum class Shape { Right, Left, Undirected };
  Shape shape;
  switch (current().kind()) {
    case TokenKind::DashLB:
      shape = Shape::Right;
      break;
    case TokenKind::LtDashLB:
      shape = Shape::Left;
      break;
    case TokenKind::TildeLB:
      shape = Shape::Undirected;
      break;
    default:
      // Nothing was consumed after the node, so type_body judges the token that follows.
      return TypeElement::node(VariableType::node(std::move(first)));
  }
  advance();
  TORVEL_ASSIGN(DescriptorType edge, type_edge_filler());
  switch (shape) {
    case Shape::Right:
      // "]->" and "]-" are single tokens, so the closer must be written without spaces; "] ->"
      // arrives as RBracket and RightArrow and is refused.
      if (eat(TokenKind::RBDashGt)) break;
      if (eat(TokenKind::RBDash)) {
        return std::unexpected(
            "schema edge body must be `-[...]->` (right) or `~[...]~` (undirected); got "
            "`-[...]-`");
      }
      return std::unexpected("expected `]->` or `]-` to close edge bracket, got " +
                             current().debug_text());
    case Shape::Left:
      // "<-[...]->" is refused too, as its end is lexed as RBDashGt, not RBDash.
      TORVEL_TRY(expect(TokenKind::RBDash));
      break;
    case Shape::Undirected:
      TORVEL_TRY(expect(TokenKind::RBTilde));
      break;
  }
  TORVEL_ASSIGN(DescriptorType second, type_node());
  VariableType a = VariableType::node(std::move(first));
  VariableType b = VariableType::node(std::move(second));
  switch (shape) {
    case Shape::Right:
      return TypeElement::edge(
          VariableType::edge_directional(std::move(edge), std::move(a), std::move(b)));
    case Shape::Left:
      // (:A)<-[:R]-(:B) is the edge from B to A.
      return TypeElement::edge(
          VariableType::edge_directional(std::move(edge), std::move(b), std::move(a)));
    case Shape::Undirected:
      break;
  }
  return TypeElement::edge(
      VariableType::edge_non_directional(std::move(edge), std::move(a), std::move(b)));
}

Parsed<DescriptorType> Grammar::type_node() {
  TORVEL_TRY(expect(TokenKind::LParen));
  DescriptorType d;
  // A colon may stand without a label, as in (:) or (:{k INT}), which leaves d.label at its
  // default. A name without the colon, as in (A), fails at the expected ")".
  if (eat(TokenKind::Colon) && !check(TokenKind::RParen) && !check(TokenKind::LBrace)) {
    TORVEL_ASSIGN(d.label, label_pattern());
  }
  if (check(TokenKind::LBrace)) {
    TORVEL_ASSIGN(d.props, type_record_closed());
  }
  TORVEL_TRY(expect(TokenKind::RParen));
  return d;
}

// May consume nothing, as for -[]->, and then returns a default descriptor. Unlike in type_node, a
// colon here must be followed by a label expression.
Parsed<DescriptorType> Grammar::type_edge_filler() {
  DescriptorType d;
  if (eat(TokenKind::Colon)) {
    TORVEL_ASSIGN(d.label, label_pattern());
  }
  if (check(TokenKind::LBrace)) {
    TORVEL_ASSIGN(d.props, type_record_closed());
  }
  return d;
}

// Enters no nesting level itself; the property types that recurse do so through nested_type.
Parsed<PropertyType> Grammar::type_record_closed() {
  TORVEL_TRY(expect(TokenKind::LBrace));
  PropertyType::Fields fields;
  if (!eat(TokenKind::RBrace)) {
    for (;;) {
      const Token& name = advance();
      if (!name.is(TokenKind::Name)) {
        return std::unexpected("expected property name, got " + name.debug_text());
      }
      // The type follows the name directly: unlike in record_type_fields, neither TYPED nor "::"
      // may stand between them.
      TORVEL_ASSIGN(SimpleType t, schema_simple_type());
      // As with record fields, the last of several properties with the same name wins.
      fields.insert_or_assign(name.text(), std::move(t));
      if (eat(TokenKind::Comma)) continue;
      TORVEL_TRY(expect(TokenKind::RBrace));
      break;
    }
  }
  return PropertyType::closed(std::move(fields));
}

}  // namespace torvel::parser
