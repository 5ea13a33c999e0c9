/*
 * Covers the query and statement trees: facts derived from a query's match list, the text of sort
 * keys, and equality, copying and kind tags of the nodes. The query_of builder turns a list of
 * patterns into match statements, and its second argument is the index of an optional one.
 * Equality gets the most attention, since each field has to take part in it, including those where
 * absent and empty mean different things.
 */
#include "syntax/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax/builders.h"
#include "syntax/statement.h"
#include "util/error.h"

using namespace torvel::syntax;
using namespace torvel::syntax::build;
using torvel::typing::SimpleType;
using torvel::typing::VariableType;

// A single pattern comes back as it is, with no join around it. Being optional leaves no trace in
// the result: the second query marks (b) as optional and still collapses to a plain join.
TEST(QueryAnalyses, CollapsedPattern) {
  EXPECT_EQ(query_of({node("a")}).collapsed_pattern(), node("a"));
  EXPECT_EQ(query_of({node("a"), node("b")}, 1).collapsed_pattern(),
            PathPattern::join(node("a"), node("b")));
  // Left-deep: the first two statements are the deepest pair.
  EXPECT_EQ(query_of({node("a"), node("b"), node("c")}).collapsed_pattern(),
            PathPattern::join(PathPattern::join(node("a"), node("b")), node("c")));
}

// A default Query has no match statements and there is no neutral pattern to return, so callers
// must make sure that one exists before collapsing.
TEST(QueryAnalyses, CollapsedPatternOfNoMatchesIsFatal) {
  Query q;
  // Written out by hand so that the message can be compared too; FAIL covers the case where the
  // call returns normally.
  try {
    (void)q.collapsed_pattern();
    FAIL() << "expected FatalError";
  } catch (const torvel::util::FatalError& e) {
    EXPECT_STREQ(e.what(), "Query::matches must contain at least one match statement");
  }
}

TEST(QueryAnalyses, OptionalAndSelected) {
  // The search is all(), so only the mode is special. The selected node itself is what counts, not
  // the kind of search inside it.
  const PathPattern sel =
      PathPattern::selected(PathPrefix{PathMode::Trail, PathSearch::all()}, node("b"));
  struct Case {
    const char* name;
    Query q;
    bool optional;
    bool selected;
  };
  // The optional flag comes from the match statement and the selected flag from the pattern, so
  // one statement can raise both. The join row shows that the pattern is searched below its root.
  const std::vector<Case> cases = {
      {"MATCH (a)", query_of({node("a")}), false, false},
      {"MATCH (a) OPTIONAL MATCH (b)", query_of({node("a"), node("b")}, 1), true, false},
      {"MATCH (a) MATCH TRAIL (b)", query_of({node("a"), sel}), false, true},
      {"OPTIONAL MATCH TRAIL (b)", query_of({sel}, 0), true, true},
      {"selected inside a join",
       query_of({PathPattern::join(node("a"), PathPattern::named("p", sel))}), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.q.has_any_optional(), c.optional) << c.name;
    EXPECT_EQ(c.q.has_any_selected(), c.selected) << c.name;
  }
}

// The alias is compared as written, so x and x AS x are different items although the names agree.
TEST(QueryTree, ReturnItemEquality) {
  const ReturnItem plain{v("x"), std::nullopt};
  const ReturnItem aliased{v("x"), "x"};
  EXPECT_EQ(plain, (ReturnItem{v("x"), std::nullopt}));
  EXPECT_NE(plain, aliased);
  EXPECT_NE(aliased, (ReturnItem{v("x"), "y"}));
  // The aggregate is found below the top of the expression, here as the left operand of an
  // addition.
  EXPECT_TRUE((ReturnItem{bin(BinOp::Add, count_star(), lit(1)), std::nullopt}).is_aggregate());
  EXPECT_FALSE(plain.is_aggregate());
}

