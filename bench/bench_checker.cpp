// Type checker scaling: the time of one check_query over a RETURN list of N items and over
// expressions D levels deep, for doubling N and D. Linear checking shows as a flat time per
// item (per level); a quadratic step would double it at every line. Only the check is timed:
// queries are parsed (or, past the parser's depth limit, built) beforehand. Each figure is the
// best of several runs. The last lines type one-edge patterns against graph types of growing
// width (node types, directed edge types between them), where the path-type meets of the
// graph-type layer dominate; then closed walks of growing length over a graph type with several
// labels, where every step multiplies the alternatives a path type holds.
//   bench_checker
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "parser/grammar.h"
#include "syntax/query.h"
#include "typing/checker/checker.h"
#include "typing/variable_type.h"

namespace {

using Clock = std::chrono::steady_clock;
using torvel::syntax::Expr;
using torvel::syntax::Query;
using torvel::typing::DescriptorType;
using torvel::typing::LabelType;
using torvel::typing::PropertyType;
using torvel::typing::Schema;
using torvel::typing::TypeList;
using torvel::typing::VariableType;
using torvel::typing::checker::Typechecker;

Query parsed(const std::string& text) {
  auto q = torvel::parser::parse_query(text);
  if (!q) {
    std::fprintf(stderr, "does not parse: %s\n", q.error().c_str());
    std::exit(1);
  }
  return std::move(*q);
}

// Node types L0.. and directed edge types E0.. between them, closed and without properties.
Schema wide_schema(std::size_t node_types, std::size_t edge_types) {
  TypeList nodes, edges;
  for (std::size_t i = 0; i < node_types; ++i) {
    nodes.push_back(
        VariableType::node({LabelType::label("L" + std::to_string(i)), PropertyType::closed()}));
  }
  for (std::size_t i = 0; i < edge_types; ++i) {
    edges.push_back(VariableType::edge_directional(
        DescriptorType{LabelType::label("E" + std::to_string(i)), PropertyType::closed()},
        nodes[i % node_types], nodes[(i * 7 + 1) % node_types]));
  }
  return Schema::from_parts(std::move(nodes), std::move(edges));
}

// Node types L0.. with one property each and, for every label E0.. and every ordered pair of
// node types, a directed edge type: each edge pattern holds every pair, so the alternatives of
// a path grow with every step.
Schema complete_schema(std::size_t node_types, std::size_t labels) {
  TypeList nodes, edges;
  for (std::size_t i = 0; i < node_types; ++i) {
    const std::string n = std::to_string(i);
    PropertyType::Fields fields;
    fields.emplace("p" + n, torvel::typing::SimpleType::z());
    nodes.push_back(VariableType::node({LabelType::label("L" + n), PropertyType::closed(fields)}));
  }
  for (std::size_t l = 0; l < labels; ++l) {
    for (std::size_t i = 0; i < node_types; ++i) {
      for (std::size_t j = 0; j < node_types; ++j) {
        edges.push_back(VariableType::edge_directional(
            DescriptorType{LabelType::label("E" + std::to_string(l)), PropertyType::closed()},
            nodes[i], nodes[j]));
      }
    }
  }
  return Schema::from_parts(std::move(nodes), std::move(edges));
}

// Best wall time of one check_query, in microseconds.
double check_us(const Query& q, std::size_t* findings, const Schema& schema = Schema::star()) {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    Typechecker tc(schema);
    const auto t0 = Clock::now();
    tc.check_query(q);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    best = std::min(best, us);
    *findings = tc.errors.size() + tc.warnings.size();
  }
  return best;
}

void line(const char* what, std::size_t n, const Query& q) {
  std::size_t findings = 0;
  const double us = check_us(q, &findings);
  std::printf("%-34s %7zu  %10.1f us  %8.1f ns/unit  findings %zu\n", what, n, us,
              us * 1e3 / static_cast<double>(n), findings);
}

