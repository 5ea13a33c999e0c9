/*
 * Builds in-memory graphs from JSON text, files and raw parallel lists, then checks the stored
 * lists, the label and adjacency indexes and the exact refusal texts. Elements are numbered by
 * their place in the input and the indexes hold these numbers, so tests can compare plain number
 * lists. Most JSON tests go through two helpers, one that returns the graph and one that returns
 * the refusal message. Refusals follow a fixed ranking: reader errors, then the two arrays, then
 * nodes, then edges. The raw-list tests take the JSON import as their reference for the indexes.
 */
#include "model/graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/import_report.h"
#include "model/json_number_cases.h"
#include "model/value_print.h"
#include "support/temp_dir.h"

namespace torvel::model {
namespace {

// Copies the span into a vector, because std::span has no equality operator for EXPECT_EQ to use.
std::vector<std::uint32_t> ids(std::span<const EdgeId> s) { return {s.begin(), s.end()}; }

// A refusal is recorded without stopping the test, and the empty store lets the caller go on.
// Tests that index into the lists should assert the element count first, since an empty graph has
// no element 0.
MemoryGraphStore load(std::string_view doc) {
  auto g = MemoryGraphStore::from_json_str(doc);
  if (!g) ADD_FAILURE() << "refused: " << g.error().text() << "\n" << doc;
  return g ? std::move(*g) : MemoryGraphStore();
}

// An accepted document yields a marker that matches none of the expected messages, so the caller's
// comparison fails and prints it. The error kind is checked here, which lets the tables list
// messages alone.
std::string refusal(std::string_view doc) {
  auto g = MemoryGraphStore::from_json_str(doc);
  if (g) return "<accepted>";
  EXPECT_EQ(g.error().kind, GraphError::Kind::Parse) << doc;
  return g.error().message;
}

// Checks run in the document's order: nodes array, edges array, then each node, then each edge,
// and within one element id, labels, endpoints, directionality.
TEST(JsonGraphImport, RefusalMessagesInCheckOrder) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const std::string a = R"({"id":"a","labels":[]})";
  // Where a document has two faults, the expected text shows which check comes first. Once an
  // element's id is read, the messages about its labels and endpoints name it. The directionality
  // is compared whole, so the trailing space in '-> ' makes it unknown.
  const Case cases[] = {
      {R"({"edges":[]})", "missing 'nodes' array"},
      {R"([])", "missing 'nodes' array"},
      {R"("nodes")", "missing 'nodes' array"},
      {R"({"nodes":{},"edges":[]})", "missing 'nodes' array"},
      {R"({"nodes":[]})", "missing 'edges' array"},
      {R"({"nodes":[],"edges":null})", "missing 'edges' array"},
      // A faulty node does not outrank a missing edges array.
      {R"({"nodes":[{"id":7}]})", "missing 'edges' array"},
      {R"({"nodes":[{"id":7,"labels":[]}],"edges":[]})", "node missing 'id'"},
      {R"({"nodes":[5],"edges":[]})", "node missing 'id'"},
      {R"({"nodes":[{}],"edges":[]})", "node missing 'id'"},
      {R"({"nodes":[{"id":"a"}],"edges":[]})", "node a missing 'labels'"},
      {R"({"nodes":[{"id":"a","labels":"A"}],"edges":[]})", "node a missing 'labels'"},
      {R"({"nodes":[{"id":"a","labels":["A",1]}],"edges":[]})",
       "node a has a label that is not a string"},
      {R"({"nodes":[{"id":"a","labels":[["A"]]}],"edges":[]})",
       "node a has a label that is not a string"},
      // The first faulty node wins.
      {R"({"nodes":[{"id":"a"},{"id":3}],"edges":[]})", "node a missing 'labels'"},
      {R"({"nodes":[{"id":"a","labels":[]}],"edges":[7]})", "edge missing 'id'"},
      {R"({"nodes":[],"edges":[{"labels":[]}]})", "edge missing 'id'"},
      {R"({"nodes":[],"edges":[{"id":"e"}]})", "edge e missing 'labels'"},
      {R"({"nodes":[],"edges":[{"id":"e","labels":[null]}]})",
       "edge e has a label that is not a string"},
      {R"({"nodes":[],"edges":[{"id":"e","labels":[]}]})", "edge e missing 'endpoints'"},
      {R"({"nodes":[],"edges":[{"id":"e","labels":[],"endpoints":"a"}]})",
       "edge e missing 'endpoints'"},
      {R"({"nodes":[],"edges":[{"id":"e","labels":[],"endpoints":["a"]}]})",
       "edge e needs two node ids in 'endpoints'"},
      {R"({"nodes":[],"edges":[{"id":"e","labels":[],"endpoints":["a",1]}]})",
       "edge e needs two node ids in 'endpoints'"},
      {R"({"nodes":[{"id":"a","labels":[]}],"edges":[{"id":"e","labels":[],"endpoints":["a","zz"],"directionality":"->"}]})",
       "edge e endpoint 'zz' is not a node id"},
      {R"({"nodes":[{"id":"a","labels":[]}],"edges":[{"id":"e","labels":[],"endpoints":["a","a"]}]})",
       "edge e missing 'directionality'"},
      {R"({"nodes":[{"id":"a","labels":[]}],"edges":[{"id":"e","labels":[],"endpoints":["a","a"],"directionality":1}]})",
       "edge e missing 'directionality'"},
      {R"({"nodes":[{"id":"a","labels":[]}],"edges":[{"id":"e","labels":[],"endpoints":["a","a"],"directionality":"<-"}]})",
       "unknown directionality '<-'"},
      {R"({"nodes":[{"id":"a","labels":[]}],"edges":[{"id":"e","labels":[],"endpoints":["a","a"],"directionality":"-> "}]})",
       "unknown directionality '-> '"},
      // An unknown endpoint outranks a bad directionality on the same edge.
      {R"({"nodes":[{"id":"a","labels":[]}],"edges":[{"id":"e","labels":[],"endpoints":["q","a"],"directionality":"<-"}]})",
       "edge e endpoint 'q' is not a node id"},
      // Members may come in any order inside an element.
      {R"({"nodes":[{"labels":[],"id":"a"}],"edges":[{"directionality":"x","endpoints":["a","a"],"labels":[],"id":"e"}]})",
       "unknown directionality 'x'"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.doc), c.message) << c.doc;
}

// Edges listed before the nodes are resolved after the whole document, with the same ranking.
TEST(JsonGraphImport, EdgesBeforeNodes) {
  // Node b is listed second, so the edge runs from 1 to 0. Neither number is known yet when the
  // edge is read.
  const char* ok = R"({"edges":[{"id":"e","labels":["R"],"endpoints":["b","a"],"directionality":"->"}],
                       "nodes":[{"id":"a","labels":[]},{"id":"b","labels":[]}]})";
  MemoryGraphStore g = load(ok);
  ASSERT_EQ(g.edge_count(), 1u);
  EXPECT_EQ(g.src()[0], 1u);
  EXPECT_EQ(g.tgt()[0], 0u);
  EXPECT_EQ(ids(g.out_edges()[1]), std::vector<std::uint32_t>{0});

  struct Case {
    const char* doc;
    const char* message;
  };
  // Endpoints cannot be resolved until the nodes are read, yet the refusal must be the one that
  // nodes-first order would give. With e0 pointing at zz and a malformed edge after it, the
  // malformed edge is noticed first while reading, but e0 is the one reported.
  const Case cases[] = {
      // A node fault outranks every edge fault, wherever the edges stand.
      {R"({"edges":[{"id":1}],"nodes":[{"id":"a"}]})", "node a missing 'labels'"},
      // An earlier edge with an unknown endpoint outranks a later malformed edge.
      {R"({"edges":[{"id":"e0","labels":[],"endpoints":["a","zz"],"directionality":"->"},{"id":3}],
           "nodes":[{"id":"a","labels":[]}]})",
       "edge e0 endpoint 'zz' is not a node id"},
      {R"({"edges":[{"id":"e0","labels":[],"endpoints":["a","a"],"directionality":"->"},{"id":3}],
           "nodes":[{"id":"a","labels":[]}]})",
       "edge missing 'id'"},
      {R"({"edges":[{"id":"e0","labels":[],"endpoints":["zz","a"],"directionality":"<>"}],
           "nodes":[{"id":"a","labels":[]}]})",
       "edge e0 endpoint 'zz' is not a node id"},
      {R"({"edges":[{"id":"e0","labels":[],"endpoints":["a","a"],"directionality":"<>"}],
           "nodes":[{"id":"a","labels":[]}]})",
       "unknown directionality '<>'"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.doc), c.message) << c.doc;
}

