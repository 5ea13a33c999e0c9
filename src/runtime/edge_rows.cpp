// EdgeRows: the rows of one edge tested on its own properties, listed from the stored adjacency.
//
// The triejoin tests every edge of the label it meets inside its join loop, reading the edge's
// properties row by row. Here the label's edges that pass are marked once (edge_test_members,
// as the counts do), and the rows are read from the stored adjacency of the direction the join
// would bind first: its first variable ascending, then the other ascending, then the parallel
// edges by id, which is the order the join gives them. The rows themselves are made as the join
// makes them (its decomposition and slots), so that the two roads cannot differ in form.
#include <algorithm>
#include <optional>
#include <vector>

#include "runtime/engine.h"
#include "runtime/ltj/entry.h"
#include "runtime/ltj/veo.h"

namespace torvel::runtime {

using syntax::PathPattern;
using syntax::PatternKind;
using syntax::Query;

namespace {

// The join's node tests are asked of the ends by the bitmaps; the join itself is only planned,
// for its order and its rows' form, and never searched.
class NoElementTests final : public ltj::ElementTests {
 public:
  bool node(NodeId, const syntax::Descriptor&) override { return true; }
  bool edge(EdgeId, const syntax::Descriptor&) override { return true; }
};

bool marked(const std::vector<bool>* bits, std::uint32_t id) {
  return bits == nullptr || (id < bits->size() && (*bits)[id]);
}

}  // namespace

std::optional<bool> Runtime::stream_edge_rows(const Query& query, const Query& form, RowSink sink) {
  {
    // Edges added, deleted or relabelled are in the join's delta layer, not in the stored table.
    const auto o = graph_.overlay().borrow();
    if (!o->added_edges().empty() || !o->deleted_edges().empty() || !o->edge_label_mods().empty() ||
        !o->edge_prop_mods().empty()) {
      return std::nullopt;
    }
  }
  std::vector<const PathPattern*> elems;
  if (!planner::chain_elements(form.matches.front().pattern, elems) || elems.size() != 3) return std::nullopt;
  const PathPattern& edge = *elems[1];
  const bool written_forward = edge.kind() == PatternKind::EdgeRight;
  if (!written_forward && edge.kind() != PatternKind::EdgeLeft) return std::nullopt;

  // The join as the Match under this operator would plan it: which variable it binds first.
  const PathPattern whole = query.collapsed_pattern();
  const TripleIndexPtr index = triple_index();
  if (!index) return std::nullopt;
  NoElementTests no_tests;
  std::optional<ltj::PlannedJoin> join = ltj::plan_join(graph_, whole, {index.get(), nullptr, {}}, no_tests);
  if (!join) return std::nullopt;
  const ltj::Decomposition& d = join->decomposition;
  if (d.edges.size() != 1 || !d.components.empty() || d.var_names.size() != 2) return std::nullopt;
  if (!join->algorithm) return true;
  ltj::Veo order = join->algorithm->order();
  if (order.size() != 2) return std::nullopt;
  const ltj::EdgeRecord& e = d.edges.front();
  const ltj::VarId lead = order.next(0);
  if (e.src == e.tgt || (lead != e.src && lead != e.tgt)) return std::nullopt;
  const bool from_source = lead == e.src;
  const std::optional<store::LazyGraphStore::AdjacencyTable> table = graph_.ascending_adjacency_table(
      from_source ? store::LazyGraphStore::Direction::Out : store::LazyGraphStore::Direction::In);
  if (!table || table->offsets.empty()) return std::nullopt;

  // The tests of each end and of the edge, each element once.
  const syntax::Descriptor* source_test = (written_forward ? elems[0] : elems[2])->element_descriptor();
  const syntax::Descriptor* target_test = (written_forward ? elems[2] : elems[0])->element_descriptor();
  std::vector<bool> lead_scratch, far_scratch;
  const std::vector<bool>* lead_bits = node_test_bits(from_source ? source_test : target_test, lead_scratch);
  const std::vector<bool>* far_bits = node_test_bits(from_source ? target_test : source_test, far_scratch);
  const EdgeMembers members = edge_test_members(edge);
  const std::vector<bool>* edge_bits = members.get();
  if (edge_bits == nullptr) return std::nullopt;

  // One row, made as the join makes its rows, rewritten in place for each edge: the path is
  // (start, edge, end) with start the source unless the edge is written leftwards.
  const std::vector<Slot> slots = ltj::result_slots(d, vars_);
  const ltj::VarId far_var = from_source ? e.tgt : e.src;
  std::uint32_t values[2] = {0, 0};
  std::uint32_t edge_ids[1] = {0};
  ResultRow row = ltj::result_row(graph_, d, slots, values, edge_ids);
  const bool left = e.kind == ltj::EdgeKind::Left;
  const std::size_t lead_at = (lead == (left ? e.tgt : e.src)) ? 0 : 2;
  const std::size_t far_at = 2 - lead_at;
  const Slot lead_slot = slots[lead];
  const Slot far_slot = slots[far_var];
  const Slot edge_slot = slots[2];
  auto emit = [&](NodeId m, EdgeId x, NodeId w) {
    // The stored table holds directed edges only.
    const Binding b = Binding::edge(x, true);
    row.set_element(lead_at, Binding::node(m));
    row.set_element(1, b);
    row.set_element(far_at, Binding::node(w));
    Assignment& a = row.assignment();
    if (lead_slot != ltj::kNoSlot) a.set(lead_slot, Binding::node(m));
    if (far_slot != ltj::kNoSlot) a.set(far_slot, Binding::node(w));
    if (edge_slot != ltj::kNoSlot) a.set(edge_slot, b);
    return sink(row);
  };

  // Parallel edges to one far node come by id, as the join lists them; the table orders them
  // only where it had to sort the node's list.
  std::vector<EdgeId>& parallel = edge_rows_parallel_;
  const std::size_t rows = table->offsets.size() - 1;
  for (NodeId m = 0; m < rows; ++m) {
    const std::uint32_t lo = table->offsets[m];
    const std::uint32_t hi = table->offsets[std::size_t{m} + 1];
    if (lo == hi || !marked(lead_bits, m)) continue;
    budget_.poll();
    for (std::uint32_t i = lo; i < hi; ++i) {
      const NodeId w = table->far[i];
      if (i + 1 < hi && table->far[i + 1] == w) {
        parallel.clear();
        for (; i < hi && table->far[i] == w; ++i) {
          if (marked(edge_bits, table->edges[i])) parallel.push_back(table->edges[i]);
        }
        --i;
        if (parallel.empty() || !marked(far_bits, w)) continue;
        std::sort(parallel.begin(), parallel.end());
        for (EdgeId x : parallel) {
          if (!emit(m, x, w)) return false;
        }
        continue;
      }
      const EdgeId x = table->edges[i];
      if (!marked(edge_bits, x) || !marked(far_bits, w)) continue;
      if (!emit(m, x, w)) return false;
    }
  }
  return true;
}

}  // namespace torvel::runtime
