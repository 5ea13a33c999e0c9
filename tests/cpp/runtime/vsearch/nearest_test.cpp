// NEAREST end to end over a small database with vector sidecars: the driver's notes, the
// post-filter's counting, the pre-filter, and agreement of every strategy and source.
#include "runtime/vsearch/nearest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "compile.h"
#include "model/graph.h"
#include "parser/grammar.h"
#include "runtime/engine.h"
#include "runtime/vsearch/pre_filter.h"
#include "store/io.h"
#include "store/lazy.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "vector/sidecar.h"
#include "vector/sidecar_writer.h"

namespace torvel::runtime::vsearch {
namespace {

using testing::ScopedEnv;

// Six items in the plane and two tags. Distances from (1, 0), squared Euclidean: a 0,
// c 0.125, e 0.5, f 1, b 2, d 4; negative dot: f -2, a -1, c -0.75, e -0.5, b 0, d 1.
// c has two tags, f none.
constexpr const char* kGraph = R"({
  "nodes": [
    {"id": "a", "labels": ["Item"], "props": {"name": "a", "w": 1}},
    {"id": "b", "labels": ["Item"], "props": {"name": "b", "w": 2}},
    {"id": "c", "labels": ["Item"], "props": {"name": "c", "w": 3}},
    {"id": "d", "labels": ["Item"], "props": {"name": "d", "w": 4}},
    {"id": "e", "labels": ["Item"], "props": {"name": "e", "w": 5}},
    {"id": "f", "labels": ["Item"], "props": {"name": "f", "w": 6}},
    {"id": "t1", "labels": ["Tag"], "props": {"name": "t1"}},
    {"id": "t2", "labels": ["Tag"], "props": {"name": "t2"}}
  ],
  "edges": [
    {"id": "h1", "labels": ["HAS"], "endpoints": ["a", "t1"], "directionality": "->"},
    {"id": "h2", "labels": ["HAS"], "endpoints": ["c", "t1"], "directionality": "->"},
    {"id": "h3", "labels": ["HAS"], "endpoints": ["c", "t2"], "directionality": "->"},
    {"id": "h4", "labels": ["HAS"], "endpoints": ["e", "t2"], "directionality": "->"},
    {"id": "h5", "labels": ["HAS"], "endpoints": ["d", "t1"], "directionality": "->"},
    {"id": "h6", "labels": ["HAS"], "endpoints": ["b", "t2"], "directionality": "->"}
  ]
})";

// Two floats for each item, in the order a to f, which is also node id 0 to 5. For e, (0.5, 0.5),
// the squared distance from (1, 0) is 0.25 + 0.25 = 0.5 and the negative dot product is -0.5.
const std::vector<float> kVectors = {1, 0, 0, 1, 0.75f, 0.25f, -1, 0, 0.5f, 0.5f, 2, 0};

// A temporary database with three vector attributes over the same floats, so that answers differ
// only by metric and by whether an HNSW index exists. Its methods compile a query, run it and turn
// the result into strings the tests can compare.
class NearestDb {
 public:
  // The order matters: the graph is saved, the sidecars are written next to it, and only then is
  // the store opened over both. A failure on the way throws, so no test runs on a partial fixture.
  NearestDb() {
    auto g = model::MemoryGraphStore::from_json_str(kGraph);
    if (!g) throw util::FatalError("fixture graph: " + g.error().text());
    const std::string path = dir_.file("g.gdb");
    if (auto saved = store::save_graph(*g, path); !saved) throw util::FatalError(saved.error().message);
    // Eight nodes and six edges, as in kGraph; the tags count although they have no vectors.
    const std::uint64_t fp = vector::graph_fingerprint(8, 6);
    // Every row a neighbour of every other at layer 0: the walk reaches the whole set.
    torvel::testing::HnswSpec full;
    // Row 0 gets the neighbours 1 to 5, row 1 gets 0 and 2 to 5, and so on; a row is never its own
    // neighbour.
    for (std::uint32_t r = 0; r < 6; ++r) {
      std::vector<std::uint32_t> others;
      for (std::uint32_t o = 0; o < 6; ++o) {
        if (o != r) others.push_back(o);
      }
      full.rows.push_back({others});
    }
    // The three attributes: `emb` ranks by squared Euclidean distance with an index, `flat` by the
    // same distance without one, and `neg` by negative dot product with an index.
    write(path, "emb", 0, fp, full);
    write(path, "flat", 0, fp, std::nullopt);
    write(path, "neg", 2, fp, full);
    auto s = store::LazyGraphStore::open(path);
    if (!s) throw util::FatalError("fixture open: " + s.error().message);
    store_.emplace(std::move(*s));
  }