TEST(JsonGraphImport, ReaderErrorsOutrankDocumentChecks) {
  // The document is a std::string because one case holds a NUL byte. A char pointer would end
  // there and hide the junk after it.
  struct Case {
    std::string doc;
    std::string message;
  };
  std::string deep = R"({"nodes":[{"id":"a","labels":[],"props":{"p":)";
  // The text before the brackets is 45 characters long and already opens four levels: root, nodes
  // array, node and props. The 125th bracket makes level 129, one over the limit, at column 45 +
  // 125 = 170. The document is never closed, so the depth error must come before the one for a
  // truncated end.
  for (int i = 0; i < 130; ++i) deep += "[";
  // The first document also has a numeric node id, but the broken edges array at column 30 is
  // reported instead. Repeated members such as `nodes` and `id` are refused here, unlike repeated
  // names inside props.
  const Case cases[] = {
      {R"({"nodes":[{"id":7}],"edges":[})", "Invalid value at line 1 column 30"},
      {R"({"nodes":[],"edges":[]} x)", "The document root must not be followed by other values at line 1 column 25"},
      {std::string(R"({"nodes":[],"edges":[]})") + '\0' + "junk",
       "The document root must not be followed by other values at line 1 column 24"},
      {"{\"nodes\":[],\n\"edges\":[]", "Missing a comma or '}' after an object member at line 2 column 11"},
      {"{\"nodes\":[{\"id\":\"\xff\"}],\"edges\":[]}", "Invalid encoding in string at line 1 column 18"},
      {R"({"nodes":[{"id":"a","labels":[],"props":{"x":1e400}}],"edges":[]})",
       "Number too big to be stored in double at line 1 column 46"},
      {deep, "nesting deeper than 128 levels at line 1 column 170"},
      {R"({"nodes":[],"nodes":[],"edges":[]})", "duplicate field `nodes`"},
      {R"({"nodes":[{"id":"a","labels":[],"id":"b"}],"edges":[]})", "duplicate field `id`"},
      {"", "The document is empty at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.doc), c.message) << c.doc;
}

TEST(JsonGraphImport, PropertyValueConversion) {
  // The record is filled in the order a, b while the document gives b, a: the order of the keys
  // does not affect equality.
  ValueRecord rec;
  rec.emplace("a", Value(ValueList{Value(true)}));
  rec.emplace("b", Value(1));
  struct Case {
    const char* json;
    Value expected;
  };
  // The form of the literal picks the kind: digits alone give an integer, a point or an exponent
  // gives a float, so 1e2 is 100.0. Integers outside the signed 64-bit range become floats instead
  // of wrapping; 9223372036854775808 is 2^63, one above the maximum.
  const Case cases[] = {
      {"1", Value(1)},
      {"-0", Value(0)},
      {"1.0", Value(1.0)},
      {"-0.0", Value(-0.0)},
      {"1e2", Value(100.0)},
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"18446744073709551615", Value(18446744073709551615.0)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
      {"0.1", Value(0.1)},
      {"true", Value(true)},
      {"null", Value()},
      {R"("x\u00e9\"")", Value("x\xc3\xa9\"")},
      {R"([1,"a",null,[]])", Value(ValueList{Value(1), Value("a"), Value(), Value(ValueList{})})},
      {R"({"b": 1, "a": [true]})", Value(rec)},
  };
  for (const Case& c : cases) {
    const std::string doc =
        std::string(R"({"nodes":[{"id":"n","labels":[],"props":{"p":)") + c.json + "}}],\"edges\":[]}";
    MemoryGraphStore g = load(doc);
    ASSERT_EQ(g.node_count(), 1u) << c.json;
    auto it = g.node_props()[0].find("p");
    ASSERT_NE(it, g.node_props()[0].end()) << c.json;
    EXPECT_EQ(it->second, c.expected) << c.json;
    // The kind is compared on its own so that 1 and 1.0 are told apart however equality treats
    // them.
    EXPECT_EQ(it->second.kind(), c.expected.kind()) << c.json;
  }
  // -0.0 keeps its sign.
  MemoryGraphStore g = load(R"({"nodes":[{"id":"n","labels":[],"props":{"p":-0.0}}],"edges":[]})");
  // Floating-point comparison takes -0.0 and 0.0 as equal, so a lost sign shows in the sign bit
  // and not in a plain comparison.
  EXPECT_TRUE(std::signbit(g.node_props()[0].at("p").as_float()));
}

