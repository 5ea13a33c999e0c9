// Data-modification statements with the INSERT restrictions, and the graph-type and index
// statements.
#include <gtest/gtest.h>

#include "parser/grammar_helpers.h"

using namespace torvel::syntax;
using namespace torvel::syntax::build;
using namespace torvel::parser::testing;
using torvel::parser::parse_statement;
using torvel::typing::DescriptorType;
using torvel::typing::LabelType;
using torvel::typing::PropertyType;
using torvel::typing::SimpleType;
using torvel::typing::VariableType;

namespace {

// Any statement would do as the placeholder after a failed parse, since the failure is already
// recorded. Returning one lets the remaining checks of the test run.
Statement parsed(std::string_view text) {
  auto s = parse_statement(text);
  if (!s) {
    ADD_FAILURE() << text << ": " << s.error();
    return Statement(Statement::ShowIndexes{});
  }
  return std::move(*s);
}

// Unwraps the data-modification part as a copy, because the parsed statement is local. After a
// failed parse the placeholder from parsed() is of another kind, so a second failure is recorded
// and an empty SET is returned. Only the first of the two messages tells the cause.
DmStatement dm(std::string_view text) {
  Statement s = parsed(text);
  if (const auto* d = s.get_if<DmStatement>()) return *d;
  ADD_FAILURE() << text << ": not a data-modification statement";
  return DmStatement{{}, DmOp{DmOp::Set{}}, std::nullopt, std::nullopt};
}

// Shared by the tests below so that their tables can all be passed to check_failures, whatever
// their length.
struct Failure {
  const char* text;
  const char* error;
};

// Uses the statement entry alone, as these texts are mostly not queries. Failures are not fatal,
// so one run lists every wrong message of a table.
void check_failures(std::span<const Failure> cases) {
  for (const auto& c : cases) EXPECT_EQ(statement_error(c.text), c.error) << c.text;
}

}  // namespace

