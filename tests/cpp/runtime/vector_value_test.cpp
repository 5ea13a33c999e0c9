// VECTOR(x, name) over an open store with a sidecar: the floats, NULL for a node without a
// vector, and every refusal with its message.
#include "runtime/vector_value.h"

#include <gtest/gtest.h>

#include <string>

#include "store/lazy.h"
#include "store/lazy_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "vector/sidecar.h"
#include "vector/sidecar_writer.h"

using torvel::model::Value;
using torvel::model::ValueList;
using torvel::runtime::vector_value;
using torvel::store::LazyGraphStore;
using torvel::testing::ScopedEnv;
using torvel::testing::SidecarSpec;
using torvel::testing::TempDir;

namespace {

// Node ids follow the order of this list: a is 0, b is 1, c is 2.
constexpr std::string_view kGraph =
    R"({"nodes": [{"id": "a", "labels": []}, {"id": "b", "labels": []}, {"id": "c", "labels": []}], "edges": []})";

// Leaves a saved graph and its sidecar in a temporary directory but opens no store: each test
// opens its own, after setting whatever switches it needs.
class VectorValue : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("g.gdb");
    torvel::testing::save_json_graph(kGraph, path_);
    SidecarSpec s;
    s.name = "emb";
    s.dim = 3;
    // Three nodes and no edges, as in kGraph. The fingerprint ties the sidecar to that graph; if
    // it did not match, `emb` would not count as loaded.
    s.fingerprint = torvel::vector::graph_fingerprint(3, 0);
    // Vectors are stored by row, three floats each: the first three belong to node 0, the next
    // three to node 2. Node 1 is left out so that a lookup can give NULL.
    s.ids = {0, 2};
    // 0.1f widens to 0.10000000149011612, not to the double 0.1.
    s.vectors = {0.1f, -2.0f, 3.5f, 0.0f, -0.0f, 1e30f};
    // The sidecar is found by name: the database's file name, then ".vec.", then the attribute.
    dir_.write("g.gdb.vec.emb", torvel::testing::encode_sidecar(s));
  }
  TempDir dir_;
  std::string path_;
};

}  // namespace

TEST_F(VectorValue, Table) {
  LazyGraphStore store = torvel::testing::open_store(path_);
  const Value floats0(ValueList{Value(static_cast<double>(0.1f)), Value(-2.0), Value(3.5)});
  struct Case {
    Value x, name;
    std::expected<Value, std::string> want;
  };
  const std::string not_loaded = "no vector attribute `nope` is loaded for this database";
  // An Int is taken as a node id over the 32-bit range: 4294967295 is accepted and gives NULL, as
  // no such node has a vector, while 4294967296 and -1 are refused.
  const Case cases[] = {
      {Value::node(0), Value("emb"), floats0},
      {Value(0), Value("emb"), floats0},  // a node id as an Int
      {Value::node(1), Value("emb"), Value()},
      {Value(std::int64_t{4294967295}), Value("emb"), Value()},
      {Value::node(0), Value("nope"), std::unexpected(not_loaded)},
      {Value(-1), Value("emb"), std::unexpected("VECTOR expects a node or a node id, got Int(-1)")},
      {Value(std::int64_t{4294967296}), Value("emb"), std::unexpected("VECTOR expects a node or a node id, got Int(4294967296)")},
      {Value(), Value("emb"), std::unexpected("VECTOR expects a node or a node id, got Null")},
      {Value::edge(0), Value("emb"), std::unexpected("VECTOR expects a node or a node id, got Edge(0)")},
      {Value(0.0), Value("emb"), std::unexpected("VECTOR expects a node or a node id, got Float(0.0)")},
      // The name is checked first.
      {Value(-1), Value(5), std::unexpected("VECTOR expects a string attribute name, got Int(5)")},
      {Value::node(0), Value(), std::unexpected("VECTOR expects a string attribute name, got Null")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vector_value(&store, c.x, c.name), c.want) << torvel::model::debug_text(c.x);
  }
  auto two = vector_value(&store, Value::node(2), Value("emb"));
  ASSERT_TRUE(two.has_value());
  const ValueList& l = two->as_list();
  ASSERT_EQ(l.size(), 3u);
  // Comparing with == could not show this, since -0.0 equals 0.0.
  EXPECT_TRUE(std::signbit(l[1].as_float()));  // -0.0 stays negative
  EXPECT_EQ(l[2].as_float(), static_cast<double>(1e30f));
  // Without a store the answer is the same refusal as for an attribute that is not loaded.
  EXPECT_EQ(vector_value(nullptr, Value::node(0), Value("emb")),
            std::unexpected("no vector attribute `emb` is loaded for this database"));
}

TEST_F(VectorValue, NotLoadedWhenDisabledOrNodesChanged) {
  const std::string msg = "no vector attribute `emb` is loaded for this database";
  {
    // The switch works by being present, even with an empty value, and is set before the store
    // opens. The block ends both before the next store is opened.
    ScopedEnv off("TORVEL_DISABLE_VECTORS", "");
    LazyGraphStore store = torvel::testing::open_store(path_);
    EXPECT_EQ(vector_value(&store, Value::node(0), Value("emb")), std::unexpected(msg));
  }
  LazyGraphStore store = torvel::testing::open_store(path_);
  // A fourth node makes the sidecar's fingerprint stale, so even node 0 loses its vector until the
  // rollback restores the count of three.
  store.insert_node(torvel::model::LabelSet(), {});
  EXPECT_EQ(vector_value(&store, Value::node(0), Value("emb")), std::unexpected(msg));
  store.rollback_session();
  EXPECT_TRUE(vector_value(&store, Value::node(0), Value("emb")).has_value());
}