  store::LazyGraphStore& store() { return *store_; }

  // The rows of a query, each as its projected values or its bindings (scalars included).
  std::vector<std::string> rows(const syntax::Query& q) {
    // The tests set switches around single queries: the store reads them anew for each.
    store_->reread_switches();
    // A new Runtime for each query, so no variables or statistics carry over from the one before;
    // the store is shared.
    Runtime rt(*store_);
    return render(rt.run_query(q, 0));
  }
  std::vector<std::string> rows(std::string_view text) { return rows(compile(text)); }

  // Goes through the type checker and throws on a refusal. Tests that need a tree the checker
  // rejects must call the parser themselves.
  static syntax::Query compile(std::string_view text) {
    auto c = compile_query_with_diagnostics_with(text, typing::Schema::star());
    if (!c) throw util::FatalError("fixture query: " + c.error().message());
    return std::move(c->query);
  }

  // A query with a RETURN gives projected rows, written as values joined by commas. Otherwise the
  // rows are bindings, and out.vars is needed to name their slots.
  static std::vector<std::string> render(const QueryOutput& out) {
    std::vector<std::string> lines;
    if (out.kind == QueryOutput::Kind::Projected) {
      for (const auto& row : out.projected) {
        std::string line;
        for (const auto& v : row) line += (line.empty() ? "" : ", ") + model::to_string(v);
        lines.push_back(line);
      }
      return lines;
    }
    for (const ResultRow& row : out.rows) lines.push_back(render_row(row, out.vars));
    return lines;
  }

  static std::string render_row(const ResultRow& row, const VarTable& vars) {
    std::string line;
    const Assignment& a = row.assignment();
    // Slots are visited in ascending order and unbound ones skipped, so two rows with the same
    // bindings give the same text. Scalars, such as the distance bound by AS d, come after the
    // slots.
    for (Slot s = 0; s < a.width(); ++s) {
      if (!a.has(s)) continue;
      line += (line.empty() ? "" : " ") + vars.name(s) + "=" + model::to_string(path_value_to_value(*a.get(s)));
    }
    for (const auto& [s, v] : a.scalars()) line += " " + vars.name(s) + "=" + model::to_string(v);
    return line;
  }

 private:
  // Writes one sidecar with a vector for each of the nodes 0 to 5. Passing std::nullopt for `hnsw`
  // leaves the index out, which makes a search that asks for it sort all the vectors instead.
  void write(const std::string& db, const std::string& attr, std::uint8_t metric, std::uint64_t fp,
             std::optional<torvel::testing::HnswSpec> hnsw) {
    torvel::testing::SidecarSpec s;
    s.name = attr;
    s.dim = 2;
    s.metric = metric;
    s.fingerprint = fp;
    s.ids = {0, 1, 2, 3, 4, 5};
    s.vectors = kVectors;
    s.hnsw = std::move(hnsw);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the store opens.
    std::ofstream(db + ".vec." + attr, std::ios::binary) << torvel::testing::encode_sidecar(s);
  }

  // Declared before store_ so that it is destroyed after it: the store closes while its files
  // still exist.
  torvel::testing::TempDir dir_;
  std::optional<store::LazyGraphStore> store_;
};

// A pinned run through the ordinary evaluator: the pattern's rows that bind `var` to the pin,
// cut to the limit. What the triejoin's pinned run gives, as a bag.
std::optional<IntermediateResult> engine_pinned_run(Runtime& rt, const syntax::PathPattern& p, std::string_view var,
                                                    std::optional<std::uint32_t> pin, std::uint64_t limit) {
  // Without a pin every row of the pattern passes, and a limit of 0 means no limit.
  IntermediateResult out;
  // The slot comes from the Runtime's variable table, so the caller must have filled that table
  // for this query first.
  const std::optional<Slot> slot = rt.vars().find(var);
  for (ResultRow& r : rt.run_path_pattern(p, 0)) {
    if (pin && row_node(r, slot) != pin) continue;
    // The limit is tested after the pin filter and after the push, so it counts rows that match
    // the pin, not rows looked at.
    out.push_back(std::move(r));
    if (limit > 0 && out.size() >= limit) break;
  }
  return out;
}