TEST(GrammarDm, Insert) {
  DmStatement one = dm("INSERT (a:Person {name: 'x'})-[:KNOWS]->(b:Person)");
  EXPECT_TRUE(one.matches.empty());
  ASSERT_NE(one.op.get_if<DmOp::Insert>(), nullptr);
  ASSERT_EQ(one.op.get_if<DmOp::Insert>()->patterns.size(), 1u);
  // Compared with the tree of the ordinary pattern parser, so INSERT must not build its own form
  // of labels, properties or edges. The dereference relies on this text being a valid pattern.
  EXPECT_EQ(one.op.get_if<DmOp::Insert>()->patterns[0],
            *parse_pattern("(a:Person {name: 'x'})-[:KNOWS]->(b:Person)"));
  EXPECT_FALSE(one.returns.has_value());
  EXPECT_FALSE(one.limit.has_value());

  DmStatement two = dm("INSERT (a), (b)");
  // The comma list stays a list of patterns here. In a MATCH clause the same text would become one
  // join.
  EXPECT_EQ(two.op, (DmOp{DmOp::Insert{{node("a"), node("b")}}}));
  // Together the next three lines cover the accepted directions: undirected, left and right, with
  // and without brackets. Only the form without any direction is refused below.
  EXPECT_EQ(dm("INSERT (a)~[e]~(b)").op.kind(), DmOpKind::Insert);
  EXPECT_EQ(dm("INSERT (a)<-[e]-(b)").op.kind(), DmOpKind::Insert);
  EXPECT_EQ(dm("INSERT (a)-->(b)<--(c)~(d)").op.kind(), DmOpKind::Insert);

  // The two comma patterns count as one match statement. RETURN and LIMIT may follow the
  // modification and are stored beside it, not in the matches.
  DmStatement matched = dm("MATCH (a), (b) WHERE a.id = 1 INSERT (a)-[:R]->(b) RETURN a LIMIT 3");
  EXPECT_EQ(matched.matches.size(), 1u);
  EXPECT_EQ(matched.returns->size(), 1u);
  EXPECT_EQ(matched.limit, 3u);

  // Messages follow the tree shape, not the spelling: a WHERE in a node, an edge or a group
  // becomes a filter and gives one message, and `{2}` and `*` are both repeats. `?` has a shape
  // and a message of its own. The texts parse as patterns first and are refused afterwards, except
  // for the last three, which already fail in the parser.
  const Failure cases[] = {
      {"INSERT (a)-[e]-(b)",
       "INSERT patterns cannot use any-direction edges (-[]-); pick a direction (§16.5)"},
      {"INSERT (a)-(b)",
       "INSERT patterns cannot use any-direction edges (-[]-); pick a direction (§16.5)"},
      {"INSERT (a)-[e]->(b) | (c)", "INSERT patterns cannot use | union (§16.5)"},
      {"INSERT (a WHERE a.x = 1)", "INSERT patterns cannot have WHERE filters (§16.5)"},
      {"INSERT (a)-[e WHERE e.x]->(b)", "INSERT patterns cannot have WHERE filters (§16.5)"},
      {"INSERT ((a)-[e]->(b) WHERE e.x)", "INSERT patterns cannot have WHERE filters (§16.5)"},
      {"INSERT (a)-[e]->{2}(b)", "INSERT patterns cannot use {n,m} repetition (§16.5)"},
      {"INSERT (a)-[e]->*(b)", "INSERT patterns cannot use {n,m} repetition (§16.5)"},
      {"INSERT (a)-[e]->?(b)", "INSERT patterns cannot use ? optional (§16.5)"},
      // Each pattern is judged before the next is read.
      {"INSERT (a)-[e]-(b), (c",
       "INSERT patterns cannot use any-direction edges (-[]-); pick a direction (§16.5)"},
      {"INSERT (a), (b)-(c)",
       "INSERT patterns cannot use any-direction edges (-[]-); pick a direction (§16.5)"},
      // Neither a path variable nor a prefix is read here.
      {"INSERT p = (a)", "expected path pattern, got Name(\"p\")"},
      {"INSERT TRAIL (a)", "expected path pattern, got Name(\"TRAIL\")"},
      {"INSERT", "expected path pattern, got Eof"},
  };
  check_failures(cases);
}

// Shapes the grammar never builds inside INSERT still have their messages.
TEST(GrammarDm, ValidateInsertPatternShapes) {
  using torvel::parser::validate_insert_pattern;
  // Gives accepted patterns a fixed text, so that success and failure can be compared in the same
  // way.
  auto error = [](const PathPattern& p) {
    auto r = validate_insert_pattern(p);
    return r ? std::string("<ok>") : r.error();
  };
  EXPECT_EQ(error(PathPattern::join(node("a"), node("b"))),
            "INSERT path patterns inside one statement use comma at the top level only (§13.2)");
  EXPECT_EQ(error(PathPattern::selected(PathPrefix{PathMode::Trail, PathSearch::all()}, node("a"))),
            "INSERT patterns cannot carry a path pattern prefix "
            "(WALK/TRAIL/SIMPLE/ACYCLIC/ALL/ANY/SHORTEST) (§16.5)");
  EXPECT_EQ(error(PathPattern::named("p", node("a"))),
            "INSERT patterns cannot bind a path variable (`p = ...`) (§16.5)");
  // Descriptors are not judged; the first offending part in concatenation order wins.
  EXPECT_EQ(error(chain({node("a"), right("e"), node("b")})), "<ok>");
  // Holds two offending parts, the optional node and then the edge without direction. The expected
  // message is that of the node, which fixes the order of the walk.
  EXPECT_EQ(error(chain({PathPattern::questioned(node("a")), PathPattern::edge_any_direction(std::nullopt)})),
            "INSERT patterns cannot use ? optional (§16.5)");
}

