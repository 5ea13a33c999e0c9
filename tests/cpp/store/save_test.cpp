/*
 * Saves in-memory graphs to files in a temporary directory and checks the result at two levels.
 * Some tests look at raw bytes and header fields to pin page order and record layout, and others
 * load the file through read_all and compare tables, records, label indexes and adjacency with the
 * graph that went in. The remaining tests cover failed saves, which must leave the directory and
 * any existing file as they were, and repeated saves of one graph. make_graph turns short lists of
 * specs into the store that gets saved.
 */
#include "store/io.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pager/temp_dir.h"
#include "store/read_all.h"

using namespace torvel::store;
using torvel::model::MemoryGraphStore;
using torvel::model::PropertyMap;
using torvel::model::Value;
using torvel::pager::get_u16;
using torvel::pager::get_u32;
using torvel::pager::Page;
using torvel::testing::read_all;
using torvel::testing::read_file;
using torvel::testing::TempDir;
using torvel::util::IoErrorKind;

namespace {

struct NodeSpec {
  std::string name;
  std::vector<std::string> labels;
  PropertyMap props;
};
struct EdgeSpec {
  std::string name;
  std::vector<std::string> labels;
  PropertyMap props;
  // Positions in the node list handed to make_graph, not names; two nodes may share a name.
  std::uint32_t src, tgt;
  bool directed;
};

// Splits the specs into one list per field, as from_raw takes them, with entry i of each list
// describing element i. A refused graph makes value() throw, which fails the test at once.
MemoryGraphStore make_graph(const std::vector<NodeSpec>& nodes, const std::vector<EdgeSpec>& edges) {
  std::vector<std::string> node_names, edge_names;
  std::vector<torvel::model::LabelSet> node_labels, edge_labels;
  std::vector<PropertyMap> node_props, edge_props;
  std::vector<std::uint32_t> src, tgt;
  std::vector<bool> directed;
  for (const auto& n : nodes) {
    node_names.push_back(n.name);
    node_labels.push_back(torvel::model::LabelSet::of(n.labels));
    node_props.push_back(n.props);
  }
  for (const auto& e : edges) {
    edge_names.push_back(e.name);
    edge_labels.push_back(torvel::model::LabelSet::of(e.labels));
    edge_props.push_back(e.props);
    src.push_back(e.src);
    tgt.push_back(e.tgt);
    directed.push_back(e.directed);
  }
  return MemoryGraphStore::from_raw(std::move(node_names), std::move(node_labels), std::move(node_props),
                                    std::move(edge_names), std::move(edge_labels), std::move(edge_props),
                                    std::move(src), std::move(tgt), std::move(directed))
      .value();
}

// The caller makes sure that the file has at least p + 1 whole pages, as nothing is checked here.
Page page_of(const std::vector<unsigned char>& file, std::uint32_t p) {
  Page out;
  std::copy_n(file.begin() + 4096 * p, 4096, out.begin());
  return out;
}

}  // namespace