TEST(QueryTree, SortKeyText) {
  struct Case {
    SortKey k;
    const char* text;
  };
  // Columns print the index they were given, counted from 0. A cast wraps the column reference,
  // while a field path is appended to it with dots.
  const std::vector<Case> cases = {
      {SortKey::column(0), "#0"},
      {SortKey::column_cast(1, SimpleType::z()), "CAST(#1 AS int)"},
      {SortKey::column_field(2, {"a", "b"}), "#2.a.b"},
      {SortKey::expr(bin(BinOp::Add, Expr::attr("n", "x"), lit(1))), "(n.x + 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.k), c.text);
}

// The query is filled in completely first, because the mutations dereference its optional members
// without checking and need a value there to change.
TEST(QueryTree, DeepCopyAndFieldEquality) {
  // Index 1 makes the second match optional; the first mutation turns it back into a simple one
  // and would change nothing otherwise.
  Query q = query_of({node("a"), node("b")}, 1);
  q.nearest = NearestClause{5, KMode::Rows, "a", "emb", v("vec"), "d"};
  q.group_by = std::vector<Expr>{v("a")};
  q.returns = std::vector<ReturnItem>{ReturnItem{sum(Expr::attr("a", "x")), "s"}};
  q.distinct = true;
  q.order_by = std::vector<SortSpec>{SortSpec{SortKey::column(0), SortDir::Desc, NullsOrder::Last}};
  q.limit = 10;

  Query copy = q;
  EXPECT_EQ(copy, q);
  struct Mutation {
    const char* name;
    void (*apply)(Query&);
  };
  // Clearing the group by list leaves a present but empty list, which must differ both from the
  // original and from having no list; resetting it covers the absent case.
  const Mutation mutations[] = {
      {"match kind", [](Query& x) { x.matches[1].kind = MatchStatement::Kind::Simple; }},
      {"nearest mode", [](Query& x) { x.nearest->mode = KMode::DistinctVar; }},
      {"nearest dist var", [](Query& x) { x.nearest->dist_var.reset(); }},
      {"group by", [](Query& x) { x.group_by.reset(); }},
      {"empty group by differs from none", [](Query& x) { x.group_by->clear(); }},
      {"alias", [](Query& x) { (*x.returns)[0].alias = "t"; }},
      {"distinct", [](Query& x) { x.distinct = false; }},
      {"nulls", [](Query& x) { (*x.order_by)[0].nulls.reset(); }},
      {"limit", [](Query& x) { x.limit = 0; }},
  };
  // Each mutation starts from a fresh copy, so a failure points to the one field that equality
  // ignores.
  for (const auto& m : mutations) {
    Query changed = q;
    m.apply(changed);
    EXPECT_NE(changed, q) << m.name;
  }
  EXPECT_EQ(copy, q);
}

// The kind follows from the payload type that the Statement is built with; no tag is passed
// separately.
TEST(StatementTree, KindsAndPayloads) {
  DmStatement insert{{}, DmOp{DmOp::Insert{{node("a")}}}, std::nullopt, std::nullopt};
  const std::vector<std::pair<Statement, StatementKind>> cases = {
      {Statement(query_of({node("a")})), StatementKind::Query},
      {Statement(insert), StatementKind::Dm},
      {Statement(Statement::CreateGraphType{"g", {TypeElement::node(VariableType::any_node())}}),
       StatementKind::CreateGraphType},
      {Statement(Statement::UseGraphType{"DEFAULT", true}), StatementKind::UseGraphType},
      {Statement(Statement::ShowCurrentGraphType{}), StatementKind::ShowCurrentGraphType},
      {Statement(Statement::CreateIndex{std::nullopt, "Person", "name", IndexKind::BTree}),
       StatementKind::CreateIndex},
      {Statement(Statement::ShowIndexes{}), StatementKind::ShowIndexes},
  };
  for (const auto& [s, kind] : cases) EXPECT_EQ(s.kind(), kind);
  // The dispatch index is the declaration order.
  EXPECT_EQ(static_cast<int>(StatementKind::ShowIndexes), 11);
  EXPECT_EQ(static_cast<int>(IndexKind::BTree), 1);

  EXPECT_TRUE(Statement(insert).get_if<DmStatement>()->matches.empty());
  EXPECT_NE(Statement(Statement::UseGraphType{"DEFAULT", true}),
            Statement(Statement::UseGraphType{"DEFAULT", false}));
  // Neither payload is given any data, so the kind alone has to tell the two apart.
  EXPECT_NE(Statement(Statement::ShowGraphTypes{}), Statement(Statement::ShowIndexes{}));
}

TEST(StatementTree, DataModificationEquality) {
  const SetItem prop{SetItem::Property{"n", "x", lit(1)}};
  const SetItem all{SetItem::AllProperties{"n", {{"x", lit(1)}, {"y", lit(2)}}}};
  const SetItem label{SetItem::Label{"n", "A"}};
  EXPECT_EQ(prop.kind(), SetItemKind::Property);
  EXPECT_EQ(all.kind(), SetItemKind::AllProperties);
  // The property list is compared in order, so the same pairs written as y, x are a different item
  // from x, y.
  EXPECT_NE(all, (SetItem{SetItem::AllProperties{"n", {{"y", lit(2)}, {"x", lit(1)}}}}));
  // Both hold the same two strings; what differs is whether "A" is a property or a label.
  EXPECT_NE((RemoveItem{RemoveItem::Property{"n", "A"}}), (RemoveItem{RemoveItem::Label{"n", "A"}}));

  DmStatement del{{MatchStatement::simple(node("n"))}, DmOp{DmOp::Delete{{v("n")}, true}},
                  std::nullopt, std::nullopt};
  DmStatement copy = del;
  EXPECT_EQ(copy, del);
  // Writes through the copy's payload, so the inequality below also fails if both statements
  // shared one operation.
  copy.op.get_if<DmOp::Delete>()->detach = false;
  EXPECT_NE(copy, del);
  EXPECT_EQ(DmStatement({{}, DmOp{DmOp::Set{{prop, label}}}, std::nullopt, 3}).op.kind(), DmOpKind::Set);
}