TEST(GrammarDm, SetRemoveDelete) {
  // `n:Adult` and `n IS Senior` are two spellings of the same kind of item, and items keep their
  // source order.
  DmStatement set = dm("MATCH (n) SET n.age = n.age + 1, n:Adult, n IS Senior");
  const auto* items = set.op.get_if<DmOp::Set>();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->items.size(), 3u);
  EXPECT_EQ(items->items[0], (SetItem{SetItem::Property{
                                 "n", "age", bin(BinOp::Add, Expr::attr("n", "age"), lit(1))}}));
  EXPECT_EQ(items->items[1], (SetItem{SetItem::Label{"n", "Adult"}}));
  EXPECT_EQ(items->items[2], (SetItem{SetItem::Label{"n", "Senior"}}));

  // An empty map is still an item that replaces all properties, with no entries. It must not
  // vanish from the list, or the statement would do nothing.
  EXPECT_EQ(dm("MATCH (n) SET n = {}").op, (DmOp{DmOp::Set{{SetItem{SetItem::AllProperties{"n", {}}}}}}));
  // The entries below are a reference into this object, so it has to be a named variable that
  // stays alive. std::get throws if the item is of another kind.
  DmStatement all = dm("MATCH (n) SET n = {a: 1, b: 'x'}");
  const auto& entries =
      std::get<SetItem::AllProperties>(all.op.get_if<DmOp::Set>()->items[0].node).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "a");
  EXPECT_EQ(entries[1].key, "b");

  DmStatement remove = dm("MATCH (n) REMOVE n.age, n:Adult, n IS Old");
  EXPECT_EQ(remove.op, (DmOp{DmOp::Remove{{RemoveItem{RemoveItem::Property{"n", "age"}},
                                             RemoveItem{RemoveItem::Label{"n", "Adult"}},
                                             RemoveItem{RemoveItem::Label{"n", "Old"}}}}}));

  // The flag is true only for DETACH. NODETACH spells out the default, so it gives the same tree
  // as a plain DELETE.
  EXPECT_EQ(dm("MATCH (n) DETACH DELETE n").op, (DmOp{DmOp::Delete{{v("n")}, true}}));
  EXPECT_EQ(dm("MATCH (n) NODETACH DELETE n").op, (DmOp{DmOp::Delete{{v("n")}, false}}));
  EXPECT_EQ(dm("MATCH (n) DELETE n").op, (DmOp{DmOp::Delete{{v("n")}, false}}));
  EXPECT_EQ(dm("MATCH (n), (m) DELETE n, m").op, (DmOp{DmOp::Delete{{v("n"), v("m")}, false}}));

  // RETURN items have the same shape as in a query, alias included. The next statement shows that
  // LIMIT does not depend on a RETURN.
  DmStatement ret = dm("MATCH (n) SET n.x = 1 RETURN n.x AS x LIMIT 5");
  ASSERT_TRUE(ret.returns.has_value());
  EXPECT_EQ(*ret.returns, (std::vector<ReturnItem>{{Expr::attr("n", "x"), "x"}}));
  EXPECT_EQ(ret.limit, 5u);
  DmStatement lim = dm("MATCH (n) DELETE n LIMIT 2");
  EXPECT_FALSE(lim.returns.has_value());
  EXPECT_EQ(lim.limit, 2u);
  // DISTINCT is accepted and has no field to go to.
  EXPECT_EQ(dm("MATCH (n) SET n.x = 1 RETURN DISTINCT n"), dm("MATCH (n) SET n.x = 1 RETURN n"));

  // SET and REMOVE parse without any MATCH and leave the match list empty, whereas DELETE is
  // refused without one.
  EXPECT_TRUE(dm("SET n.x = 1").matches.empty());
  EXPECT_TRUE(dm("REMOVE n:L").matches.empty());
  EXPECT_EQ(dm("OPTIONAL MATCH (n) MATCH (m) SET n.x = m.x").matches.size(), 2u);

  // Where a wrong token sits decides the message: after the variable the text lists the allowed
  // continuations, while a missing variable name brings the longer message about the feature. A
  // trailing comma asks for another item. ORDER BY and GROUP BY are not part of these statements
  // and are left over as unexpected tokens. Positions count tokens from 0, so in the RETURN n
  // ORDER BY case RETURN is 10, n is 11 and OrderBy is 12.
  const Failure cases[] = {
      {"MATCH (n) SET n = {a: 1,}", "expected property name, got RBrace"},
      {"MATCH (n) SET n = {a 1}", "expected Colon, got Number(1)"},
      {"MATCH (n) SET n = {a: 1", "expected RBrace, got Eof"},
      {"MATCH (n) SET n = 5", "expected LBrace, got Number(5)"},
      {"MATCH (n) SET n", "SET: expected '=', '.<prop> = value', ':Label', or 'IS Label' after 'n'"},
      {"MATCH (n) SET n + 1",
       "SET: expected '=', '.<prop> = value', ':Label', or 'IS Label' after 'n'"},
      {"MATCH (n) SET 5 = 1",
       "SET: expected variable name, got Number(5) (Feature GD04 'simple expression support' is "
       "not enabled in this MVP)"},
      {"MATCH (n) SET n.5 = 1", "SET: expected property name after '.', got Number(5)"},
      {"MATCH (n) SET n.x 1", "expected Eq, got Number(1)"},
      {"MATCH (n) SET n:5", "SET: expected label name, got Number(5)"},
      {"MATCH (n) SET n IS", "SET: expected label name, got Eof"},
      {"MATCH (n) SET n.x = 1,", "SET: expected variable name, got Eof (Feature GD04 'simple "
                                 "expression support' is not enabled in this MVP)"},
      {"MATCH (n) REMOVE n", "REMOVE: expected '.<prop>', ':Label', or 'IS Label' after 'n'"},
      {"MATCH (n) REMOVE n.5", "REMOVE: expected property name after '.', got Number(5)"},
      {"MATCH (n) REMOVE n:'L'", "REMOVE: expected label name, got StringLit(\"L\")"},
      {"MATCH (n) REMOVE 'n'.x",
       "REMOVE: expected variable name, got StringLit(\"n\") (Feature GD04 'simple expression "
       "support' is not enabled in this MVP)"},
      {"MATCH (n) DETACH n", "expected Delete, got Name(\"n\")"},
      {"MATCH (n) DELETE", "expected expression, got Eof"},
      {"MATCH (n) SET n.x = 1 RETURN n ORDER BY n.x", "unexpected token OrderBy at position 12"},
      {"MATCH (n) SET n.x = 1 GROUP BY n", "unexpected token GroupBy at position 10"},
      {"MATCH (n) DELETE n LIMIT x",
       "LIMIT requires a non-negative integer: expected number, got Name(\"x\")"},
  };
  check_failures(cases);
}