// What one direct run leaves behind: the kept rows as text, in rank order, and the counters that
// tell how much work they took.
struct Outcome {
  std::vector<std::string> rows;
  VecStats stats;
};

// The MATCH rows NEAREST keeps under `cfg`, with pinned runs through the ordinary evaluator.
Outcome run_with(NearestDb& db, const syntax::Query& q, const VecCfg& cfg) {
  // This path goes round run_query, so the variable table has to be built here, before the spec is
  // resolved and before the runner looks up a slot.
  Runtime rt(db.store());
  rt.vars() = VarTable::for_query(q);
  Outcome out;
  auto spec = resolve_spec(rt, *q.nearest);
  // In a full run an unusable TO vector or attribute becomes a note. Here it throws, since the
  // callers of run_with pass only queries that resolve.
  if (!spec) throw util::FatalError(spec.error());
  // The lambda holds rt and q by reference and is used only while run_nearest_with runs, when both
  // are alive.
  const auto runner = [&](const syntax::PathPattern& p, std::optional<std::uint32_t> pin, std::uint64_t limit) {
    return engine_pinned_run(rt, p, q.nearest->var, pin, limit);
  };
  for (const ResultRow& r : run_nearest_with(rt, q, *spec, cfg, runner)) {
    out.rows.push_back(NearestDb::render_row(r, rt.vars()));
  }
  // Read after the search has returned, when the counters are final.
  out.stats = rt.last_vec_stats();
  return out;
}

// The statistics of the last evaluation of a query run through the driver.
VecStats stats_of(NearestDb& db, const syntax::Query& q) {
  // Without this the store would go on using the switches it read earlier, and a strategy set by
  // the test just before would have no effect.
  db.store().reread_switches();
  Runtime rt(db.store());
  rt.run_query(q, 0);
  return rt.last_vec_stats();
}