// A query over (n) whose single RETURN item is `e`.
Query returning(Expr e) {
  Query q = parsed("MATCH (n)-[e]->(m) RETURN 1");
  (*q.returns)[0].expr = std::move(e);
  return q;
}

}  // namespace

int main() {
  std::printf("%-34s %7s  %13s  %16s\n", "shape", "size", "check_query", "per item/level");
  for (std::size_t n : {2500, 5000, 10000, 20000}) {
    std::string text = "MATCH (n)-[e]->(m) RETURN ";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) text += ", ";
      text += "n.p" + std::to_string(i) + " + m.q";
    }
    line("RETURN items n.pI + m.q", n, parsed(text));
  }
  for (std::size_t n : {2500, 5000, 10000, 20000}) {
    std::string text = "MATCH (n)-[e]->(m) RETURN ";
    for (std::size_t i = 0; i < n; ++i)
      text += (i ? ", " : "") + std::string("-'x") + std::to_string(i % 7) + "'";
    text += " ORDER BY ";
    for (std::size_t i = 0; i < 50; ++i) text += (i ? ", " : "") + std::string("n.k");
    line("RETURN items with warnings", n, parsed(text));
  }
  // Parsed up to the parser's depth limit, built by hand beyond it.
  for (std::size_t d : {250, 500, 1000}) {
    std::string text = "MATCH (n)-[e]->(m) RETURN n.a";
    for (std::size_t i = 0; i < d; ++i) text += " + 1";
    line("left-deep n.a + 1 + ... (parsed)", d, parsed(text));
  }
  const std::function<Expr(std::size_t)> builders[] = {
      [](std::size_t d) {
        Expr e = Expr::attr("n", "a");
        for (std::size_t i = 0; i < d; ++i)
          e = Expr::binop(torvel::syntax::BinOp::Add, std::move(e), Expr::constant(1));
        return e;
      },
      [](std::size_t d) {
        Expr e = Expr::var("x");
        for (std::size_t i = 0; i < d; ++i) e = Expr::unop(torvel::syntax::UnOp::Neg, std::move(e));
        return e;
      },
      [](std::size_t d) {
        Expr e = Expr::attr("n", "a");
        for (std::size_t i = 0; i < d; ++i) {
          e = Expr::case_({{Expr::constant(true), std::move(e)}}, Expr::constant("s"));
        }
        return e;
      },
      [](std::size_t d) {
        Expr e = Expr::var("n");
        for (std::size_t i = 0; i < d; ++i) e = Expr::field(std::move(e), "f");
        return e;
      },
  };
  const char* names[] = {"left-deep + (built)", "nested -(...) of unbound x", "nested CASE",
                         "field chain .f.f.f"};
  for (std::size_t b = 0; b < 4; ++b) {
    for (std::size_t d : {1000, 2000, 4000}) line(names[b], d, returning(builders[b](d)));
  }
  std::printf("\n%-34s %7s  %13s\n", "one-edge pattern, wide graph type", "types", "check_query");
  for (std::size_t n : {25, 50, 100, 200}) {
    const Schema schema = wide_schema(n, 2 * n);
    std::size_t findings = 0;
    const double us = check_us(parsed("MATCH (a)-[e]->(b) RETURN a"), &findings, schema);
    std::printf("%-34s %3zu/%-3zu  %10.1f us\n", "(a)-[e]->(b), node/edge types", n, 2 * n, us);
  }
  std::printf("\n%-34s %7s  %13s\n", "closed walk, 4 node/48 edge types", "edges", "check_query");
  const Schema labelled = complete_schema(4, 3);
  for (std::size_t k : {3, 4, 5, 6, 8}) {
    std::string text = "MATCH (p0)";
    for (std::size_t i = 1; i < k; ++i) text += "-[]-(p" + std::to_string(i) + ")";
    text += "-[]-(p0) RETURN count(*)";
    std::size_t findings = 0;
    const double us = check_us(parsed(text), &findings, labelled);
    std::printf("%-34s %7zu  %10.1f us\n", "(p0)-[]-(p1)...-[]-(p0)", k, us);
  }
  return 0;
}
