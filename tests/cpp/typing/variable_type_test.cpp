/*
 * Fixes the rules of the type algebra: when one VariableType fits another, what meet and join
 * give, which types are empty, how a Schema narrows a pattern, and how types and schemas are
 * written and read. Many tests are tables of inputs and expected results that print the failing
 * row. The operations build on one another: refine takes the schema entries that are subtypes of
 * the pattern, meets them with it, drops empty results and joins the rest in list order. A change
 * to subtype, meet, join or emptiness can therefore surface in the refine tests as well.
 */
#include "typing/variable_type.h"

#include <limits>

#include <gtest/gtest.h>

#include "typing/type_builders.h"
#include "util/error.h"

namespace torvel::typing {
namespace {

using namespace testing;  // NOLINT

// Built without a property type, these nodes are open with no declared fields, as the JSON table
// further down shows.
const VariableType kA = N(Lb("A"));
const VariableType kB = N(Lb("B"));
const DescriptorType kAnyD = DescriptorType::any();
const DescriptorType kR = D(Lb("R"), Open());
// An edge whose left endpoint is not a Node type.
const VariableType kOddEdge = Dir(kR, VU(kA, kB), kB);

// The relation is neither transitive nor reflexive, so results cannot be chained. Z fits Star and
// Star fits S, yet Z does not fit S, because Star is accepted on both sides. An edge with a
// non-node endpoint does not even fit itself.
TEST(VariableTypeSubtype, Rows) {
  struct Case {
    VariableType p, q;
    bool expected;
  };
  // Shared by the group rows so that only the minimum count varies: a group of at least 2 fits one
  // of at least 1, but not the reverse.
  const VariableType t = Sc(Z());
  // A union on the left fits when either branch does, so B + A fits A although B alone does not.
  // Undirected edges may fit straight or crossed, which lets A-B fit B-A; directed ones may not
  // cross. Zero fits a node, a group or zero itself, but as an edge's endpoint it is not a Node,
  // and the edge is refused.
  const Case cases[] = {
      // Node: labels, then properties.
      {N(Lb("A"), Closed({{"x", Z()}})), N(Lb("A"), Open({{"x", Z()}})), true},
      {N(Lb("A"), Closed({{"x", Z()}})), AnyNode(), true},
      {N(Lb("A")), N(Lb("B")), false},
      {N(Lb("A"), PZero()), N(Lb("A"), Closed()), true},
      {AnyNode(), N(Lb("A"), PZero()), false},
      // Edges: descriptor and both endpoints; no mixing of directedness.
      {Dir(kR, kA, kB), Dir(kAnyD, AnyNode(), AnyNode()), true},
      {Dir(kR, kA, kB), Dir(kR, kB, kA), false},
      {Dir(kR, kA, kB), Dir(D(Lb("S"), Open()), kA, kB), false},
      {Dir(kR, kA, kB), Und(kR, kA, kB), false},
      {Und(kR, kA, kB), Dir(kR, kA, kB), false},
      {Und(kR, kA, kB), Und(kR, kB, kA), true},  // crossed
      {Und(kR, kA, kB), Und(kR, kA, kA), false},
      {kOddEdge, kOddEdge, false},
      {kOddEdge, Dir(kAnyD, AnyNode(), AnyNode()), false},
      {Dir(kR, kA, VZero()), Dir(kR, kA, kB), false},
      // Unions on the left: either branch.
      {VU(kB, kA), kA, true},
      {VU(kB, kB), kA, false},
      {VU(VNull(), kA), kA, true},
      // Groups: the count of the right side must not exceed the left's.
      {VG(t, 2), VG(t, 1), true},
      {VG(t, 1), VG(t, 2), false},
      {VG(t, 0), VG(t, 0), true},
      {VG(Sc(Z()), 3), VG(Sc(S()), 0), false},
      {VNull(), VNull(), true},
      {VPath(), VPath(), true},
      {Sc(Z()), Sc(U(S(), Z())), true},
      {Sc(Z()), Sc(S()), false},
      {Sc(Star()), Sc(S()), true},
      // Zero on the left; unions on the right.
      {VZero(), kA, true},
      {VZero(), VZero(), true},
      {VZero(), VG(kA, 9), true},
      {kA, VZero(), false},
      {VU(kA, VU(kB, VZero())), VZero(), true},
      {VU(kA, kB), VZero(), false},
      {kA, VU(Dir(kR, kA, kB), kA), true},
      {VNull(), VU(kA, VNull()), true},
      {VNull(), Sc(Star()), false},
      {VPath(), VNull(), false},
      {Sc(Z()), VU(VNull(), Sc(Star())), true},
      {kA, Sc(Star()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VariableType::is_subtype(c.p, c.q), c.expected)
        << to_string(c.p) << " <: " << to_string(c.q);
  }
}

// Node meets combine labels with And and properties field by field. Open with x: Z against closed
// with x: Star, y: S gives closed with x: Z, y: S, since the open side puts no limit on y. Equal
// labels collapse to one, but Star stays in the conjunction, so A against Star gives A and Star.
TEST(VariableTypeMeet, Rows) {
  struct Case {
    VariableType a, b, expected;
  };
  // Its meet with a node type is zero, so the union of kB and this edge shows a branch vanishing
  // in the join.
  const VariableType e = Dir(kR, AnyNode(), AnyNode());
  // With two unions the left one is split first: (A + B) against (A + B) gives (A + B&A) + (A&B +
  // B). Inside a part the right union's branch leads, hence B&A for left A against right B. Groups
  // take the larger minimum, so 1 and 3 give 3, and they keep a zero element type instead of
  // turning into zero.
  const Case cases[] = {
      {N(Lb("A"), Open({{"x", Z()}})), N(Lb("B"), Closed({{"x", Star()}, {"y", S()}})),
       N(And(Lb("A"), Lb("B")), Closed({{"x", Z()}, {"y", S()}}))},
      // No emptiness test on a node meet.
      {N(Lb("A"), Closed({{"x", Z()}})), N(Lb("A"), Closed({{"x", S()}})),
       N(Lb("A"), Closed({{"x", Zero()}}))},
      {AnyNode(), AnyNode(), AnyNode()},
      {Dir(kR, kA, kB), Dir(kAnyD, AnyNode(), kA),
       Dir(D(And(Lb("R"), LStar()), Open()), N(And(Lb("A"), LStar())), N(And(Lb("B"), Lb("A"))))},
      {kOddEdge, Dir(kR, kA, kB), VZero()},
      {Dir(kR, kA, VPath()), Dir(kR, kA, kB), VZero()},
      {Dir(kR, kA, kB), Und(kR, kA, kB), VZero()},
      // Unions: a left union distributes; a right union puts its branch first.
      {VNull(), VU(VNull(), kA), VNull()},
      {kA, VU(kB, e), N(And(Lb("B"), Lb("A")))},
      {VU(kB, e), kA, N(And(Lb("B"), Lb("A")))},
      {VU(kA, kA), kA, kA},
      {VU(kA, kB), VU(kA, kB), VU(VU(kA, N(And(Lb("B"), Lb("A")))), VU(N(And(Lb("A"), Lb("B"))), kB))},
      {VG(Sc(Z()), 1), VG(Sc(Star()), 3), VG(Sc(Z()), 3)},
      {VG(Sc(Z()), 2), VG(Sc(S()), 0), VG(Sc(Zero()), 2)},
      {VNull(), VNull(), VNull()},
      {kA, VNull(), VZero()},
      {VNull(), kA, VZero()},
      {VNull(), VPath(), VZero()},
      {VPath(), VPath(), VPath()},
      {Sc(U(Z(), Null())), Sc(Z()), Sc(Z())},
      {Sc(Z()), Sc(S()), Sc(Zero())},
      {VZero(), kA, VZero()},
      {kA, VZero(), VZero()},
      {VZero(), VZero(), VZero()},
      {kA, VPath(), VZero()},
      {VG(kA, 0), kA, VZero()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VariableType::meet(c.a, c.b), c.expected)
        << "meet(" << to_string(c.a) << ", " << to_string(c.b) << ") = "
        << to_string(VariableType::meet(c.a, c.b));
  }
}

// An undirected pair can match in two ways, so meet forms both results and joins them. It is
// therefore not idempotent: A-B met with itself yields a union of two edges.
TEST(VariableTypeMeet, UndirectedOrientations) {
  // Same endpoints straight and crossed: one edge type.
  const VariableType any_und = Und(kAnyD, AnyNode(), AnyNode());
  EXPECT_EQ(VariableType::meet(any_und, any_und), any_und);
  // Different endpoints: straight first, then crossed.
  const VariableType ab = Und(kR, kA, kB);
  const VariableType straight = Und(kR, kA, kB);
  // Left A meets the other operand's right B, and B meets A. This branch is kept because a
  // conjunction of two different labels is not treated as empty.
  const VariableType crossed = Und(kR, N(And(Lb("A"), Lb("B"))), N(And(Lb("B"), Lb("A"))));
  EXPECT_EQ(VariableType::meet(ab, ab), VU(straight, crossed));
  // An endpoint that is not a Node empties both orientations.
  EXPECT_EQ(VariableType::meet(Und(kR, kA, VNull()), ab), VZero());
  // Null stood on the right of the first operand above; zero stands on the left of the second
  // here. Neither the place nor the variant of the non-node endpoint matters.
  EXPECT_EQ(VariableType::meet(ab, Und(kR, VZero(), kB)), VZero());
  // The parts form used by path types.
  EXPECT_EQ(VariableType::meet_edge_directional(kR, kA, kB, kR, kA, kB), Dir(kR, kA, kB));
  // The parts form takes descriptor, left and right of both edges separately and applies the same
  // node-only endpoint rule.
  EXPECT_EQ(VariableType::meet_edge_directional(kR, VNull(), kB, kR, kA, kB), VZero());
}

// Operands are compared whole. (A + B) joined with A stays (A + B) + A, because A is compared with
// the union and not with its branches. Groups that differ only in their minimum are not merged
// either.
TEST(VariableTypeJoin, OnlyZeroAndEqualCollapse) {
  EXPECT_EQ(VariableType::join(VZero(), VZero()), VZero());
  EXPECT_EQ(VariableType::join(kA, kA), kA);
  EXPECT_EQ(VariableType::join(VZero(), kA), kA);
  EXPECT_EQ(VariableType::join(kA, VZero()), kA);
  EXPECT_EQ(VariableType::join(VNull(), kA), VU(VNull(), kA));
  EXPECT_EQ(VariableType::join(VNull(), VPath()), VU(VNull(), VPath()));
  EXPECT_EQ(VariableType::join(VU(kA, kB), kA), VU(VU(kA, kB), kA));
  EXPECT_EQ(VariableType::join(VG(kA, 1), VG(kA, 2)), VU(VG(kA, 1), VG(kA, 2)));
}

TEST(VariableTypeEmpty, Table) {
  struct Case {
    VariableType t;
    bool expected;
  };
  // A node is empty through its property type, and an edge through its own property type or an
  // empty endpoint. A union needs both branches empty. A group of zero is empty from a minimum of
  // 1, since a minimum of 0 still admits the group with no elements. A null endpoint does not make
  // an edge empty here, although meet gives zero for such an edge.
  const Case cases[] = {
      {kA, false},
      {N(LStar(), PZero()), true},
      {N(Neg(LStar()), Open()), false},  // the label type is not consulted
      {N(Lb("A"), Closed({{"x", Zero()}})), true},
      {Dir(kR, kA, kB), false},
      {Dir(D(Lb("R"), PZero()), kA, kB), true},
      {Und(kR, N(Lb("A"), PZero()), kB), true},
      {Dir(kR, kA, VZero()), true},
      {Dir(kR, VNull(), kB), false},
      {VU(VZero(), kA), false},
      {VU(VZero(), Sc(Zero())), true},
      {VG(VZero(), 0), false},
      {VG(VZero(), 1), true},
      {VG(kA, 5), false},
      {VNull(), false},
      {VPath(), false},
      {Sc(L(Zero())), true},
      {Sc(Star()), false},
      {VZero(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(VariableType::is_empty(c.t), c.expected) << to_string(c.t);
}

TEST(VariableTypeRefine, AgainstStar) {
  const Schema star = Schema::star();
  EXPECT_EQ(VariableType::refine(star, AnyNode()), AnyNode());
  EXPECT_EQ(VariableType::refine_to_nodes(star, AnyNode()), std::vector<VariableType>{AnyNode()});
  // Schema::star has one directed and one undirected entry. A pattern fits only the entry of its
  // own kind, so the result is a single edge type and not a union.
  const VariableType dir = VariableType::edge_directional(kAnyD);
  const VariableType und = VariableType::edge_non_directional(kAnyD);
  EXPECT_EQ(VariableType::refine(star, dir), dir);
  EXPECT_EQ(VariableType::refine(star, und), und);
  // The any-node entry fits a labelled pattern too (Star on the left fits every label type);
  // the meet keeps both conjuncts.
  EXPECT_EQ(VariableType::refine(star, kA), N(And(LStar(), Lb("A"))));
}

TEST(VariableTypeRefine, InListOrder) {
  const VariableType a = N(Lb("A"), Closed({{"x", Z()}}));
  const VariableType b = N(Lb("B"), Closed({{"y", S()}}));
  const VariableType r1 = Dir(kR, kA, kB);
  const VariableType r2 = Und(kR, kA, kB);
  const VariableType s1 = Dir(D(Lb("S"), Open()), kB, kA);
  // Edge s1 sits among the nodes and node kA among the edges. from_parts accepts this, and a
  // pattern does not fit an entry of the other kind. Entry a is listed twice to show that
  // duplicates survive.
  const Schema schema = Schema::from_parts({a, b, a, s1}, {r1, r2, s1, kA});
  // In a meet the entry's label comes first and the pattern's second: entry A against the any-node
  // pattern gives A and Star.
  const VariableType ma = N(And(Lb("A"), LStar()), Closed({{"x", Z()}}));
  const VariableType mb = N(And(Lb("B"), LStar()), Closed({{"y", S()}}));

  // Every node entry fits the any-node pattern; the edge entry in the node list does not.
  EXPECT_EQ(VariableType::refine(schema, AnyNode()), VU(VU(ma, mb), ma));
  // Results are joined from the left: ma, then ma + mb, then (ma + mb) + ma. The last ma differs
  // from the union built so far, so it does not collapse.
  EXPECT_EQ(VariableType::refine_to_nodes(schema, AnyNode()), (std::vector<VariableType>{ma, mb, ma}));
  // Equal to the whole accumulated type: collapses.
  const Schema twice = Schema::from_parts({a, a}, {});
  EXPECT_EQ(VariableType::refine(twice, AnyNode()), ma);
  // A pattern only some entries fit.
  EXPECT_EQ(VariableType::refine(schema, N(Lb("B"))), N(Lb("B"), Closed({{"y", S()}})));
  // An entry that fits the pattern but whose meet with it is empty is dropped.
  const VariableType c = N(Lb("C"), Closed({{"x", Star()}}));
  // Star as the type of x in c fits even zero, so c counts as a subtype of this pattern. The meet
  // then gives x the type zero, and a node with a zero field is empty.
  const VariableType no_x = N(LStar(), Open({{"x", Zero()}}));
  // Makes sure that c passes the subtype test, so the zero below comes from dropping an empty meet
  // and not from a failed match.
  ASSERT_TRUE(VariableType::is_subtype(c, no_x));
  EXPECT_EQ(VariableType::refine(Schema::from_parts({c}, {}), no_x), VZero());
  const VariableType d = N(Lb("D"), Open({{"x", Star()}}));
  EXPECT_EQ(VariableType::refine(Schema::from_parts({c, d}, {}), no_x), VZero());
  // Edges: directed patterns only match directed entries.
  const VariableType r_any = Dir(kR, AnyNode(), AnyNode());
  // r1 is the only directed R entry: r2 is undirected and s1 is labelled S. The endpoints are met
  // as well, which adds Star to their labels.
  EXPECT_EQ(VariableType::refine(schema, r_any),
            Dir(kR, N(And(Lb("A"), LStar())), N(And(Lb("B"), LStar()))));
  // Only r2 fits. Against any-node endpoints its straight and crossed meets are equal, so they
  // collapse and no union appears.
  EXPECT_EQ(VariableType::refine(schema, Und(kR, AnyNode(), AnyNode())),
            Und(kR, N(And(Lb("A"), LStar())), N(And(Lb("B"), LStar()))));
  // Unions, groups and the rest.
  EXPECT_EQ(VariableType::refine(schema, VU(N(Lb("B")), VNull())),
            VU(N(Lb("B"), Closed({{"y", S()}})), VNull()));
  // No entry is labelled Q, so the element type becomes zero, but the group and its minimum of 2
  // remain.
  EXPECT_EQ(VariableType::refine(schema, VG(N(Lb("Q")), 2)), VG(VZero(), 2));
  // Null, path, zero and scalar types do not depend on the schema and come back unchanged.
  EXPECT_EQ(VariableType::refine(schema, VNull()), VNull());
  EXPECT_EQ(VariableType::refine(schema, VPath()), VPath());
  EXPECT_EQ(VariableType::refine(schema, VZero()), VZero());
  EXPECT_EQ(VariableType::refine(schema, Sc(U(Z(), S()))), Sc(U(Z(), S())));
}

TEST(VariableTypeRefine, NothingMatches) {
  // A and B occur only as endpoints of an edge type. Endpoints do not count as declared nodes, so
  // the any-node pattern finds nothing.
  const Schema no_nodes = Schema::from_parts({}, {Dir(kR, kA, kB)});
  EXPECT_EQ(VariableType::refine(no_nodes, AnyNode()), VZero());
  // The list form reports no match as an empty vector, where refine returns zero.
  EXPECT_TRUE(VariableType::refine_to_nodes(no_nodes, AnyNode()).empty());
  const Schema others = Schema::from_parts({kB, N(Lb("C"))}, {});
  EXPECT_EQ(VariableType::refine(others, kA), VZero());
  EXPECT_TRUE(VariableType::refine_to_nodes(others, kA).empty());
  EXPECT_TRUE(VariableType::refine_to_nodes(Schema(), AnyNode()).empty());
  // Non-node leaves are dropped from the list.
  EXPECT_EQ(VariableType::refine_to_nodes(others, VU(VNull(), kB)), std::vector<VariableType>{kB});
}

TEST(VariableTypeRefine, LongSchemaStaysFlatToWalk) {
  // Thousands of node types give a union as deep as the list; listing its leaves must not
  // recurse once per entry.
  TypeList nodes;
  // The labels all differ, so no join collapses and the union keeps 5000 branches, nested to the
  // left.
  for (int i = 0; i < 5000; ++i) nodes.push_back(N(Lb("L" + std::to_string(i))));
  const Schema big = Schema::from_parts(std::move(nodes), {});
  const auto leaves = VariableType::refine_to_nodes(big, AnyNode());
  // A wrong size ends the test here, because front and back are undefined on an empty vector.
  ASSERT_EQ(leaves.size(), 5000u);
  EXPECT_EQ(leaves.front(), N(And(Lb("L0"), LStar())));
  EXPECT_EQ(leaves.back(), N(And(Lb("L4999"), LStar())));
}

// An undeclared field reads as Star when the node's properties are open and as null when they are
// closed. An edge answers from its own descriptor, not its endpoints: a closed edge without x
// gives null although its left node declares x.
TEST(VariableTypeAttribute, Table) {
  struct Case {
    VariableType t;
    SimpleType expected;
  };
  // A union joins the results of its branches: Z and null give a union, equal results collapse,
  // and a zero branch adds nothing. A group wraps its element's result, which then carries no
  // minimum count. A scalar record gives zero although it has a field x, since the lookup does not
  // reach into scalars.
  const Case cases[] = {
      {N(Lb("A"), Open({{"x", Z()}})), Z()},
      {N(Lb("A"), Open()), Star()},
      {N(Lb("A"), Closed()), Null()},
      {N(Lb("A"), PZero()), Zero()},
      {Dir(D(Lb("R"), Closed({{"x", F()}})), N(Lb("A"), Open({{"x", Z()}})), kB), F()},
      {Und(D(Lb("R"), Closed()), N(Lb("A"), Open({{"x", Z()}})), kB), Null()},
      {VU(N(Lb("A"), Open({{"x", Z()}})), N(Lb("B"), Closed())), U(Z(), Null())},
      {VU(N(Lb("A"), Open({{"x", Z()}})), N(Lb("B"), Open({{"x", Z()}}))), Z()},
      {VU(VZero(), N(Lb("B"), Open({{"x", S()}}))), S()},
      {VG(N(Lb("A"), Open({{"x", Z()}})), 1), G(Z())},
      {VNull(), Null()},
      {VPath(), Zero()},
      {Sc(Rec({{"x", Z()}})), Zero()},
      {VZero(), Zero()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VariableType::get_attribute(c.t, "x"), c.expected) << to_string(c.t);
  }
}

TEST(VariableTypeText, Forms) {
  struct Case {
    VariableType t;
    const char* text;
  };
  // Braces tell property types apart: {*} is open, {} is closed with no fields, and the any-node
  // type drops them. Unions print flat, so both nestings of A, null and path give the same text,
  // and the nesting cannot be recovered from it. A group shows its minimum only when it is above
  // 0.
  const Case cases[] = {
      {AnyNode(), "⸨*⸩"},
      {N(Lb("Person"), Closed({{"a", Z()}})), "⸨Person {a:int}⸩"},
      {N(LStar(), Closed()), "⸨* {}⸩"},
      {Dir(kR, AnyNode(), kA), "⸨*⸩-[R {*}]->⸨A {*}⸩"},
      {Und(kAnyD, AnyNode(), AnyNode()), "⸨*⸩-[*]-⸨*⸩"},
      {VU(kA, VU(VNull(), VPath())), "⸨A {*}⸩ + Null + path"},
      {VU(VU(kA, VNull()), VPath()), "⸨A {*}⸩ + Null + path"},
      {VG(Sc(Z()), 0), "group<int>"},
      {VG(VPath(), 3), "group<path>[3..]"},
      {VG(VG(kA, 1), 0), "group<group<⸨A {*}⸩>[1..]>"},
      {VG(VNull(), std::numeric_limits<std::uint64_t>::max()), "group<Null>[18446744073709551615..]"},
      {VNull(), "Null"},
      {VPath(), "path"},
      {Sc(U(Z(), Null())), "int | null"},
      {VZero(), "⊥"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.t), c.text);
}

// Accessors check the variant at run time and throw FatalError when the type has no such part. The
// last two checks show valid uses: right on a union and desc on an edge.
TEST(VariableTypeAccess, WrongVariantIsFatal) {
  EXPECT_THROW(VNull().desc(), util::FatalError);
  EXPECT_THROW(kA.left(), util::FatalError);
  EXPECT_THROW(kA.element(), util::FatalError);
  EXPECT_THROW(VG(kA, 1).scalar_type(), util::FatalError);
  EXPECT_EQ(VU(kA, kB).right(), kB);
  EXPECT_EQ(Dir(kR, kA, kB).desc(), kR);
}

TEST(VariableTypeJson, RoundTripOfEveryVariant) {
  struct Case {
    VariableType t;
    const char* json;
  };
  // Variants without a payload are bare strings, unions and groups are arrays, and edges are
  // objects. The largest 64-bit count is written as a plain integer and must come back without
  // rounding. Null and zero endpoints are written and read too, so the JSON code does not insist
  // on nodes there.
  const Case cases[] = {
      {kA, R"({"Node":{"label":{"Label":"A"},"props":{"Open":{}}}})"},
      {Dir(kR, kA, kB),
       R"({"EdgeDirectional":{"desc":{"label":{"Label":"R"},"props":{"Open":{}}},)"
       R"("left":{"Node":{"label":{"Label":"A"},"props":{"Open":{}}}},)"
       R"("right":{"Node":{"label":{"Label":"B"},"props":{"Open":{}}}}}})"},
      {Und(kAnyD, VNull(), VZero()),
       R"({"EdgeNonDirectional":{"desc":{"label":"Star","props":{"Open":{}}},"left":"Null","right":"Zero"}})"},
      {VU(VNull(), VPath()), R"({"Union":["Null","Path"]})"},
      {VG(Sc(Z()), 0), R"({"Group":[{"Scalar":"Z"},0]})"},
      {VG(VPath(), std::numeric_limits<std::uint64_t>::max()),
       R"({"Group":["Path",18446744073709551615]})"},
      {VNull(), R"("Null")"},
      {VPath(), R"("Path")"},
      {Sc(Rec({{"a", U(Z(), Null())}})), R"({"Scalar":{"Record":{"a":{"Union":["Z","Null"]}}}})"},
      {VZero(), R"("Zero")"},
  };
  for (const auto& c : cases) {
    // The comparison is on exact text, so key order and the absence of spaces are part of the
    // output format.
    EXPECT_EQ(to_json(c.t), c.json);
    auto back = read_json_text<VariableType>(c.json);
    ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.t) << c.json;
  }
}

TEST(VariableTypeJson, AcceptedForms) {
  struct Case {
    const char* json;
    VariableType expected;
  };
  // Input is read more freely than output is written. A variant without a payload may carry an
  // explicit null, structs may be arrays in field order, object keys may come in another order,
  // and the unknown key x is skipped.
  const Case cases[] = {
      {R"({"Null":null})", VNull()},
      {R"({"Path":null})", VPath()},
      {R"({"Zero":null})", VZero()},
      {R"({"EdgeDirectional":{"right":"Zero","x":1,"left":"Null","desc":["Star",{"Open":{}}]}})",
       Dir(kAnyD, VNull(), VZero())},
      {R"({"EdgeNonDirectional":[{"label":"Star","props":{"Open":{}}},"Path","Null"]})",
       Und(kAnyD, VPath(), VNull())},
      {R"( { "Group" : [ "Null" , 7 ] } )", VG(VNull(), 7)},
  };
  for (const auto& c : cases) {
    auto t = read_json_text<VariableType>(c.json);
    ASSERT_TRUE(t.has_value()) << c.json << ": " << t.error();
    EXPECT_EQ(*t, c.expected) << c.json;
  }
}

TEST(VariableTypeJson, Refusals) {
  // Variants with a payload cannot be bare strings, arrays must have the right length, and a
  // variant object takes a single key. Group counts must be integers in the unsigned 64-bit range:
  // 18446744073709551616 is one past the maximum, and 1.0 is refused although it is whole.
  // Required fields may be neither missing nor repeated.
  const char* cases[] = {
      R"("Node")",
      R"("Scalar")",
      R"("Union")",
      R"({"Union":["Null"]})",
      R"({"Union":["Null","Path","Zero"]})",
      R"({"Group":["Null"]})",
      R"({"Group":["Null",-1]})",
      R"({"Group":["Null",1.0]})",
      R"({"Group":["Null",18446744073709551616]})",
      R"({"Group":["Null","1"]})",
      R"({"Group":["Null",1,2]})",
      R"({"EdgeDirectional":{"desc":"Star","left":"Null"}})",
      R"({"EdgeDirectional":{"desc":{"label":"Star","props":"Zero"},"left":"Null","right":"Null","left":"Null"}})",
      R"({"EdgeDirectional":["Star","Null"]})",
      R"({"Null":null,"Path":null})",
      R"({"Null":0})",
      R"({"Scalar":"Nope"})",
      R"("Edge")",
      R"([])",
  };
  for (const char* c : cases) EXPECT_FALSE(read_json_text<VariableType>(c).has_value()) << c;
  EXPECT_EQ(read_json_text<VariableType>(R"({"EdgeDirectional":{"desc":"Star","left":"Null"}})")
                .error(),
            "missing field `right`");
}

// Serves both as expected output and as input, so one string fixes both directions. The directed
// edge comes before the undirected one, as in the list that Schema::star builds.
constexpr const char* kStarJson =
    R"({"nodes":[{"Node":{"label":"Star","props":{"Open":{}}}}],"edges":[)"
    R"({"EdgeDirectional":{"desc":{"label":"Star","props":{"Open":{}}},)"
    R"("left":{"Node":{"label":"Star","props":{"Open":{}}}},)"
    R"("right":{"Node":{"label":"Star","props":{"Open":{}}}}}},)"
    R"({"EdgeNonDirectional":{"desc":{"label":"Star","props":{"Open":{}}},)"
    R"("left":{"Node":{"label":"Star","props":{"Open":{}}}},)"
    R"("right":{"Node":{"label":"Star","props":{"Open":{}}}}}}]})";

TEST(SchemaStar, ShapeAndJson) {
  const Schema star = Schema::star();
  // Sizes are asserted first because the lines below index into the lists.
  ASSERT_EQ(star.nodes().size(), 1u);
  ASSERT_EQ(star.edges().size(), 2u);
  EXPECT_EQ(star.nodes()[0], AnyNode());
  EXPECT_EQ(star.edges()[0], Dir(kAnyD, AnyNode(), AnyNode()));
  EXPECT_EQ(star.edges()[1], Und(kAnyD, AnyNode(), AnyNode()));
  EXPECT_EQ(to_json(star), kStarJson);
  auto back = read_json_text<Schema>(kStarJson);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, star);
  EXPECT_EQ(to_json(*back), kStarJson);
}

TEST(SchemaShare, CopiesShareTheLists) {
  const Schema a = Schema::from_parts({kA, kB, kA}, {Dir(kR, kA, kB)});
  const Schema b = a;  // NOLINT: the copy is the point
  // Pointers are compared and not contents, since a deep copy would also have equal contents.
  EXPECT_EQ(a.shared_nodes().get(), b.shared_nodes().get());
  EXPECT_EQ(a.shared_edges().get(), b.shared_edges().get());
  EXPECT_EQ(a.nodes().size(), 3u);  // duplicates kept, in order
  EXPECT_EQ(a.nodes()[2], kA);
  EXPECT_EQ(Schema(), Schema::from_parts({}, {}));
  // Dropping the repeated kA makes the schemas unequal: the lists are not compared as sets.
  EXPECT_NE(a, Schema::from_parts({kA, kB}, {Dir(kR, kA, kB)}));
}

TEST(SchemaJson, Forms) {
  // A null type in the edge list is accepted and written as it stands; neither from_parts nor the
  // JSON reader insists that an entry there is an edge.
  const Schema s = Schema::from_parts({kA}, {VNull()});
  EXPECT_EQ(to_json(s), R"({"nodes":[{"Node":{"label":{"Label":"A"},"props":{"Open":{}}}}],"edges":["Null"]})");
  // The unknown key v is skipped, edges may precede nodes, and the node's body is given as an
  // array.
  EXPECT_EQ(read_json_text<Schema>(R"({"edges":["Null"],"v":2,"nodes":[{"Node":["Star",{"Open":{}}]}]})")
                .value(),
            Schema::from_parts({AnyNode()}, {VNull()}));
  EXPECT_EQ(read_json_text<Schema>(R"([[],[]])").value(), Schema());
  const char* refused[] = {
      R"({"nodes":[]})",
      R"({"nodes":[],"edges":[],"nodes":[]})",
      R"([[]])",
      R"([[],[],[]])",
      R"({"nodes":{},"edges":[]})",
      R"({"nodes":["Bad"],"edges":[]})",
      R"("Star")",
  };
  for (const char* c : refused) EXPECT_FALSE(read_json_text<Schema>(c).has_value()) << c;
  EXPECT_EQ(read_json_text<Schema>(R"({"nodes":[]})").error(), "missing field `edges`");
  EXPECT_EQ(read_json_text<Schema>(R"({"nodes":[],"edges":[],"nodes":[]})").error(),
            "duplicate field `nodes`");
  // The array form reports the number of elements found, 1, against the 2 required, where the
  // object form names the field.
  EXPECT_EQ(read_json_text<Schema>(R"([[]])").error(),
            "invalid length 1, expected struct Schema with 2 elements");
}

TEST(SchemaJson, DeepDocumentRefused) {
  // 200 nested unions inside a schema: refused by the reader's nesting limit, not a crash.
  std::string t;
  // A union opens an object and an array, so 200 of them nest 400 levels deep, well past the limit
  // of 128.
  for (int i = 0; i < 200; ++i) t += R"({"Union":["Null",)";
  t += R"("Path")";
  // Closes array, then object, once per union, so the text is well-formed JSON and its depth is
  // what gets it refused.
  for (int i = 0; i < 200; ++i) t += "]}";
  auto r = read_json_text<Schema>(R"({"nodes":[)" + t + R"(],"edges":[]})");
  ASSERT_FALSE(r.has_value());
  // Only this phrase is searched for, so the rest of the message may change without failing the
  // test.
  EXPECT_NE(r.error().find("nesting deeper than 128 levels"), std::string::npos);
}

}  // namespace
}  // namespace torvel::typing