// Every number of the document is converted from its text, wherever it stands: out-of-range
// literals are refused even in members the import ignores.
TEST(JsonGraphImport, NumberLiterals) {
  for (const auto& c : testing::kJsonNumberCases) {
    // The literal follows 46 characters here and 36 in the document with the ignored member, hence
    // columns 47 and 37 in the messages below.
    const std::string doc = std::string(R"({"nodes":[{"id":"n","labels":[],"props":{"p":[)") +
                            c.text + R"(]}}],"edges":[]})";
    const std::string ignored =
        std::string(R"({"nodes":[{"id":"n","labels":[],"x":)") + c.text + R"(}],"edges":[]})";
    // A case without a value is a literal too large for a double. Both documents must be refused,
    // so there is no graph to inspect.
    if (!c.value) {
      EXPECT_EQ(refusal(doc), "Number too big to be stored in double at line 1 column 47") << c.text;
      EXPECT_EQ(refusal(ignored), "Number too big to be stored in double at line 1 column 37")
          << c.text;
      continue;
    }
    MemoryGraphStore g = load(doc);
    ASSERT_EQ(g.node_count(), 1u) << c.text;
    const Value& list = g.node_props()[0].at("p");
    ASSERT_EQ(list.kind(), ValueKind::List) << c.text;
    ASSERT_EQ(list.as_list().size(), 1u) << c.text;
    const Value& v = list.as_list()[0];
    EXPECT_EQ(v, *c.value) << c.text;
    EXPECT_EQ(v.kind(), c.value->kind()) << c.text;
    if (v.kind() == ValueKind::Float) {
      // The flag is needed beside the comparison because -0.0 < 0 is false although its sign bit
      // is set.
      EXPECT_EQ(std::signbit(v.as_float()), c.negative_zero || v.as_float() < 0) << c.text;
    }
    EXPECT_TRUE(load(ignored).node_count() == 1u) << c.text;
  }
}