TEST(GrammarCatalog, GraphTypeStatements) {
  Statement create = parsed(
      "CREATE GRAPH TYPE social AS { (:Person {name STRING}), (:Person)-[:KNOWS]->(:Person) }");
  const auto* c = create.get_if<Statement::CreateGraphType>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "social");
  ASSERT_EQ(c->elements.size(), 2u);
  // Single braces give a closed property type in a graph type, while the same braces in a query
  // pattern give an open one.
  EXPECT_EQ(c->elements[0],
            TypeElement::node(VariableType::node(DescriptorType{
                LabelType::label("Person"), PropertyType::closed({{"name", SimpleType::s()}})})));
  // An empty element list is valid, and catalog statements also take one trailing semicolon.
  EXPECT_EQ(parsed("CREATE GRAPH TYPE empty AS {};").kind(), StatementKind::CreateGraphType);

  // Only the upper-case word sets the flag of the default graph type. `Default` on the next line
  // is an ordinary name with the flag off, so the flag can't be derived from a comparison that
  // ignores case.
  EXPECT_EQ(parsed("USE GRAPH TYPE DEFAULT"), Statement(Statement::UseGraphType{"DEFAULT", true}));
  EXPECT_EQ(parsed("USE GRAPH TYPE Default"), Statement(Statement::UseGraphType{"Default", false}));
  EXPECT_EQ(parsed("USE GRAPH TYPE g"), Statement(Statement::UseGraphType{"g", false}));
  // DROP refuses only the upper-case DEFAULT, so the lower-case word passes as a name. CREATE is
  // stricter and refuses the word in all three spellings tried below.
  EXPECT_EQ(parsed("DROP GRAPH TYPE default"), Statement(Statement::DropGraphType{"default"}));
  EXPECT_EQ(parsed("DROP GRAPH TYPE g;"), Statement(Statement::DropGraphType{"g"}));
  EXPECT_EQ(parsed("SHOW GRAPH TYPES"), Statement(Statement::ShowGraphTypes{}));
  EXPECT_EQ(parsed("SHOW GRAPH TYPE g"), Statement(Statement::ShowGraphType{"g"}));
  // SHOW and VALIDATE have no flag for the default type. They pass the word on as the name.
  EXPECT_EQ(parsed("SHOW GRAPH TYPE DEFAULT"), Statement(Statement::ShowGraphType{"DEFAULT"}));
  EXPECT_EQ(parsed("SHOW CURRENT GRAPH TYPE"), Statement(Statement::ShowCurrentGraphType{}));
  EXPECT_EQ(parsed("SHOW INDEXES;"), Statement(Statement::ShowIndexes{}));
  EXPECT_EQ(parsed("VALIDATE GRAPH TYPE DEFAULT"),
            Statement(Statement::ValidateGraphType{"DEFAULT"}));
  EXPECT_EQ(parsed("VALIDATE GRAPH TYPE g"), Statement(Statement::ValidateGraphType{"g"}));

  // The messages use token names, so TypeKw is the word TYPE. A keyword is not taken as another
  // keyword's place: `USE TYPE g` fails on the missing GRAPH. Extra input is reported by token
  // index from 0, which makes `h` token 4 and the second semicolon after SHOW INDEXES token 3.
  const Failure cases[] = {
      {"CREATE GRAPH TYPE g { (:A) }", "expected As, got LBrace"},
      {"CREATE GRAPH TYPE Default AS {}", "DEFAULT is a reserved graph type name"},
      {"CREATE GRAPH TYPE DEFAULT AS {}", "DEFAULT is a reserved graph type name"},
      {"CREATE GRAPH TYPE default AS {}", "DEFAULT is a reserved graph type name"},
      {"CREATE GRAPH TYPE 'g' AS {}", "expected graph type name, got StringLit(\"g\")"},
      {"CREATE GRAPH g AS {}", "expected TypeKw, got Name(\"g\")"},
      {"CREATE GRAPH TYPE g AS { (:A)-[:R]-(:B) }",
       "schema edge body must be `-[...]->` (right) or `~[...]~` (undirected); got `-[...]-`"},
      {"CREATE TABLE t", "after CREATE, expected GRAPH or INDEX (with optional HASH/BTREE), got "
                         "Name(\"TABLE\")"},
      {"CREATE", "after CREATE, expected GRAPH or INDEX (with optional HASH/BTREE), got Eof"},
      {"DROP GRAPH TYPE DEFAULT", "DEFAULT is a reserved graph type and cannot be dropped"},
      {"DROP TABLE t", "after DROP, expected GRAPH or INDEX, got Name(\"TABLE\")"},
      {"DROP GRAPH TYPE", "expected graph type name, got Eof"},
      {"SHOW TABLES", "expected Graph, got Name(\"TABLES\")"},
      {"SHOW GRAPH", "expected TypeKw, got Eof"},
      {"SHOW GRAPH TYPE 5", "expected graph type name, got Number(5)"},
      {"SHOW CURRENT GRAPH", "expected TypeKw, got Eof"},
      {"USE GRAPH TYPE", "expected graph type name, got Eof"},
      {"USE TYPE g", "expected Graph, got TypeKw"},
      {"VALIDATE GRAPH TYPE g h", "unexpected token Name(\"h\") at position 4"},
      {"SHOW INDEXES;;", "unexpected token Semicolon at position 3"},
      // Lower-case statement words are names: the text is read as a query.
      {"create index ON :P(x)", "expected path pattern, got Name(\"create\")"},
  };
  check_failures(cases);
}