TEST(SaveGraph, EmptyGraphIsSixteenPagesInOrder) {
  TempDir dir;
  const std::string path = dir.file("empty.gdb");
  ASSERT_TRUE(save_graph(MemoryGraphStore(), path).has_value());
  const auto file = read_file(path);
  // Sixteen pages of 4096 bytes. Even an empty graph writes each of its lists, so a reader finds a
  // page behind each root that is in use.
  ASSERT_EQ(file.size(), 65536u);
  // Page types: header, string table, name table, then fourteen list pages.
  const std::uint8_t types[] = {'R', 5, 10, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  for (std::uint32_t p = 0; p < 16; ++p) EXPECT_EQ(file[4096 * p], types[p]) << "page " << p;
  // Each offsets list (pages 5, 7, 9) holds the single value 0; each edges list is empty.
  for (std::uint32_t p = 5; p <= 10; ++p) {
    const Page bytes = page_of(file, p);
    // The number of entries stands at byte 2 and the first entry at byte 8. An offsets list has
    // one entry more than there are nodes, which is why it holds a 0 even without nodes.
    EXPECT_EQ(get_u16(bytes, 2), p % 2 == 1 ? 1 : 0) << p;
    EXPECT_EQ(get_u32(bytes, 8), 0u);
  }
  auto pager = torvel::pager::Pager::open_with_cache(path, 2000);
  ASSERT_TRUE(pager.has_value());
  const auto& h = pager->header();
  EXPECT_EQ(h.page_count, 16u);
  EXPECT_EQ(h.version, 2);
  EXPECT_EQ(h.node_count, 0u);
  EXPECT_EQ(h.edge_count, 0u);
  EXPECT_NE(h.graph_id, 0u);
  // The lowest bit is set, so the id of a saved graph cannot be 0.
  EXPECT_EQ(h.graph_id & 1, 1u);
  EXPECT_EQ(h.free_list_head, 0u);
  EXPECT_EQ(h.catalog_root, 0u);
  EXPECT_EQ(h.index_spec_root, 0u);
  EXPECT_EQ(h.active_graph_type, std::nullopt);
  struct Root { std::uint32_t value, page; };
  // A list is written before the page that refers to it, so the adjacency root on page 11 comes
  // after its six lists on pages 5 to 10. The catalog, index spec and legacy adjacency roots stay
  // 0, as nothing is stored for them.
  const Root roots[] = {{h.node_label_index_root, 3}, {h.edge_label_index_root, 4}, {h.csr_root, 11},
                        {h.string_table_root, 12},    {h.name_table_root, 13},      {h.node_locs_root, 14},
                        {h.edge_topo_root, 15},       {h.legacy_adjacency_root, 0}};
  for (const Root& r : roots) EXPECT_EQ(r.value, r.page);
  // The table page lists name pages 1 and 2.
  EXPECT_EQ(get_u32(page_of(file, 12), 8), 1u);
  EXPECT_EQ(get_u32(page_of(file, 13), 8), 2u);
}

TEST(SaveGraph, OneNodeExample) {
  TempDir dir;
  const std::string path = dir.file("one.gdb");
  const auto g = make_graph({{"a", {"Person"}, {{"name", Value("Ann")}}}}, {});
  ASSERT_TRUE(save_graph(g, path).has_value());
  auto stored = read_all(path);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  // Strings get their ids in order of first use: the label is 0, the property key 1 and the value
  // 2. Element names live in a table of their own and count from 0 again.
  EXPECT_EQ(stored->strings, (std::vector<std::string>{"Person", "name", "Ann"}));
  EXPECT_EQ(stored->names, (std::vector<std::string>{"a"}));
  ASSERT_EQ(stored->node_locs.size(), 1u);
  // Pages 0 to 2 hold the header and the two tables, so the first record page is 3.
  EXPECT_EQ(stored->node_locs[0], (RecordLoc{3, 0}));
  const Page p = page_of(read_file(path), 3);
  EXPECT_EQ(p[0], 1);
  // The record is 21 bytes long and ends with the page: 4096 - 21 = 4075.
  EXPECT_EQ(get_u16(p, 8), 4075);
  // The ids in the record are positions in the tables checked above: name 0 is "a", label 0 is
  // "Person", key 1 is "name" and string 2 is "Ann".
  const Bytes expected_record = {0, 0, 0, 0,  1, 0,  0, 0, 0, 0,  1, 0,  1, 0, 0, 0,  1,  2, 0, 0, 0};
  EXPECT_TRUE(std::equal(expected_record.begin(), expected_record.end(), p.begin() + 4075));
  EXPECT_EQ(stored->node_labels, (std::vector<LabelEntry>{{0, {0}}}));
}

TEST(SaveGraph, GraphReadsBackThroughEveryList) {
  TempDir dir;
  const std::string path = dir.file("g.gdb");
  torvel::model::ValueRecord rec;
  // The fields are set with z before a, to show below that the stored order does not depend on the
  // order of insertion.
  rec["z"] = Value(1);
  rec["a"] = Value(torvel::model::ValueList{Value("x"), Value()});
  const auto g = make_graph(
      {
          {"n0", {"A", "B"}, {{"k", Value(std::int64_t{-5})}, {"gone", Value()}}},
          {"n1", {}, {{"f", Value(-0.0)}, {"b", Value(true)}, {"r", Value(rec)}}},
          {"n0", {"B"}, {}},  // a repeated name shares its id
      },
      {
          {"e0", {"R"}, {{"w", Value(2.5)}}, 0, 1, true},
          {"e1", {}, {}, 2, 2, false},  // undirected self-loop: twice at node 2
          {"e2", {"R"}, {}, 1, 1, true},  // directed self-loop: once out, once in
          {"e3", {"S"}, {}, 0, 2, false},
      });
  ASSERT_TRUE(save_graph(g, path).has_value());
  auto s = read_all(path);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->header.node_count, 3u);
  EXPECT_EQ(s->header.edge_count, 4u);
  // Names of nodes come before those of edges, and the second "n0" adds no entry.
  EXPECT_EQ(s->names, (std::vector<std::string>{"n0", "n1", "e0", "e1", "e2", "e3"}));
  // Labels, then keys in byte order with their values: f, b, r sorts as b, f, r.
  EXPECT_EQ(s->strings, (std::vector<std::string>{"A", "B", "k", "b", "f", "r", "a", "x", "z", "R", "w", "S"}));
  ASSERT_EQ(s->nodes.size(), 3u);
  // A property whose value is null is not stored: "gone" is missing from this record and from the
  // string table. A null inside a list is kept, as the record value of node 1 shows.
  EXPECT_EQ(s->nodes[0], (DecodedNode{{0, 1}, {{2, PropValue::integer(-5)}}, 0}));
  EXPECT_EQ(s->nodes[2].name_id, 0u);
  // The field "a" (id 6) comes before "z" (id 8), and its list names string 7, which is "x". Ids
  // follow this sorted walk, with the contents of a value numbered before the next key.
  const PropValue stored_rec = PropValue::record(
      {{6, PropValue::list({PropValue::string(7), PropValue::null()})}, {8, PropValue::integer(1)}});
  EXPECT_EQ(s->nodes[1].props, (std::vector<PropField>{{3, PropValue::boolean(true)},
                                                       {4, PropValue::floating(-0.0)},
                                                       {5, stored_rec}}));
  EXPECT_EQ(s->topo.src, (std::vector<std::uint32_t>{0, 2, 1, 0}));
  EXPECT_EQ(s->topo.tgt, (std::vector<std::uint32_t>{1, 2, 1, 2}));
  EXPECT_EQ(s->topo.directed, (std::vector<std::uint8_t>{1, 0, 1, 0}));
  // The direction is stored twice, in the edge record and in the topology list, and both copies
  // have to agree.
  for (std::size_t e = 0; e < 4; ++e) EXPECT_EQ(s->edges[e].directed, s->topo.directed[e] == 1);
  // Entries pair a label id with the ascending ids of its elements. "B" is string 1 and belongs to
  // nodes 0 and 2, while node 1 has no label and appears nowhere.
  EXPECT_EQ(s->node_labels, (std::vector<LabelEntry>{{0, {0}}, {1, {0, 2}}}));
  EXPECT_EQ(s->edge_labels, (std::vector<LabelEntry>{{9, {0, 2}}, {11, {3}}}));
  // The edges of node i lie from offset i up to, but not including, offset i + 1. Node 0 has edge
  // 0, node 1 has edge 2, and node 2 has an empty range from 2 to 2.
  EXPECT_EQ(s->csr.out_offsets, (std::vector<std::uint32_t>{0, 1, 2, 2}));
  EXPECT_EQ(s->csr.out_edges, (std::vector<std::uint32_t>{0, 2}));
  // Both directed edges end at node 1, so its range runs from 0 to 2 and the other two nodes have
  // none.
  EXPECT_EQ(s->csr.in_offsets, (std::vector<std::uint32_t>{0, 0, 2, 2}));
  EXPECT_EQ(s->csr.in_edges, (std::vector<std::uint32_t>{0, 2}));
  // Node 2 owns the range from 1 to 4, which holds edges 1, 1 and 3. The self-loop is listed once
  // for each of its ends, so the list is longer than the number of undirected edges.
  EXPECT_EQ(s->csr.undirected_offsets, (std::vector<std::uint32_t>{0, 1, 1, 4}));
  EXPECT_EQ(s->csr.undirected_edges, (std::vector<std::uint32_t>{3, 1, 1, 3}));
  // Records of one kind fill pages in list order: every edge record after the node records.
  EXPECT_GT(s->topo.locs[0].page, s->node_locs[2].page);
}