// Checks the rows together with the arm that produced them. A NEAREST that cannot be carried out
// is no error: it gives no rows, the arm "none" and a note with the reason. NEAREST 0 also ends in
// "none", but without a note.
TEST(Nearest, ResultsAndNotes) {
  NearestDb db;
  struct Case {
    const char* query;
    std::vector<std::string> want;
    const char* arm;
    std::optional<std::string> fallback;
  };
  // VECTOR(5, 'emb') is f's own vector (2, 0), so f comes first at distance 0 and a, at (1, 0),
  // follows at 1. With w > 4 only e and f match, and a k of 10 simply returns both.
  const Case cases[] = {
      {"MATCH (n:Item) NEAREST 2 n.emb TO [1.0, 0.0] AS d RETURN n.name AS name, d",
       {"\"a\", 0.0", "\"c\", 0.125"}, "post+hnsw", std::nullopt},
      {"MATCH (n:Item) NEAREST 3 n.emb TO [1, 0] AS d RETURN n.name AS name, d",
       {"\"a\", 0.0", "\"c\", 0.125", "\"e\", 0.5"}, "post+hnsw", std::nullopt},
      {"MATCH (n:Item) NEAREST 2 n.flat TO [1, 0] RETURN n.name", {"\"a\"", "\"c\""}, "post+globalsort",
       std::nullopt},
      {"MATCH (n:Item) NEAREST 2 n.neg TO [1, 0] AS d RETURN n.name, d", {"\"f\", -2.0", "\"a\", -1.0"},
       "post+hnsw", std::nullopt},
      // k beyond the matching nodes: every bucket used up.
      {"MATCH (n:Item) WHERE n.w > 4 NEAREST 10 n.emb TO [1, 0] RETURN n.name", {"\"e\"", "\"f\""}, "post+hnsw",
       std::nullopt},
      // Every node, tags without vectors included; a label nothing carries.
      {"MATCH (n) NEAREST 2 n.emb TO [1, 0] RETURN n.name", {"\"a\"", "\"c\""}, "post+hnsw", std::nullopt},
      {"MATCH (n:Nope) NEAREST 2 n.emb TO [1, 0] RETURN n.name", {}, "post+hnsw", std::nullopt},
      {"MATCH (n:Item) NEAREST 0 n.emb TO [1.0, 2.0] RETURN n.name", {}, "none", std::nullopt},
      {"MATCH (n:Item) NEAREST 2 n.nope TO [1, 0] RETURN n.name", {}, "none", "no vector attribute `nope` loaded"},
      {"MATCH (n:Item) NEAREST 2 n.emb TO [1.0] RETURN n.name", {}, "none",
       "vector attribute `emb` has dimension 2, query vector has 1"},
      {"MATCH (n:Item) NEAREST 2 n.emb TO [] RETURN n.name", {}, "none",
       "vector attribute `emb` has dimension 2, query vector has 0"},
      {"MATCH (n:Item) NEAREST 2 n.emb TO [1, 'a'] RETURN n.name", {}, "none",
       "NEAREST ... TO must be a vector (a list of numbers), got a list containing non-numbers"},
      // The TO expression may compute the vector; its failure is a note.
      {"MATCH (n:Item) NEAREST 2 n.emb TO VECTOR(5, 'emb') AS d RETURN n.name, d", {"\"f\", 0.0", "\"a\", 1.0"},
       "post+hnsw", std::nullopt},
      {"MATCH (n:Item) NEAREST 2 n.emb TO VECTOR(5, 'nope') RETURN n.name", {}, "none",
       "NEAREST query vector could not be evaluated: no vector attribute `nope` is loaded for this database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const syntax::Query q = NearestDb::compile(c.query);
    EXPECT_EQ(db.rows(q), c.want);
    // This evaluates the query a second time, in a Runtime of its own, because rows() does not
    // hand out its statistics.
    const VecStats s = stats_of(db, q);
    EXPECT_EQ(s.arm, c.arm);
    EXPECT_EQ(s.fallback, c.fallback);
    // The count of accepted matches equals the count of rows because these patterns give one row
    // for each node.
    EXPECT_EQ(s.accepted, c.want.size());
  }
}

TEST(Nearest, ValuesTheCheckerRefusesStillGiveNoRowsAndANote) {
  // The type checker turns these away, but the engine may meet any tree: no rows, a note.
  NearestDb db;
  struct Case {
    const char* query;
    std::optional<std::string> fallback;
  };
  // The edge case has no note: NEAREST itself could be carried out, but an edge has no rank, so
  // nothing is kept. In the last case TO is evaluated before any row exists, which is why n is
  // unbound there.
  const Case cases[] = {
      {"MATCH (n:Item) NEAREST 2 n.emb TO null RETURN n.name",
       "NEAREST ... TO must be a vector (a list of numbers), got null"},
      // An edge bound to the NEAREST variable is never part of the result.
      {"MATCH (x)-[n:HAS]->(t) NEAREST 2 n.emb TO [1, 0] RETURN t.name", std::nullopt},
      {"MATCH (n:Item) NEAREST 2 n.emb TO 3 RETURN n.name",
       "NEAREST ... TO must be a vector (a list of numbers), got Int(3)"},
      {"MATCH (n:Item) NEAREST 2 n.emb TO 'x' RETURN n.name",
       "NEAREST ... TO must be a vector (a list of numbers), got Str(\"x\")"},
      {"MATCH (n:Item) NEAREST 2 n.emb TO n.w RETURN n.name",
       "NEAREST query vector could not be evaluated: variable 'n' not bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Parsed only, not compiled, as compiling would reject these trees before the engine saw them.
    auto q = parser::parse_query(c.query);
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(db.rows(*q), std::vector<std::string>{});
    EXPECT_EQ(stats_of(db, *q).fallback, c.fallback);
  }
}

// By default k counts distinct nodes and a kept node brings all its rows, so NEAREST 2 gives three
// rows here. With ROWS it counts rows, and c's second row is cut.
TEST(Nearest, KCountsNodesOrRows) {
  NearestDb db;
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  // In the aggregate case a, c and e are kept, with w of 1, 3 and 5: a count of 3 and a sum of 9.
  // In the LIMIT case NEAREST keeps three rows and the limit then leaves two.
  const Case cases[] = {
      // c has two rows: by default they count once and come together, in MATCH order.
      {"MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 2 n.emb TO [1, 0] AS d RETURN n.name, t.name, d",
       {"\"a\", \"t1\", 0.0", "\"c\", \"t1\", 0.125", "\"c\", \"t2\", 0.125"}},
      {"MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 2 ROWS n.emb TO [1, 0] AS d RETURN n.name, t.name, d",
       {"\"a\", \"t1\", 0.0", "\"c\", \"t1\", 0.125"}},
      {"MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 3 ROWS n.emb TO [1, 0] RETURN n.name, t.name",
       {"\"a\", \"t1\"", "\"c\", \"t1\"", "\"c\", \"t2\""}},
      // The limit applies to what NEAREST keeps.
      {"MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 2 n.emb TO [1, 0] RETURN n.name, t.name LIMIT 2",
       {"\"a\", \"t1\"", "\"c\", \"t1\""}},
      // The tag nodes have no vectors and are never ranked.
      {"MATCH (n)-[:HAS]->(t) NEAREST 5 t.emb TO [1, 0] RETURN t.name", {}},
      // ORDER BY and aggregation work on the kept rows.
      {"MATCH (n:Item) NEAREST 3 n.emb TO [1, 0] RETURN n.name ORDER BY n.name DESC", {"\"e\"", "\"c\"", "\"a\""}},
      {"MATCH (n:Item) NEAREST 3 n.emb TO [1, 0] RETURN count(*) AS c, sum(n.w) AS w", {"3, 9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(db.rows(c.query), c.want);
  }
}

TEST(Nearest, TheDistanceReplacesAScalarOfTheSameName) {
  ResultRow row;
  // The slot starts as the integer 7, so both the kind and the value must change when the distance
  // is bound.
  row.assignment().set_scalar(3, model::Value(std::int64_t{7}));
  bind_distance(row, 3, -0.0f);
  const model::Value* d = row.assignment().get_scalar(3);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->kind(), model::ValueKind::Float);
  EXPECT_TRUE(std::signbit(d->as_float()));
  // Without a slot, as when the query has no AS, binding the distance leaves the row as it is:
  // still one scalar.
  bind_distance(row, std::nullopt, 1.0f);
  EXPECT_EQ(row.assignment().scalars().size(), 1u);
}

// A setting that cannot be read never fails; it falls back to its default: post, HNSW, no fixed
// level, a tau of 0.
TEST(Nearest, SettingsFromTheEnvironment) {
  struct Case {
    const char* strategy;
    const char* source;
    const char* level;
    const char* tau;
    Strategy want_strategy;
    VecSource want_source;
    std::optional<std::uint64_t> want_level;
    float want_tau;
  };
  // Names ignore case and have synonyms, but are not trimmed: " pre" gives the default. The level
  // is trimmed, so " 3 " is 3, and may carry a plus sign; "3x", "-1" and "+" give no level. Tau is
  // not trimmed, so " 0.5" is read as 0, yet it may be negative.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, Strategy::Post, VecSource::Hnsw, std::nullopt, 0.0f},
      {"PRE", "Local", " 3 ", "0.5", Strategy::Pre, VecSource::LocalSort, 3, 0.5f},
      {"in-ltj", "brute", "AUTO", " 0.5", Strategy::Interleave, VecSource::GlobalSort, std::nullopt, 0.0f},
      {"memo-prefix", "index", "+7", "1e-3", Strategy::Memo, VecSource::Hnsw, 7, 1e-3f},
      {"fast", "nope", "-1", "x", Strategy::Post, VecSource::Hnsw, std::nullopt, 0.0f},
      {"post-filter", "global", "3x", "", Strategy::Post, VecSource::GlobalSort, std::nullopt, 0.0f},
      {" pre", "", "+", "-0.25", Strategy::Post, VecSource::Hnsw, std::nullopt, -0.25f},
  };
  for (const Case& c : cases) {
    ScopedEnv e1("TORVEL_VEC_STRATEGY", c.strategy);
    ScopedEnv e2("TORVEL_VEC_SOURCE", c.source);
    ScopedEnv e3("TORVEL_VEC_LEVEL", c.level);
    ScopedEnv e4("TORVEL_VEC_TAU_EPS", c.tau);
    // Set, with an empty value, in all cases but the first, so its mere presence must turn
    // memo_cuts off.
    ScopedEnv e5("TORVEL_DISABLE_MEMO_CUTS", c.strategy == nullptr ? nullptr : "");
    ScopedEnv e6("TORVEL_DEBUG_VEC", nullptr);
    // The settings are taken from the environment at this call, while the overrides above are in
    // force; they end with each turn of the loop.
    const VecCfg cfg = VecCfg::from(util::Switches::from_env());
    SCOPED_TRACE(c.strategy ? c.strategy : "(unset)");
    EXPECT_EQ(cfg.strategy, c.want_strategy);
    EXPECT_EQ(cfg.source, c.want_source);
    EXPECT_EQ(cfg.level, c.want_level);
    EXPECT_EQ(cfg.tau_eps, c.want_tau);
    EXPECT_EQ(cfg.memo_cuts, c.strategy == nullptr);
    EXPECT_FALSE(cfg.debug);
  }
}

// Two kinds of change show up in the arm. A strategy that does not fit the query is replaced by
// post and leaves a note. A source that cannot serve is replaced silently: pre turns a local sort
// into a global one, and an attribute without an index is sorted globally.
TEST(Nearest, StrategyFallbacksAndArms) {
  NearestDb db;
  struct Case {
    const char* query;
    Strategy strategy;
    VecSource source;
    const char* arm;
    std::optional<std::string> fallback;
  };
  const char* plain = "MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 2 n.emb TO [1, 0]";
  const char* optional = "MATCH (n:Item) OPTIONAL MATCH (n)-[:HAS]->(t:Tag) NEAREST 2 n.emb TO [1, 0]";
  // The optional match keeps its source when it falls back: memo with a local sort becomes post
  // with a local sort. The undirected HAS edge is what stops the pattern from decomposing in the
  // last case.
  const Case cases[] = {
      {plain, Strategy::Pre, VecSource::Hnsw, "pre+hnsw", std::nullopt},
      {plain, Strategy::Pre, VecSource::LocalSort, "pre+globalsort", std::nullopt},
      {"MATCH (n:Item) NEAREST 2 n.flat TO [1, 0]", Strategy::Pre, VecSource::Hnsw, "pre+globalsort", std::nullopt},
      {optional, Strategy::Pre, VecSource::Hnsw, "post+hnsw", "pre needs a single non-optional, non-selective match"},
      {optional, Strategy::Memo, VecSource::LocalSort, "post+localsort",
       "memo needs a single non-optional, non-selective match"},
      {"MATCH (n:Item) WHERE n.w > 1 OR n.name = 'x' NEAREST 2 n.emb TO [1, 0]", Strategy::Interleave, VecSource::Hnsw, "post+hnsw",
       "the query has a WHERE the in-LTJ arms cannot evaluate inside the search"},
      {plain, Strategy::Interleave, VecSource::GlobalSort, "interleave+globalsort", std::nullopt},
      {plain, Strategy::Memo, VecSource::LocalSort, "memo+localsort", std::nullopt},
      {"MATCH (n:Item)-[:HAS]-(t:Tag) NEAREST 2 n.emb TO [1, 0]", Strategy::Interleave, VecSource::GlobalSort,
       "post+globalsort", "the pattern does not decompose with `n` at a variable-elimination level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + std::string(strategy_name(c.strategy)));
    // The configuration is handed over directly, so these cases do not depend on the environment.
    VecCfg cfg;
    cfg.strategy = c.strategy;
    cfg.source = c.source;
    const Outcome got = run_with(db, NearestDb::compile(c.query), cfg);
    EXPECT_EQ(got.stats.arm, c.arm);
    EXPECT_EQ(got.stats.fallback, c.fallback);
  }
  // Through the driver, pre runs on the triejoin's pinned runs.
  ScopedEnv e("TORVEL_VEC_STRATEGY", "pre");
  // stats_of rereads the switches, which is how the variable set just above reaches this run.
  const VecStats s = stats_of(db, NearestDb::compile(plain));
  EXPECT_EQ(s.arm, "pre+hnsw");
  EXPECT_EQ(s.fallback, std::nullopt);
}

// Compares the work of two sources on one query: nn_pops counts the vectors taken from the stream
// in order of distance, nn_expanded those whose distance was computed.
TEST(Nearest, PostFilterStopsEarly) {
  NearestDb db;
  VecCfg cfg;
  // Three matching nodes at 0.125, 0.5 and 2 (c, e, b); k = 2 stops after e.
  const syntax::Query q = NearestDb::compile("MATCH (n:Item)-[:HAS]->(:Tag {name: 't2'}) NEAREST 2 n.emb TO [1, 0]");
  cfg.source = VecSource::LocalSort;
  Outcome local = run_with(db, q, cfg);
  // A local sort ranks only the nodes that matched, so three distances are computed and two pops,
  // c and e, fill k.
  EXPECT_EQ(local.stats.nn_pops, 2u);
  EXPECT_EQ(local.stats.nn_expanded, 3u);
  EXPECT_EQ(local.stats.candidates, 3u);
  cfg.source = VecSource::GlobalSort;
  Outcome global = run_with(db, q, cfg);
  // a, c, e streamed: a is skipped, but counted.
  EXPECT_EQ(global.stats.nn_pops, 3u);
  // A global sort computes the distance of all six vectors before the first pop, matching or not.
  EXPECT_EQ(global.stats.nn_expanded, 6u);
  EXPECT_EQ(global.rows, local.rows);
  EXPECT_EQ(global.stats.buffered, 2u);  // c's row and e's
}

TEST(Nearest, ALabelOnlyNodePatternRanksLikeItsRows) {
  // (n:Item) alone is ranked from the label's node list; a WHERE that keeps every node makes
  // the rows first. Same rows, same work.
  NearestDb db;
  for (VecSource src : {VecSource::Hnsw, VecSource::LocalSort, VecSource::GlobalSort}) {
    for (const char* mode : {"", "ROWS"}) {
      SCOPED_TRACE(std::string(source_name(src)) + " " + mode);
      VecCfg cfg;
      cfg.source = src;
      // From (0, 1) the squared distances are b 0, e 0.5, c 1.125, and 2 for both a and d. The
      // fourth place is a tie, so the two routes must also settle ties alike.
      const std::string tail = std::string(" NEAREST 4 ") + mode + " n.emb TO [0, 1] AS d";
      const Outcome lazy = run_with(db, NearestDb::compile("MATCH (n:Item)" + tail), cfg);
      // w runs from 1 to 6, so this condition removes nothing and only changes the route.
      const Outcome full = run_with(db, NearestDb::compile("MATCH (n:Item) WHERE n.w > 0" + tail), cfg);
      EXPECT_EQ(lazy.rows, full.rows);
      // The whole statistics line is compared, so a difference in any counter it prints fails the
      // test, even when the rows agree.
      EXPECT_EQ(lazy.stats.line(), full.stats.line());
    }
  }
}

TEST(Nearest, PreFilterRunsEachCandidateTwiceInNodeMode) {
  NearestDb db;
  VecCfg cfg;
  cfg.strategy = Strategy::Pre;
  cfg.source = VecSource::GlobalSort;
  // Stream a, c, e, f, b, d: a, c and e match; after e (k = 3 full) f is farther and ends it.
  const Outcome got = run_with(db, NearestDb::compile("MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 3 n.emb TO [1, 0]"), cfg);
  EXPECT_EQ(got.stats.nn_pops, 4u);
  // Two pattern runs for each of a, c and e. f is popped but ends the search before the pattern is
  // run for it.
  EXPECT_EQ(got.stats.pattern_runs, 6u);
  // Three nodes but four rows, since c has two tags.
  EXPECT_EQ(got.rows.size(), 4u);
}

// The limit is the threshold plus tau times its absolute value: 4 gives 6 and -4 gives -2.
// Multiplying by 1 + tau would turn -4 into -6 and end the search too early.
TEST(Nearest, StopLimitWidensForNegativeDistances) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float t, tau, want;
  };
  // Infinite thresholds must come back unchanged. Applied literally, the sum for -inf would be
  // -inf + inf, and with a tau of 0 it would hold 0 times infinity: NaN both times, and every
  // comparison with NaN is false.
  const Case cases[] = {{4, 0.5f, 6}, {-4, 0.5f, -2}, {-4, 0, -4}, {0, 0.5f, 0}, {-inf, 0, -inf}, {-inf, 0.5f, -inf},
                        {inf, 0.5f, inf}};
  for (const Case& c : cases) EXPECT_EQ(pre_filter::stop_limit(c.t, c.tau), c.want) << c.t << " " << c.tau;
}

// Runs each query under 24 configurations: four strategies, three sources and two values of tau.
// The HNSW source can be held to exact answers because in this fixture every row is linked to
// every other.
TEST(Nearest, EveryStrategyAndSourceAgreesOnExactSources) {
  NearestDb db;
  const char* queries[] = {
      "MATCH (n:Item) NEAREST 3 n.flat TO [1, 0] AS d",
      "MATCH (n:Item) NEAREST 4 ROWS n.emb TO [0, 1] AS d",
      "MATCH (n:Item) WHERE n.w <> 1 NEAREST 2 n.emb TO [1, 0] AS d",
      "MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 2 n.emb TO [1, 0] AS d",
      "MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 3 ROWS n.emb TO [1, 0] AS d",
      "MATCH (n:Item)-[:HAS]->(t:Tag) WHERE t.name = 't2' NEAREST 2 n.emb TO [0.5, 0.5]",
      "MATCH (n:Item)-[:HAS]->(t:Tag)<-[:HAS]-(m:Item) NEAREST 2 m.emb TO [-1, 0] AS d",
      "MATCH (n:Item), (t:Tag) NEAREST 2 n.neg TO [1, 0] AS d",
      "MATCH (n:Item)-[:HAS]->(t:Tag) NEAREST 3 ROWS n.neg TO [1, 0] AS d",
      "MATCH (n:Item) NEAREST 10 n.emb TO [1, 0] AS d",
  };
  for (const char* text : queries) {
    SCOPED_TRACE(text);
    const syntax::Query q = NearestDb::compile(text);
    // The default configuration serves as the reference. Rows are compared as ordered lists, so
    // rank and the order within a node must agree as well.
    const Outcome base = run_with(db, q, VecCfg{});
    // Guards against a hollow success in which all configurations agree on nothing.
    EXPECT_FALSE(base.rows.empty());
    for (Strategy st : {Strategy::Post, Strategy::Pre, Strategy::Interleave, Strategy::Memo}) {
      for (VecSource src : {VecSource::Hnsw, VecSource::LocalSort, VecSource::GlobalSort}) {
        // Tau only lets a search go on for longer, so 0.5 may cost more work but must not change
        // the rows.
        for (float tau : {0.0f, 0.5f}) {
          VecCfg cfg;
          cfg.strategy = st;
          cfg.source = src;
          cfg.tau_eps = tau;
          const Outcome got = run_with(db, q, cfg);
          // Strategies that do not fit a query fall back to post, so they too must give the
          // reference rows.
          EXPECT_EQ(got.rows, base.rows) << strategy_name(st) << "+" << source_name(src) << " tau " << tau;
        }
      }
    }
  }
}

TEST(Nearest, DebugLine) {
  NearestDb db;
  // The database is already open at this point; the switch still takes effect because rows()
  // rereads the switches before each query.
  ScopedEnv e("TORVEL_DEBUG_VEC", "");
  ::testing::internal::CaptureStderr();
  // Only the line on stderr matters here, so the rows are dropped. The string in the vector makes
  // this query end with a note.
  db.rows("MATCH (n:Item) NEAREST 2 n.emb TO [1, 'x'] RETURN n.name");
  db.rows("MATCH (n:Item) NEAREST 1 n.flat TO [1, 0] RETURN n.name");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One line for each evaluation, in the order of the queries, with the fallback part present only
  // when there is a note. `flat` has no index, so the second query computes six distances for a
  // single pop.
  EXPECT_EQ(err,
            "vsearch arm=none accepted=0 nn_pops=0 nn_expanded=0 pattern_runs=0 ltj_visits=0 candidates=0 resumes=0 "
            "replays=0 extends=0 buffered=0 evicted=0 anchor_groups=0 fallback=NEAREST ... TO must be a vector (a "
            "list of numbers), got a list containing non-numbers\n"
            "vsearch arm=post+globalsort accepted=1 nn_pops=1 nn_expanded=6 pattern_runs=1 ltj_visits=0 "
            "candidates=6 resumes=0 replays=0 extends=0 buffered=1 evicted=0 anchor_groups=0\n");
}

}  // namespace
}  // namespace torvel::runtime::vsearch