TEST(GrammarCatalog, IndexStatements) {
  using CreateIndex = Statement::CreateIndex;
  // Without a name the index name is an empty optional, and without a stated kind the index is a
  // hash index.
  EXPECT_EQ(parsed("CREATE INDEX ON :Person(name)"),
            Statement(CreateIndex{std::nullopt, "Person", "name", IndexKind::Hash}));
  EXPECT_EQ(parsed("CREATE BTREE INDEX by_age ON :Person(age)"),
            Statement(CreateIndex{"by_age", "Person", "age", IndexKind::BTree}));
  // The kind may come before INDEX or after USING. Both may be given if they agree, as in the next
  // two checks.
  EXPECT_EQ(parsed("CREATE INDEX i ON :P(x) USING BTREE"),
            Statement(CreateIndex{"i", "P", "x", IndexKind::BTree}));
  EXPECT_EQ(parsed("CREATE HASH INDEX i ON :P(x) USING HASH"),
            Statement(CreateIndex{"i", "P", "x", IndexKind::Hash}));
  EXPECT_EQ(parsed("CREATE BTREE INDEX ON :P(x) USING BTREE;"),
            Statement(CreateIndex{std::nullopt, "P", "x", IndexKind::BTree}));
  EXPECT_EQ(parsed("CREATE INDEX ON :P(x) USING HASH"),
            Statement(CreateIndex{std::nullopt, "P", "x", IndexKind::Hash}));
  EXPECT_EQ(parsed("DROP INDEX by_age"), Statement(Statement::DropIndex{"by_age"}));

  // A prefix and a USING clause that disagree are an error in both directions; neither overrides
  // the other. In `CREATE INDEX on :P(x)` the lower-case `on` is read as the index name, which is
  // why the parser still wants On when it meets the colon. Unlike CREATE, DROP INDEX needs a name.
  const Failure cases[] = {
      {"CREATE HASH INDEX i ON :P(x) USING BTREE",
       "conflicting index kinds: prefix says one, USING says another"},
      {"CREATE BTREE INDEX i ON :P(x) USING HASH",
       "conflicting index kinds: prefix says one, USING says another"},
      {"CREATE INDEX on :P(x)", "expected On, got Colon"},
      {"CREATE INDEX i ON P(x)", "expected Colon, got Name(\"P\")"},
      {"CREATE INDEX i ON :5(x)", "expected label name, got Number(5)"},
      {"CREATE INDEX i ON :P x", "expected LParen, got Name(\"x\")"},
      {"CREATE INDEX i ON :P()", "expected property name, got RParen"},
      {"CREATE INDEX i ON :P(x", "expected RParen, got Eof"},
      {"CREATE INDEX i ON :P(x) USING TREE", "expected HASH or BTREE after USING, got Name(\"TREE\")"},
      {"CREATE HASH i ON :P(x)", "expected Index, got Name(\"i\")"},
      {"DROP INDEX", "expected index name, got Eof"},
      {"DROP INDEX 'i'", "expected index name, got StringLit(\"i\")"},
  };
  check_failures(cases);
}
