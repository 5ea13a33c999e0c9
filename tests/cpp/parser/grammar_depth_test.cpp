// Hostile nesting: every recursive construct is refused past the nesting limit with a parse
// error instead of exhausting the stack, long chains are held to the tree-height limit, and the
// grammar's retries do not turn nested input into exponential work.
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "parser/grammar_helpers.h"

using namespace torvel::parser::testing;
using torvel::parser::kMaxNesting;
using torvel::parser::kMaxTreeHeight;
using torvel::parser::parse_query;
using torvel::parser::parse_statement;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// f(0) = base, f(i) = open + f(i-1) + close.
std::string nested(int depth, std::string_view open, std::string_view base, std::string_view close) {
  return repeat(open, depth) + std::string(base) + repeat(close, depth);
}

bool too_deep(const std::string& error) {
  return error.rfind("nesting too deep at position ", 0) == 0;
}

}  // namespace

TEST(GrammarDepth, HundredThousandParenthesesFailCleanly) {
  const std::string text(100000, '(');
  EXPECT_EQ(statement_error(text), "nesting too deep at position 256");
  EXPECT_EQ(query_error(text), "nesting too deep at position 256");
  EXPECT_EQ(query_error("MATCH (n) WHERE " + text), "nesting too deep at position 261");
  EXPECT_EQ(query_error("MATCH (n) RETURN " + std::string(100000, '[')),
            "nesting too deep at position 261");
  EXPECT_EQ(query_error("MATCH (n) RETURN " + repeat("- ", 100000) + "1"),
            "nesting too deep at position 261");
  EXPECT_EQ(query_error("MATCH (n) RETURN " + repeat("NOT ", 100000) + "x"),
            "nesting too deep at position 261");
  EXPECT_EQ(query_error("MATCH (n) RETURN " + repeat("{a: ", 100000)),
            "nesting too deep at position 773");
}

// Each construct nests up to the limit and fails one level beyond it. `make(depth)` builds a
// statement whose deepest construct sits `depth` levels down.
TEST(GrammarDepth, EveryConstructHasTheLimit) {
  struct Case {
    const char* name;
    std::function<std::string(int)> make;
  };
  const Case cases[] = {
      {"parentheses", [](int d) { return "MATCH (n) WHERE " + nested(d, "(", "x", ")") + " RETURN n"; }},
      {"lists", [](int d) { return "MATCH (n) RETURN " + nested(d, "[", "1", "]"); }},
      {"list types", [](int d) { return "MATCH (n) RETURN n IS " + nested(d, "[", "INT", "]"); }},
      {"records", [](int d) { return "MATCH (n) RETURN " + nested(d, "{a: ", "1", "}"); }},
      {"record types", [](int d) { return "MATCH (n) RETURN n IS " + nested(d, "{a ", "INT", "}"); }},
      {"negation", [](int d) { return "MATCH (n) RETURN " + repeat("- ", d) + "1"; }},
      {"CASE", [](int d) { return "MATCH (n) RETURN " + nested(d, "CASE WHEN x THEN ", "1", " END"); }},
      {"calls", [](int d) { return "MATCH (n) RETURN " + nested(d, "abs(", "1", ")"); }},
      {"aggregates", [](int d) { return "MATCH (n) RETURN " + nested(d, "sum(", "1", ")"); }},
      {"COALESCE", [](int d) { return "MATCH (n) RETURN " + nested(d, "COALESCE(1, ", "1", ")"); }},
      // The innermost (m) and (a) are one level deeper than the construct around them.
      {"VALUE", [](int d) {
         return "MATCH (n) RETURN " + nested(d - 1, "VALUE { MATCH (m) RETURN ", "1", " }");
       }},
      {"patterns", [](int d) { return "MATCH " + nested(d - 1, "(", "(a)", ")"); }},
      {"labels", [](int d) { return "MATCH (:" + nested(d - 1, "(", "A", ")") + ")"; }},
      {"schema types", [](int d) {
         return "CREATE GRAPH TYPE g AS { (:A {x " + nested(d, "LIST<", "INT", ">") + "}) }";
       }},
  };
  for (const auto& c : cases) {
    auto ok = parse_statement(c.make(kMaxNesting));
    EXPECT_TRUE(ok.has_value()) << c.name << ": " << (ok ? "" : ok.error());
    std::string deeper = statement_error(c.make(kMaxNesting + 1));
    EXPECT_TRUE(too_deep(deeper)) << c.name << ": " << deeper;
    EXPECT_TRUE(too_deep(statement_error(c.make(5000)))) << c.name;
  }
}

// EXISTS inside a node filler nests twice per level (the subquery and the node's parentheses).
TEST(GrammarDepth, SubqueriesInsideNodeFillers) {
  auto make = [](int d) {
    return "MATCH " + nested(d, "(n WHERE EXISTS { ", "(m)", " })") + " RETURN n";
  };
  EXPECT_TRUE(parse_query(make(kMaxNesting / 2 - 1)).has_value());
  EXPECT_TRUE(too_deep(query_error(make(kMaxNesting / 2 + 1))));
  EXPECT_TRUE(too_deep(query_error(make(10000))));
}