TEST(JsonGraphImport, PropsThatAreNotAnObjectGiveNoProperties) {
  // The empty string leaves the member out altogether. The same text goes into the node and the
  // edge, so both are checked for each form.
  for (const char* props : {R"(,"props":"x")", R"(,"props":null)", R"(,"props":[1,2])", R"(,"props":3)", ""}) {
    const std::string doc = std::string(R"({"nodes":[{"id":"n","labels":[])") + props +
                            R"(}],"edges":[{"id":"e","labels":[],"endpoints":["n","n"],"directionality":"->")" +
                            props + "}]}";
    MemoryGraphStore g = load(doc);
    ASSERT_EQ(g.node_count(), 1u);
    EXPECT_TRUE(g.node_props()[0].empty()) << props;
    EXPECT_TRUE(g.edge_props()[0].empty()) << props;
  }
  // A repeated property name: the last one wins.
  MemoryGraphStore g = load(R"({"nodes":[{"id":"n","labels":[],"props":{"p":1,"p":2}}],"edges":[]})");
  // Contrast this with a repeated `id` in an element, which refuses the document.
  EXPECT_EQ(g.node_props()[0].at("p"), Value(2));
}

TEST(JsonGraphImport, ElementsLabelsAndIndexes) {
  // The "nodes" inside "meta", the "extra" member and the third endpoint are passed over. Ids
  // repeat among the nodes (a) and among the edges (u), and each occurrence still becomes an
  // element of its own, numbered by its place.
  MemoryGraphStore g = load(R"({
    "meta": {"nodes": 3},
    "nodes": [
      {"id": "a", "labels": ["B", "A", "B"], "extra": [1, {"x": 2}]},
      {"id": "a", "labels": ["A"], "props": {"k": "v"}},
      {"id": "c", "labels": []}
    ],
    "edges": [
      {"id": "u", "labels": ["R"], "endpoints": ["c", "c", "ignored"], "directionality": "~~"},
      {"id": "d", "labels": ["R", "S"], "endpoints": ["a", "a"], "directionality": "->"},
      {"id": "u", "labels": [], "endpoints": ["c", "a"], "directionality": "~~"}
    ]})");
  ASSERT_EQ(g.node_count(), 3u);
  ASSERT_EQ(g.edge_count(), 3u);
  EXPECT_EQ(g.node_names(), (std::vector<std::string>{"a", "a", "c"}));
  EXPECT_EQ(g.edge_names(), (std::vector<std::string>{"u", "d", "u"}));
  // Each label once per element, in first-occurrence order; no labels is the empty set.
  EXPECT_EQ(g.node_labels()[0], (LabelSet{"B", "A"}));
  EXPECT_EQ(g.node_labels()[1], LabelSet{"A"});
  EXPECT_EQ(g.node_labels()[2], LabelSet());
  EXPECT_EQ(g.node_label_index().at("B"), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(g.node_label_index().at("A"), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(g.node_label_index().size(), 2u);
  // The later node of a repeated id is the one edges reach.
  EXPECT_EQ(g.node_ids().at("a"), 1u);
  // Edge d names a at both ends. That id now belongs to node 1, so the edge is 1 -> 1 and node 0
  // is left without edges.
  EXPECT_EQ(g.src()[1], 1u);
  EXPECT_EQ(g.tgt()[1], 1u);
  EXPECT_EQ(g.directed(), (std::vector<bool>{false, true, false}));
  // R stands on edges 0 and 1, but directed and undirected edges are indexed apart, so each lookup
  // holds just the edge of its kind.
  EXPECT_EQ(g.directed_edge_label_index().at("R"), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(g.directed_edge_label_index().at("S"), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(g.undirected_edge_label_index().at("R"), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(g.edge_labels()[1], (LabelSet{"R", "S"}));
  EXPECT_EQ(g.edge_labels()[2], LabelSet());
  // Undirected self-loop twice at its node; directed self-loop once out, once in.
  EXPECT_EQ(ids(g.undirected_edges()[2]), (std::vector<std::uint32_t>{0, 0, 2}));
  // Edge 2 joins c and a, which are nodes 2 and 1, so it is listed under both.
  EXPECT_EQ(ids(g.undirected_edges()[1]), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(ids(g.out_edges()[1]), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(ids(g.in_edges()[1]), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(g.out_edges()[0].empty());
  EXPECT_EQ(g.node_props()[1].at("k"), Value("v"));
}

// The element count taken before reading is only a hint: keys written with escapes are not
// counted, and every structure must still grow to the real size.
TEST(JsonGraphImport, EscapedKeysDefeatPresizing) {
  // Enough elements that structures sized from a hint that misses these keys have to grow several
  // times. The checks after loading would show an entry lost or misplaced on the way.
  constexpr int kNodes = 300;
  std::string doc = R"({"nodes":[)";
  for (int i = 0; i < kNodes; ++i) {
    if (i) doc += ',';
    doc += R"({"id":"n)" + std::to_string(i) + R"(","label\u0073":["N"]})";
  }
  doc += R"(],"edges":[)";
  for (int i = 0; i < kNodes; ++i) {
    if (i) doc += ',';
    // 7 and 300 share no factor, so each node is the target of exactly one edge; edge 43 gives 302
    // % 300 = 2. Sources and targets differ, so swapping them would show.
    doc += R"({"id":"e)" + std::to_string(i) + R"(","\u006cabels":["E"],"endpoint\u0073":["n)" +
           std::to_string(i) + R"(","n)" + std::to_string((i * 7 + 1) % kNodes) +
           R"("],"directionality":"->"})";
  }
  doc += "]}";
  MemoryGraphStore g = load(doc);
  ASSERT_EQ(g.node_count(), static_cast<std::size_t>(kNodes));
  ASSERT_EQ(g.edge_count(), static_cast<std::size_t>(kNodes));
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_EQ(g.src()[i], static_cast<NodeId>(i));
    EXPECT_EQ(g.tgt()[i], static_cast<NodeId>((i * 7 + 1) % kNodes));
    EXPECT_EQ(g.node_ids().at("n" + std::to_string(i)), static_cast<NodeId>(i));
  }
  EXPECT_EQ(g.node_label_index().at("N").size(), static_cast<std::size_t>(kNodes));
  EXPECT_EQ(g.directed_edge_label_index().at("E").size(), static_cast<std::size_t>(kNodes));
}

// Long label lists with repeats: each name once, in first-occurrence order, the element once in
// each index list (the short-list and the long-list paths must agree).
TEST(JsonGraphImport, LongLabelListsWithRepeats) {
  // Three rounds over the names give lists of 9 and 120 labels, one short and one long.
  for (int distinct : {3, 40}) {
    std::vector<std::string> names, all;
    std::string labels;
    for (int round = 0; round < 3; ++round) {
      // Counting down makes the first-occurrence order L2, L1, L0 for three names. An import that
      // sorted its labels would fail.
      for (int i = distinct - 1; i >= 0; --i) {
        if (!labels.empty()) labels += ',';
        labels += "\"L" + std::to_string(i) + "\"";
        all.push_back("L" + std::to_string(i));
        if (round == 0) names.push_back(all.back());
      }
    }
    const std::string doc = R"({"nodes":[{"id":"a","labels":[)" + labels +
                            R"(]},{"id":"b","labels":[)" + labels + R"(]}],"edges":[]})";
    MemoryGraphStore g = load(doc);
    ASSERT_EQ(g.node_count(), 2u);
    EXPECT_EQ(g.node_labels()[0].names(), names) << distinct;
    EXPECT_EQ(g.node_labels()[1], g.node_labels()[0]) << distinct;
    EXPECT_EQ(g.node_label_index().size(), static_cast<std::size_t>(distinct));
    for (const std::string& n : names) {
      EXPECT_EQ(g.node_label_index().at(n), (std::vector<std::uint32_t>{0, 1})) << n;
    }
    // from_raw keeps a label set with repeats as given and indexes the element once.
    const LabelSet repeated = LabelSet::of(all);
    // The lists are node names, labels and properties, then edge names, labels, properties,
    // sources, targets and directed flags. Here there is one node and no edge.
    auto r = MemoryGraphStore::from_raw({"a"}, {repeated}, {{}}, {}, {}, {}, {}, {}, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->node_labels()[0], repeated);
    EXPECT_EQ(r->node_label_index().size(), static_cast<std::size_t>(distinct));
    for (const std::string& n : names) {
      EXPECT_EQ(r->node_label_index().at(n), std::vector<std::uint32_t>{0}) << n;
    }
  }
}

TEST(JsonGraphImport, EmptyDocument) {
  MemoryGraphStore g = load(R"(  {"nodes": [], "edges": []}  )");
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.edge_count(), 0u);
  // Adjacency has one entry per node, so a graph without nodes has no entries at all.
  EXPECT_EQ(g.out_edges().size(), 0u);
  EXPECT_TRUE(g.node_label_index().empty());
}

// A byte-order mark before the document is skipped; anywhere else it stays what it was.
TEST(JsonGraphImport, ByteOrderMarkBeforeTheDocument) {
  const std::string doc = R"({"nodes":[{"id":"a","labels":["A"]}],"edges":[]})";
  EXPECT_EQ(load("\xef\xbb\xbf" + doc).node_names(), (std::vector<std::string>{"a"}));
  // The space puts the mark at column 2, where it is no longer at the start and counts as an
  // invalid value.
  EXPECT_EQ(refusal(" \xef\xbb\xbf" + doc), "Invalid value at line 1 column 2");
  // Just one mark is skipped, and columns are counted from behind it, so the second mark is at
  // column 1.
  EXPECT_EQ(refusal("\xef\xbb\xbf\xef\xbb\xbf" + doc), "Invalid value at line 1 column 1");
  testing::TempDir dir;
  auto g = MemoryGraphStore::from_file(dir.write("g.json", "\xef\xbb\xbf" + doc));
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->node_count(), 1u);
}

