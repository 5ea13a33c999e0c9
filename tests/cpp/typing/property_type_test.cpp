/*
 * Checks property types, which are open, closed or zero, and descriptor types, which pair a label
 * type with one of them. Most tests loop over a table of values made by the builders and compare
 * the result of one operation with a written-out expectation. The JSON tests send text through
 * read_json_text, so a parse error and a decode error reach the assertion in the same way. The
 * tests share no state and can run in any order.
 */
#include "typing/property_type.h"

#include <gtest/gtest.h>

#include "typing/descriptor_type.h"
#include "typing/type_builders.h"

namespace torvel::typing {
namespace {

using namespace testing;  // NOLINT

// A listed name gives its own type in both kinds. The kinds differ for a name they do not list:
// "y" may hold anything in {x:int,*}, so it reads as Star, but it is known to be absent from
// {x:int}, so it reads as Null.
TEST(PropertyTypeGet, ListedAndUnlisted) {
  EXPECT_EQ(PropertyType::get(Open({{"x", Z()}}), "x"), Z());
  EXPECT_EQ(PropertyType::get(Closed({{"x", Z()}}), "x"), Z());
  EXPECT_EQ(PropertyType::get(Open({{"x", Z()}}), "y"), Star());
  EXPECT_EQ(PropertyType::get(Closed({{"x", Z()}}), "y"), Null());
  EXPECT_EQ(PropertyType::get(PZero(), "x"), Zero());
  // The listed union comes back whole, with its Null member still in it.
  EXPECT_EQ(PropertyType::get(Open({{"x", U(Z(), Null())}}), "x"), U(Z(), Null()));
}

// An open operand on either side can stand for names it does not list, so {x:int,*} and
// {x:int,y:str} each fit the other. Two types that fit both ways are therefore not necessarily
// equal. Names that the open side does list must still exist in a closed partner, which is why
// {z:int,*} fails against {x:int}.
TEST(PropertyTypeSubtype, Table) {
  struct Case {
    PropertyType a, b;
    bool expected;
  };
  // Closed against closed needs the same set of names, compared by name and not by position. A
  // missing name is not read as Null here: {} fails against {x:int | null,*}, although get would
  // give Null for x and Null fits int | null.
  const Case cases[] = {
      {Closed({{"x", Z()}, {"y", S()}}), Open({{"x", Z()}}), true},
      {Open({{"x", Z()}}), Closed({{"x", Z()}, {"y", S()}}), true},
      {Closed({{"x", Z()}}), Closed({{"x", Z()}, {"y", S()}}), false},
      {Closed({{"x", Z()}, {"y", S()}}), Closed({{"x", Z()}}), false},
      {Closed({{"x", Z()}, {"y", S()}}), Closed({{"y", S()}, {"x", Star()}}), true},
      {Closed({{"x", Z()}}), Closed({{"y", Z()}}), false},
      {Open({{"x", Z()}}), Open({{"x", S()}}), false},
      {Open({{"x", Z()}}), Open({{"y", S()}}), true},
      {Open({{"x", U(S(), Z())}}), Open({{"x", Z()}}), true},  // one union member suffices
      {Closed({}), Open({{"x", U(Z(), Null())}}), false},     // a missing name fails
      {Closed({{"x", F()}}), Open({{"x", Z()}}), false},
      {Open({{"x", Z()}}), Closed({}), false},
      {Open({{"z", Z()}}), Closed({{"x", Z()}}), false},
      {Open(), Open({{"x", Z()}}), true},
      {Open(), Closed({{"x", Z()}}), true},
      {Open(), Closed(), true},
      {PZero(), Closed(), true},
      {PZero(), Open({{"x", Z()}}), true},
      {PZero(), PZero(), true},
      {Closed(), PZero(), false},
      {Open(), PZero(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PropertyType::is_subtype(c.a, c.b), c.expected)
        << to_string(c.a) << " <: " << to_string(c.b);
  }
}

// Two open types pool their names and meet the shared ones. With a closed operand the result is
// closed and has exactly its names, so an open side that lists another name gives PZero. Clashing
// field types do not collapse the whole: {x:int,*} with {x:str,*} keeps x as Zero, and it is
// is_empty that recognises such a result.
TEST(PropertyTypeMeet, Table) {
  struct Case {
    PropertyType a, b, expected;
  };
  // Equality of unions depends on member order, so these rows also fix which operand leads. In the
  // last row both sides are closed and the left one leads: str | int met with int | str stays str
  // | int.
  const Case cases[] = {
      {Open({{"x", Z()}}), Open({{"y", S()}}), Open({{"x", Z()}, {"y", S()}})},
      {Open({{"x", U(Z(), Null())}}), Open({{"x", Z()}}), Open({{"x", Z()}})},
      {Open({{"x", Z()}}), Open({{"x", S()}}), Open({{"x", Zero()}})},
      {Open({{"x", Z()}}), Closed({{"x", Z()}, {"y", S()}}), Closed({{"x", Z()}, {"y", S()}})},
      {Closed({{"x", Z()}, {"y", S()}}), Open({{"x", Z()}}), Closed({{"x", Z()}, {"y", S()}})},
      {Open({{"z", Z()}}), Closed({{"x", Z()}}), PZero()},
      {Closed({{"x", Z()}}), Open({{"z", Z()}}), PZero()},
      {Open(), Closed(), Closed()},
      {Closed(), Open(), Closed()},
      {Open({{"x", Z()}}), Closed(), PZero()},
      {Closed({{"x", Z()}}), Closed({{"x", Z()}, {"y", S()}}), PZero()},
      {Closed({{"x", Z()}}), Closed({{"y", Z()}}), PZero()},
      {Closed({{"x", Star()}}), Closed({{"x", S()}}), Closed({{"x", S()}})},
      {PZero(), Open(), PZero()},
      {Closed(), PZero(), PZero()},
      // The open side's type is the first operand of the simple meet, whichever side it is:
      // meet(Union(Z, S), Union(S, Z)) keeps the left union's order.
      {Open({{"x", U(Z(), S())}}), Closed({{"x", U(S(), Z())}}), Closed({{"x", U(Z(), S())}})},
      {Closed({{"x", U(S(), Z())}}), Open({{"x", U(Z(), S())}}), Closed({{"x", U(Z(), S())}})},
      {Closed({{"x", U(S(), Z())}}), Closed({{"x", U(Z(), S())}}), Closed({{"x", U(S(), Z())}})},
  };
  for (const auto& c : cases) {
    // The streamed part is evaluated only when the comparison fails, so a passing row calls meet
    // once.
    EXPECT_EQ(PropertyType::meet(c.a, c.b), c.expected)
        << "meet(" << to_string(c.a) << ", " << to_string(c.b) << ") = "
        << to_string(PropertyType::meet(c.a, c.b));
  }
}

// One field that no value can satisfy empties the whole type, however many good fields surround
// it, and the check looks inside lists: L(Zero()) counts as empty. Having no fields is different,
// since {} still describes something without properties. A union is not empty while one member is
// possible.
TEST(PropertyTypeEmpty, ZeroOrAnEmptyField) {
  EXPECT_TRUE(PropertyType::is_empty(PZero()));
  EXPECT_TRUE(PropertyType::is_empty(Open({{"x", Zero()}})));
  EXPECT_TRUE(PropertyType::is_empty(Closed({{"a", Z()}, {"x", L(Zero())}})));
  EXPECT_FALSE(PropertyType::is_empty(Open()));
  EXPECT_FALSE(PropertyType::is_empty(Closed()));
  EXPECT_FALSE(PropertyType::is_empty(Closed({{"x", U(Zero(), Z())}})));
}

TEST(DescriptorTypeSubtype, LabelsFirst) {
  // any() is the Star label with open, fieldless properties. Both halves fit loosely in either
  // direction, so it passes on both sides of the checks below until the other side's properties
  // are PZero.
  const DescriptorType any = DescriptorType::any();
  EXPECT_TRUE(any.is_any());
  EXPECT_TRUE(DescriptorType::is_subtype(D(Lb("A"), Closed({{"x", Z()}})), any));
  EXPECT_TRUE(DescriptorType::is_subtype(D(Top(), PZero()), any));
  EXPECT_TRUE(DescriptorType::is_subtype(any, D(Lb("A"), Closed({{"x", Z()}}))));
  EXPECT_FALSE(DescriptorType::is_subtype(any, D(LStar(), PZero())));
  // The label type fails: the property type is not enough.
  EXPECT_FALSE(DescriptorType::is_subtype(D(Lb("B"), Closed()), D(Lb("A"), Open())));
  // The labels agree here, so the properties decide: {} lacks the x that {x:int,*} asks for.
  EXPECT_FALSE(DescriptorType::is_subtype(D(Lb("A"), Closed()), D(Lb("A"), Open({{"x", Z()}}))));
  EXPECT_TRUE(DescriptorType::is_subtype(D(Lb("A"), Closed({{"x", Z()}})), D(Lb("A"), Open({{"x", Z()}}))));
}

// Fields print in name order whatever order the builder got, and an open type adds its star last.
// Property fields use a colon, while a record nested inside one uses a space, as in b:{c float}.
// The bare "*" is kept for any(); a Star label with other properties prints both parts.
TEST(PropertyTypeText, Forms) {
  struct Case {
    // Each row stores finished text, so property and descriptor types can share one table.
    std::string text, expected;
  };
  const Case cases[] = {
      {to_string(Open()), "{*}"},
      {to_string(Closed()), "{}"},
      {to_string(PZero()), "⊥"},
      {to_string(Open({{"b", U(S(), Null())}, {"a", Z()}})), "{a:int,b:str | null,*}"},
      {to_string(Closed({{"a", Z()}})), "{a:int}"},
      {to_string(Closed({{"a", Z()}, {"b", Rec({{"c", F()}})}})), "{a:int,b:{c float}}"},
      {to_string(DescriptorType::any()), "*"},
      {to_string(D(Lb("Person"), Open({{"a", Z()}, {"b", U(S(), Null())}}))),
       "Person {a:int,b:str | null,*}"},
      {to_string(D(LStar(), Closed())), "* {}"},
      {to_string(D(LStar(), Closed({{"a", Z()}}))), "* {a:int}"},
      {to_string(D(Lb("A"), Open())), "A {*}"},
      {to_string(D(LStar(), PZero())), "* ⊥"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// The written text is compared exactly, which fixes the key order and the absence of spaces, and
// is then read back to the same value.
TEST(PropertyTypeJson, RoundTripsAndForms) {
  struct Case {
    PropertyType p;
    const char* json;
  };
  const Case cases[] = {
      {Open(), R"({"Open":{}})"},
      {Closed(), R"({"Closed":{}})"},
      {PZero(), R"("Zero")"},
      {Open({{"b", S()}, {"a", U(Z(), Null())}}), R"({"Open":{"a":{"Union":["Z","Null"]},"b":"S"}})"},
      {Closed({{"x", L(Star())}}), R"({"Closed":{"x":{"List":"Star"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.p), c.json);
    auto back = read_json_text<PropertyType>(c.json);
    // ASSERT stops the test here, because dereferencing a failed std::expected on the next line
    // would be undefined.
    ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.p);
  }
  // The reader takes more than the writer produces: a variant without payload may also be a tag
  // object holding null, and a repeated field name keeps its last value.
  EXPECT_EQ(read_json_text<PropertyType>(R"({"Zero":null})").value(), PZero());
  EXPECT_EQ(read_json_text<PropertyType>(R"({"Closed":{"x":"Z","x":"S"}})").value(),
            Closed({{"x", S()}}));
  // Open and Closed need an object as payload, Zero allows none but null, and exactly one tag may
  // be present.
  const char* refused[] = {R"("Open")", R"({"Open":[]})", R"({"Open":{"x":"Q"}})",
                           R"({"Open":{},"Closed":{}})", R"({"Zero":{}})", R"("Closed")"};
  for (const char* c : refused) EXPECT_FALSE(read_json_text<PropertyType>(c).has_value()) << c;
}

TEST(DescriptorTypeJson, StructForms) {
  const DescriptorType d = D(And(Lb("A"), Lb("B")), Closed({{"x", Z()}}));
  const std::string json = R"({"label":{"And":[{"Label":"A"},{"Label":"B"}]},"props":{"Closed":{"x":"Z"}}})";
  EXPECT_EQ(to_json(d), json);
  EXPECT_EQ(read_json_text<DescriptorType>(json).value(), d);
  EXPECT_EQ(to_json(DescriptorType::any()), R"({"label":"Star","props":{"Open":{}}})");

  struct Case {
    const char* json;
    // Error rows leave `expected` default-built, and it is not looked at.
    const char* error;  // nullptr: reads as `expected`
    DescriptorType expected;
  };
  // An object may give its two fields in any order and carry unknown keys, which are skipped. An
  // array is read by position, label first, and must have exactly two elements. A repeated `label`
  // is an error, unlike a repeated name inside the properties, where the last one wins.
  const Case cases[] = {
      {R"({"props":{"Closed":{}},"label":"Top"})", nullptr, D(Top(), Closed())},
      {R"({"extra":[1,{"deep":null}],"label":"Star","props":"Zero"})", nullptr, D(LStar(), PZero())},
      {R"(["Empty",{"Open":{"a":"B"}}])", nullptr, D(Eps(), Open({{"a", B()}}))},
      {R"({"label":"Top"})", "missing field `props`", {}},
      {R"({"props":"Zero"})", "missing field `label`", {}},
      {R"({"label":"Top","props":"Zero","label":"Star"})", "duplicate field `label`", {}},
      {R"(["Top"])", "invalid length 1, expected struct DescriptorType with 2 elements", {}},
      {R"(["Top","Zero","Zero"])", "invalid length 3, expected struct DescriptorType with 2 elements", {}},
      {R"("Star")", "invalid type: string \"Star\", expected struct DescriptorType", {}},
      {R"({"label":"Nope","props":"Zero"})",
       "unknown variant `Nope`, expected one of `Label`, `Star`, `Top`, `Empty`, `And`, `Or`, `Neg`", {}},
  };
  for (const auto& c : cases) {
    auto r = read_json_text<DescriptorType>(c.json);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

}  // namespace
}  // namespace torvel::typing
