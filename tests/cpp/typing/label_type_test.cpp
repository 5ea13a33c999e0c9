/*
 * Fixes the behaviour of label types: the subtype test, the meet, the flattening into conjuncts,
 * and the text and JSON forms. The subtype test is a list of syntactic rules rather than set
 * inclusion, so its table also records answers that logic alone would not give. Meet and the
 * read-outs view a type as a row of conjuncts, and from_list builds such a row nested to the
 * right. Types are compared by structure, so operand order and nesting matter in the expected
 * values.
 */
#include "typing/label_type.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "typing/type_builders.h"
#include "util/error.h"

namespace torvel::typing {
namespace {

using namespace testing;  // NOLINT

using Names = std::vector<std::string_view>;

TEST(LabelTypeSubtype, DecisionTable) {
  struct Case {
    LabelType a, b;
    bool expected;
  };
  const LabelType A = Lb("A"), B = Lb("B"), C = Lb("C");
  // The order of the rules decides several results. And(A, B) fits Neg(A) because the left
  // operands are tried before the negation is turned round, and B alone fits it. Neg(A) fits
  // Neg(A) because rule 6 asks whether Neg(A) fits A, which rule 7 denies. Eps does not fit
  // Neg(A), since Eps does fit A. Or(A, B) fits A although a B alone would not, so do not read the
  // relation as implication.
  const Case cases[] = {
      // Rule 1: Star on the left fits everything, negations included.
      {LStar(), Neg(LStar()), true},
      {LStar(), A, true},
      {LStar(), Eps(), true},
      {LStar(), And(A, B), true},
      // Rule 2: Star and Top on the right.
      {A, LStar(), true},
      {A, Top(), true},
      {Neg(A), Top(), true},
      {Top(), Top(), true},
      {And(A, B), LStar(), true},
      // Rules 3 and 4: And and Or on the right.
      {A, And(A, B), false},
      {And(A, B), And(B, A), true},
      {A, Or(B, Neg(C)), true},
      {A, Or(B, C), false},
      {A, Or(C, A), true},
      {Top(), And(Top(), Top()), true},
      // Rule 5: either operand of And or Or on the left suffices.
      {And(A, B), A, true},
      {And(B, A), A, true},
      {Or(A, B), A, true},
      {Or(B, C), A, false},
      {And(A, B), Eps(), false},
      {Or(A, Eps()), Eps(), true},
      {And(A, B), Neg(A), true},  // B fits !(A)
      {And(A, A), Neg(A), false},
      // Rule 6: a negation on the right negates the test.
      {A, Neg(Lb("B")), true},
      {A, Neg(A), false},
      {Top(), Neg(A), true},
      {Eps(), Neg(A), false},
      {Eps(), Neg(Eps()), false},
      {A, Neg(Or(A, B)), false},
      {A, Neg(Neg(A)), true},
      {A, Neg(LStar()), false},
      {Neg(A), Neg(A), true},
      // Rule 7: Label on the right.
      {A, A, true},
      {A, B, false},
      {Lb("Person"), Lb("person"), false},
      {Eps(), A, true},
      {Top(), A, false},
      {Neg(B), A, false},
      // Rule 8: Empty on the right.
      {Eps(), Eps(), true},
      {A, Eps(), false},
      {Top(), Eps(), false},
      {Neg(A), Eps(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LabelType::is_subtype(c.a, c.b), c.expected)
        << to_string(c.a) << " <: " << to_string(c.b);
  }
}

TEST(LabelTypeMeet, ConjunctsInFirstOccurrenceOrder) {
  struct Case {
    LabelType a, b, expected;
  };
  const LabelType A = Lb("A"), B = Lb("B"), C = Lb("C");
  // Both operands are flattened, repeats are dropped, and the rest is nested to the right again.
  // For And(And(A, B), C) met with A the conjuncts are A, B, C, A, which leaves A, B, C and gives
  // And(A, And(B, C)). A whole operand that is Top returns the other one untouched, but a Top
  // inside an And stays as a conjunct. An Or counts as one conjunct and is not opened.
  const Case cases[] = {
      {Top(), Top(), Top()},
      {Top(), A, A},
      {A, Top(), A},
      {Top(), And(A, Top()), And(A, Top())},  // only the operand itself is checked for Top
      {A, A, A},
      {B, A, And(B, A)},
      {A, B, And(A, B)},
      {And(A, B), And(B, C), And(A, And(B, C))},
      {And(And(A, B), C), A, And(A, And(B, C))},
      {Or(A, B), C, And(Or(A, B), C)},
      {Or(A, B), Or(A, B), Or(A, B)},
      {LStar(), A, And(LStar(), A)},
      {Eps(), A, And(Eps(), A)},
      {Neg(A), A, And(Neg(A), A)},
      {And(A, A), A, A},
      {And(A, Top()), B, And(A, And(Top(), B))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LabelType::meet(c.a, c.b), c.expected)
        << "meet(" << to_string(c.a) << ", " << to_string(c.b) << ") = "
        << to_string(LabelType::meet(c.a, c.b));
  }
}

TEST(LabelTypeConjuncts, FlattenedLeftToRight) {
  const LabelType t = And(And(Lb("A"), Or(Lb("B"), Lb("C"))), And(Lb("D"), Neg(Lb("E"))));
  // The list holds pointers into t rather than copies, so t has to outlive it.
  std::vector<const LabelType*> out;
  LabelType::push_conjuncts(t, out);
  // ASSERT stops the test here on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(*out[0], Lb("A"));
  EXPECT_EQ(*out[1], Or(Lb("B"), Lb("C")));
  EXPECT_EQ(*out[2], Lb("D"));
  EXPECT_EQ(*out[3], Neg(Lb("E")));
  // Appends to what the list already holds.
  LabelType::push_conjuncts(LStar(), out);
  EXPECT_EQ(out.size(), 5u);
}

TEST(LabelTypeFromList, RightNestedConjunction) {
  const std::vector<std::string> one{"A"}, three{"A", "B", "C"};
  EXPECT_EQ(LabelType::from_list(one), Lb("A"));
  // The nesting matters because equality is structural: And(And(A, B), C) would be a different
  // type.
  EXPECT_EQ(LabelType::from_list(three), And(Lb("A"), And(Lb("B"), Lb("C"))));
  const std::vector<std::string_view> views{"X", "Y"};
  EXPECT_EQ(LabelType::from_list(views), And(Lb("X"), Lb("Y")));
  EXPECT_EQ(LabelType::required_labels(LabelType::from_list(one)), (Names{"A"}));
  EXPECT_EQ(LabelType::required_labels(LabelType::from_list(three)), (Names{"A", "B", "C"}));
  const std::vector<std::string> none;
  try {
    // An empty list has no conjunction to build and must throw. FAIL is reached if the call
    // returns normally.
    LabelType::from_list(none);
    FAIL() << "empty label list accepted";
  } catch (const util::FatalError& e) {
    EXPECT_STREQ(e.what(), "label list must be non-empty");
  }
}

TEST(LabelTypeReadOuts, RequiredAndOrCandidates) {
  struct Case {
    LabelType t;
    Names required;
    std::optional<Names> candidates;
  };
  const LabelType A = Lb("A"), B = Lb("B"), C = Lb("C");
  // The required labels are the bare labels among the conjuncts, repeats included; an Or or a
  // negation adds none. Candidates exist when the type is a single label or an Or made of nothing
  // but labels. One other branch, as in Or(A, Neg(B)), makes the result nullopt, which is not the
  // same as an empty list.
  const Case cases[] = {
      {A, {"A"}, Names{"A"}},
      {LStar(), {}, std::nullopt},
      {Top(), {}, std::nullopt},
      {Eps(), {}, std::nullopt},
      {And(A, Or(B, C)), {"A"}, std::nullopt},
      {And(A, A), {"A", "A"}, std::nullopt},
      {And(And(A, B), C), {"A", "B", "C"}, std::nullopt},
      {Neg(A), {}, std::nullopt},
      {Or(A, B), {}, Names{"A", "B"}},
      {Or(A, Or(B, A)), {}, Names{"A", "B", "A"}},
      {Or(Or(A, B), C), {}, Names{"A", "B", "C"}},
      {Or(A, And(B, C)), {}, std::nullopt},
      {Or(A, Neg(B)), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LabelType::required_labels(c.t), c.required) << to_string(c.t);
    EXPECT_EQ(LabelType::or_candidate_labels(c.t), c.candidates) << to_string(c.t);
  }
}

TEST(LabelTypeText, Forms) {
  struct Case {
    LabelType t;
    const char* text;
  };
  // And, Or and Neg each write their own parentheses, so a negated And shows two pairs: !((A &
  // *)).
  const Case cases[] = {
      {Lb("Person"), "Person"},
      {Lb("two words"), "two words"},
      {LStar(), "*"},
      {Top(), "⊤"},
      {Eps(), "ε"},
      {And(Lb("A"), Or(Lb("B"), Neg(Lb("C")))), "(A & (B | !(C)))"},
      {Neg(And(Lb("A"), LStar())), "!((A & *))"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.t), c.text);
}

TEST(LabelTypeJson, RoundTripsAndRefusals) {
  struct Case {
    LabelType t;
    const char* json;
  };
  // Kinds without content are written as a bare string, the others as an object with one key. And
  // and Or hold an array of two operands, Neg holds its operand directly.
  const Case cases[] = {
      {Lb("A"), R"({"Label":"A"})"},
      {Lb("q\"é"), R"({"Label":"q\"é"})"},
      {LStar(), R"("Star")"},
      {Top(), R"("Top")"},
      {Eps(), R"("Empty")"},
      {And(Lb("A"), Neg(LStar())), R"({"And":[{"Label":"A"},{"Neg":"Star"}]})"},
      {Or(Top(), Eps()), R"({"Or":["Top","Empty"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.t), c.json);
    auto back = read_json_text<LabelType>(c.json);
    ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.t);
  }
  // The reader accepts more than the writer produces: a kind without content may also be an object
  // with a null value, and extra spaces are allowed.
  EXPECT_EQ(read_json_text<LabelType>(R"({"Top":null})").value(), Top());
  EXPECT_EQ(read_json_text<LabelType>(R"( {"Or" : [ {"Label":"A"}, {"Empty":null} ]} )").value(),
            Or(Lb("A"), Eps()));
  // Refused are a missing or wrongly typed content, an And with one operand, an Or or Neg of the
  // wrong shape, an object with two keys, and unknown names. Names are case-sensitive, so "star"
  // is not "Star".
  const char* refused[] = {
      R"("Label")",              R"({"Label":1})",        R"({"Label":null})",
      R"({"And":[{"Label":"A"}]})", R"({"Or":"Star"})",   R"({"Neg":["Star"]})",
      R"({"Star":null,"Top":null})", R"("star")",         R"({"Not":"Star"})",
  };
  for (const char* c : refused) EXPECT_FALSE(read_json_text<LabelType>(c).has_value()) << c;
}

}  // namespace
}  // namespace torvel::typing