// A later node with an earlier node's id is kept, and edges attach to it: the report counts
// such nodes by their place in "nodes", and lists the document's names in first-seen order.
TEST(JsonGraphImport, ReportsRepeatedIdsAndNames) {
  struct Case {
    const char* doc;
    // With no repeats both numbers are 0, so first says something only when the count is not 0; a
    // repeated id cannot be at place 0.
    std::uint64_t repeated, first;
    std::vector<std::string> labels, keys;
  };
  // In the second document the node ids are a, b, a, b, a. Places 2, 3 and 4 repeat an earlier id,
  // so the count is 3 and the first is 2. Names from the nodes come before those from the edges: A
  // and C, then E and U. The key w is not listed, because it lies inside a property value.
  const Case cases[] = {
      {R"({"nodes":[{"id":"a","labels":["A"]},{"id":"b","labels":["B"]}],"edges":[]})", 0, 0, {"A", "B"}, {}},
      {R"({"nodes":[{"id":"a","labels":["A"],"props":{"x":1,"y":2}},{"id":"b","labels":["A"],"props":{"x":1,"z":[{"w":1}]}},
                    {"id":"a","labels":["A","C"],"props":{"y":1,"x":2}},{"id":"b","labels":[]},{"id":"a","labels":[]}],
          "edges":[{"id":"e","labels":["E","A"],"endpoints":["a","b"],"directionality":"->","props":{"x":1,"Größe":2}},
                   {"id":"f","labels":["U"],"endpoints":["a","b"],"directionality":"~~"}]})",
       3, 2, {"A", "C", "E", "U"}, {"x", "y", "z", "Größe"}},
      // Edges before nodes: the count is the same.
      {R"({"edges":[{"id":"e","labels":[],"endpoints":["a","a"],"directionality":"->"}],
          "nodes":[{"id":"a","labels":[]},{"id":"a","labels":[]}]})",
       1, 1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    SourceReport report;
    auto g = MemoryGraphStore::from_json_str(c.doc, &report);
    ASSERT_TRUE(g) << g.error().text();
    const SourceReport::Tally& t = report.tally(SourceReport::Loss::RepeatedNodeId);
    EXPECT_EQ(t.count, c.repeated);
    EXPECT_EQ(t.first, c.first);
    EXPECT_EQ(report.labels, c.labels);
    EXPECT_EQ(report.keys, c.keys);
    EXPECT_TRUE(report.by_element);
    // Text passed in directly has no source. Importing from a file sets it to the path, as the end
    // of this test checks.
    EXPECT_TRUE(report.source.empty());
  }
  // Edges attach to the last node of an id.
  MemoryGraphStore g = load(R"({"nodes":[{"id":"a","labels":[]},{"id":"a","labels":[]}],
                                "edges":[{"id":"e","labels":[],"endpoints":["a","a"],"directionality":"->"}]})");
  EXPECT_EQ(g.src()[0], 1u);
  testing::TempDir dir;
  SourceReport report;
  const std::string path = dir.write("g.json", R"({"nodes":[{"id":"a","labels":[]},{"id":"a","labels":[]}],"edges":[]})");
  ASSERT_TRUE(MemoryGraphStore::from_file(path, &report));
  EXPECT_EQ(report.source, path);
  EXPECT_EQ(report.tally(SourceReport::Loss::RepeatedNodeId).count, 1u);
}