TEST(SaveGraph, ManyElementsSpanPagesAndKeepIdsDense) {
  TempDir dir;
  const std::string path = dir.file("many.gdb");
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
  for (int i = 0; i < 5000; ++i) {
    nodes.push_back({"node-" + std::to_string(i), {i % 2 ? "Odd" : "Even"}, {{"i", Value(i)}}});
    // Targets step by seven and wrap at 5000, and one edge in three is undirected, so all three
    // adjacency lists get many entries.
    edges.push_back({"edge-" + std::to_string(i), {}, {}, static_cast<std::uint32_t>(i),
                     static_cast<std::uint32_t>((i * 7) % 5000), i % 3 != 0});
  }
  ASSERT_TRUE(save_graph(make_graph(nodes, edges), path).has_value());
  auto s = read_all(path);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->nodes.size(), 5000u);
  ASSERT_EQ(s->edges.size(), 5000u);
  // A stride of 997 samples six elements from 0 to 4985, spread over many pages.
  for (int i = 0; i < 5000; i += 997) {
    EXPECT_EQ(s->names[s->nodes[i].name_id], "node-" + std::to_string(i));
    EXPECT_EQ(s->nodes[i].props[0].value, PropValue::integer(i));
    EXPECT_EQ(s->edges[i].tgt, static_cast<std::uint32_t>((i * 7) % 5000));
  }
  // Node 0 is even, so "Even" is the first string and its entry comes first, with half of the 5000
  // nodes.
  EXPECT_EQ(s->node_labels[0].ids.size(), 2500u);
  // The page count in the header matches the file size, so no page is left uncounted at the end.
  EXPECT_EQ(read_file(path).size(), std::size_t{s->header.page_count} * 4096);
}