// A depth failure inside the node reading is not dropped in favour of the sub-pattern reading.
TEST(GrammarDepth, DepthFailureSurvivesTheNodeRewind) {
  std::string text = "MATCH (n WHERE " + nested(300, "(", "x", ")") + ") RETURN n";
  // "(" of the node is level 1 at token 1; the expression's 256th "(" is token 258.
  EXPECT_EQ(query_error(text), "nesting too deep at position 259");
  std::string list = "MATCH (n) RETURN [" + nested(300, "[", "INT", "]") + "]";
  EXPECT_TRUE(too_deep(query_error(list)));
}

TEST(GrammarDepth, LongChainsAreHeldToTheTreeHeight) {
  struct Case {
    const char* name;
    std::function<std::string(int)> make;
  };
  const Case cases[] = {
      {"sum", [](int n) { return "MATCH (n) RETURN 1" + repeat(" + 1", n); }},
      {"product", [](int n) { return "MATCH (n) RETURN 1" + repeat(" * 1", n); }},
      {"OR", [](int n) { return "MATCH (n) WHERE a" + repeat(" OR a", n); }},
      {"comparisons", [](int n) { return "MATCH (n) WHERE a" + repeat(" < a", n); }},
      {"IS NULL", [](int n) { return "MATCH (n) WHERE a" + repeat(" IS NULL", n); }},
      {"RETURN AND", [](int n) { return "MATCH (n) RETURN a" + repeat(" AND a", n); }},
      {"field path", [](int n) { return "MATCH (n) RETURN a.b" + repeat(".c", n); }},
      {"DURATION", [](int n) {
         return "MATCH (n) RETURN DURATION({days: 1" + repeat(", days: 1", n) + "})";
       }},
      {"path", [](int n) { return "MATCH (a)" + repeat("-->(a)", n); }},
      {"union", [](int n) { return "MATCH (a)" + repeat(" | (a)", n); }},
      {"comma join", [](int n) { return "MATCH (a)" + repeat(", (a)", n); }},
      {"MATCH statements", [](int n) { return "MATCH (a)" + repeat(" MATCH (a)", n); }},
      {"label OR", [](int n) { return "MATCH (:A" + repeat("|A", n) + ")"; }},
      {"schema union", [](int n) {
         return "CREATE GRAPH TYPE g AS { (:A {x INT" + repeat(" | INT", n) + "}) }";
       }},
  };
  for (const auto& c : cases) {
    auto ok = parse_statement(c.make(kMaxTreeHeight / 4));
    EXPECT_TRUE(ok.has_value()) << c.name << ": " << (ok ? "" : ok.error());
    EXPECT_TRUE(too_deep(statement_error(c.make(kMaxTreeHeight * 2)))) << c.name;
    EXPECT_TRUE(too_deep(statement_error(c.make(100000)))) << c.name;
  }
}

// Shapes that make a naive grammar repeat work at every level: a comprehension attempt that
// turns into a list literal, a list type attempt that turns into a list literal, and node
// readings that turn into sub-patterns. At full depth they must still finish at once (an
// exponential reading would never end).
TEST(GrammarDepth, RetriesStayLinear) {
  std::string comprehension = "MATCH (n) RETURN " + nested(250, "[x IN ", "y", "]");
  EXPECT_EQ(query_error(comprehension), "non-constant list literal elements are not supported yet");
  std::string comprehension_ok =
      "MATCH (n) RETURN " + nested(250, "[x IN ", "[1]", " | x]");
  EXPECT_TRUE(parse_query(comprehension_ok).has_value());
  std::string list_types = "MATCH (n) RETURN " + nested(250, "[", "1", "]");
  EXPECT_TRUE(parse_query(list_types).has_value());
  std::string nodes = "MATCH " + nested(120, "(n WHERE EXISTS {", "(n)", "} x)") + " RETURN n";
  EXPECT_EQ(query_error(nodes), "expected path pattern, got Name(\"n\")");
  std::string records = "MATCH (n) RETURN " + nested(120, "{a: [x IN ", "y", "]}");
  EXPECT_EQ(query_error(records), "non-constant list literal elements are not supported yet");
}

// A thread with a small stack cannot hold the full nesting depth of every construct: the
// parse must then fail with the nesting error, never overflow.
TEST(GrammarDepth, SmallThreadStacksFailCleanly) {
  struct Job {
    std::vector<std::string> texts;
    std::vector<std::string> outcomes;
  } job;
  const int d = kMaxNesting - 1;
  job.texts = {
      "MATCH " + nested(d, "()-[WHERE EXISTS { ", "(m)", " }]->()"),
      "MATCH " + nested(d / 2, "(n {a: EXISTS { ", "(m)", " }})"),
      "MATCH (n) RETURN " + nested(d, "abs(", "1", ")"),
      "MATCH (n) RETURN " + nested(d, "VALUE { MATCH (m) RETURN ", "1", " }"),
      "MATCH (n) RETURN " + nested(d, "{a: ", "1", "}"),
      std::string(100000, '('),
  };
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    for (const std::string& text : j->texts) {
      auto s = parse_statement(text);
      j->outcomes.push_back(s ? "<parsed>" : s.error());
    }
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1024 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(job.outcomes.size(), job.texts.size());
  for (std::size_t i = 0; i < job.outcomes.size(); ++i) {
    EXPECT_TRUE(job.outcomes[i] == "<parsed>" || too_deep(job.outcomes[i]))
        << i << ": " << job.outcomes[i];
  }
  // The deepest of them does not fit in the small stack.
  EXPECT_TRUE(too_deep(job.outcomes[0])) << job.outcomes[0];
}