// The JSON import and from_raw build the same indexes from the same lists.
TEST(FromRaw, MatchesJsonImport) {
  // The directed edge 1 -> 0 and the undirected self-loop at node 0 put an entry into each of the
  // three adjacency tables and both edge label indexes.
  MemoryGraphStore j = load(R"({"nodes":[{"id":"x","labels":["P"]},{"id":"y","labels":["P","Q"]}],
    "edges":[{"id":"e","labels":["K"],"endpoints":["y","x"],"directionality":"->"},
             {"id":"f","labels":["K"],"endpoints":["x","x"],"directionality":"~~"}]})");
  // Passing the import's own lists back in means that a difference below points to the building of
  // the indexes and not to the data.
  auto r = MemoryGraphStore::from_raw(j.node_names(), j.node_labels(), j.node_props(), j.edge_names(),
                                      j.edge_labels(), j.edge_props(), j.src(), j.tgt(), j.directed());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node_label_index(), j.node_label_index());
  EXPECT_EQ(r->directed_edge_label_index(), j.directed_edge_label_index());
  EXPECT_EQ(r->undirected_edge_label_index(), j.undirected_edge_label_index());
  EXPECT_EQ(r->out_edges(), j.out_edges());
  EXPECT_EQ(r->in_edges(), j.in_edges());
  EXPECT_EQ(r->undirected_edges(), j.undirected_edges());
  EXPECT_EQ(r->node_ids(), j.node_ids());
}