TEST(SaveGraph, RefusalsLeaveNoFileBehind) {
  TempDir dir;
  struct Case { const char* name; Value value; const char* message; IoErrorKind kind; };
  // The last case fails by size only: an integer in a list takes nine bytes, so 900 of them need
  // 8100, about twice what a page can hold. The list case shows that the search for unsuitable
  // values goes into containers.
  const Case cases[] = {
      {"date", Value(torvel::model::Date{5}), "temporal values cannot be stored as properties yet",
       IoErrorKind::InvalidData},
      {"datetime", Value(torvel::model::LocalDatetime{5}), "temporal values cannot be stored as properties yet",
       IoErrorKind::InvalidData},
      {"node", Value::node(0), "node / edge reference values cannot be stored as properties",
       IoErrorKind::InvalidData},
      {"edge in list", Value(torvel::model::ValueList{Value(1), Value::edge(3)}),
       "node / edge reference values cannot be stored as properties", IoErrorKind::InvalidData},
      {"path", Value::path({}), "node / edge reference values cannot be stored as properties",
       IoErrorKind::InvalidData},
      {"too big", Value(torvel::model::ValueList(900, Value(1))), "cell too large for page", IoErrorKind::Other},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    // The bad value sits on the edge, so the save also has a perfectly storable node in hand when
    // it is refused.
    const auto g = make_graph({{"a", {}, {}}}, {{"e", {}, {{"p", c.value}}, 0, 0, true}});
    auto r = save_graph(g, path);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    // The second attempt uses the same path. It reports the same message and not that the file
    // exists, which again shows that the first left nothing behind.
    auto via_graph = g.save(path);
    ASSERT_FALSE(via_graph.has_value());
    // At this level only the message survives; the error kind is folded into a general input and
    // output error.
    EXPECT_EQ(via_graph.error(), torvel::model::GraphError::io(c.message));
  }
}

TEST(SaveGraph, ExistingFileIsNotTouched) {
  TempDir dir;
  const std::string path = dir.file("exists.gdb");
  const std::vector<unsigned char> original = {1, 2, 3};
  torvel::testing::write_file(path, original);
  auto r = save_graph(MemoryGraphStore(), path);
  ASSERT_FALSE(r.has_value());
  // The system's own text and error number reach the caller unchanged, here for a path that is
  // already taken.
  EXPECT_EQ(r.error().message, "File exists (os error 17)");
  // The three bytes are still there, so the refusal came before anything was opened for
  // overwriting.
  EXPECT_EQ(read_file(path), original);
  auto missing_dir = save_graph(MemoryGraphStore(), dir.file("no/such/dir.gdb"));
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().message, "No such file or directory (os error 2)");
}

TEST(SaveGraph, TwoSavesOfOneGraphDifferOnlyInTheirIdentity) {
  TempDir dir;
  const auto g = make_graph({{"a", {"L"}, {{"x", Value(1)}, {"y", Value("t")}, {"z", Value(2.0)}}}}, {});
  ASSERT_TRUE(g.save(dir.file("1")).has_value());
  ASSERT_TRUE(g.save(dir.file("2")).has_value());
  auto a = read_file(dir.file("1")), b = read_file(dir.file("2"));
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(get_u32(page_of(a, 0), 108), get_u32(page_of(b, 0), 108));
  // Eight bytes from offset 108 of the header page are blanked in both copies. Everything else has
  // to match byte for byte, so the order of properties and strings must not vary between saves.
  std::fill_n(a.begin() + 108, 8, 0);
  std::fill_n(b.begin() + 108, 8, 0);
  EXPECT_EQ(a, b);
}