TEST(FromRaw, LabelGivenTwiceIsIndexedOnce) {
  // LabelSet does not drop repeats itself, so from_raw has to. Otherwise node 0 would be in the
  // list for A twice, and a scan by label would yield it twice.
  auto r = MemoryGraphStore::from_raw({"n"}, {LabelSet{"A", "A"}}, {{}}, {}, {}, {}, {}, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node_label_index().at("A"), std::vector<std::uint32_t>{0});
  // The label set itself is kept as given.
  EXPECT_EQ(r->node_labels()[0], (LabelSet{"A", "A"}));
}

TEST(FromRaw, RefusesInconsistentLists) {
  struct Case {
    std::vector<std::string> node_names;
    std::vector<LabelSet> node_labels;
    std::vector<NodeId> src, tgt;
    std::vector<bool> directed;
    // Sizes the edge names, labels and properties built in the loop, so that src, tgt or directed
    // can be made to disagree with them.
    std::size_t edges;
    const char* message;
  };
  // With one node the sole valid number is 0, so target 1 is just past the end. 4000000000 fits an
  // unsigned 32-bit number but is negative as a signed one, so a signed comparison with the node
  // count could let it through.
  const Case cases[] = {
      {{"a", "b"}, {LabelSet{"A"}}, {}, {}, {}, 0, "node lists differ in length"},
      {{"a"}, {LabelSet{"A"}}, {0}, {0, 0}, {true}, 1, "edge lists differ in length"},
      {{"a"}, {LabelSet{"A"}}, {0}, {0}, {}, 1, "edge lists differ in length"},
      {{"a"}, {LabelSet{"A"}}, {0}, {1}, {true}, 1, "edge 0 has an endpoint that is not a node number"},
      {{"a"}, {LabelSet{"A"}}, {4000000000u}, {0}, {false}, 1,
       "edge 0 has an endpoint that is not a node number"},
  };
  for (const Case& c : cases) {
    // Takes its length from the names, so in the first case the label list is the one that is too
    // short.
    std::vector<PropertyMap> node_props(c.node_names.size());
    std::vector<std::string> edge_names(c.edges, "e");
    std::vector<LabelSet> edge_labels(c.edges);
    std::vector<PropertyMap> edge_props(c.edges);
    auto r = MemoryGraphStore::from_raw(c.node_names, c.node_labels, node_props, edge_names,
                                        edge_labels, edge_props, c.src, c.tgt, c.directed);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), GraphError::parse(c.message));
  }
  // Nine empty lists: the empty graph.
  auto empty = MemoryGraphStore::from_raw({}, {}, {}, {}, {}, {}, {}, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->node_count(), 0u);
}

TEST(GraphErrorText, Forms) {
  // The prefix comes from text(). The message itself stays bare, which is why the tables of
  // refusals above have none.
  EXPECT_EQ(GraphError::io("boom").text(), "I/O error: boom");
  EXPECT_EQ(GraphError::parse("bad").text(), "parse error: bad");
}

TEST(JsonGraphFromFile, ReadsAndReportsIoErrors) {
  testing::TempDir dir;
  const std::string good = dir.write("g.json", R"({"nodes":[{"id":"a","labels":["A"]}],"edges":[]})");
  auto g = MemoryGraphStore::from_file(good);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->node_count(), 1u);

  struct Case {
    std::string path;
    GraphError error;
  };
  // Failing to obtain the text is an I/O error, a fault in its content a parse error. Bytes that
  // are not UTF-8 count as the former when they come from a file, although from_json_str reports a
  // bad byte in a string as a parse error. On Linux, 2 and 21 are the error numbers ENOENT and
  // EISDIR.
  const Case cases[] = {
      {dir.str() + "/missing.json", GraphError::io("No such file or directory (os error 2)")},
      {dir.write("latin1.json", "{\"nodes\":[{\"id\":\"caf\xe9\",\"labels\":[]}],\"edges\":[]}"),
       GraphError::io("stream did not contain valid UTF-8")},
      {dir.str(), GraphError::io("Is a directory (os error 21)")},
      {dir.write("bad.json", "{\"nodes\":[]}"), GraphError::parse("missing 'edges' array")},
  };
  for (const Case& c : cases) {
    auto r = MemoryGraphStore::from_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
}

}  // namespace
}  // namespace torvel::model
