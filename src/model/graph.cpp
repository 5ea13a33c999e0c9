#include "model/graph.h"

#include <limits>
#include <utility>

#include "model/graph_build.h"
#include "util/huge_pages.h"
#include "util/interrupt.h"

namespace torvel::model {

std::string GraphError::text() const {
  return (kind == Kind::Io ? "I/O error: " : "parse error: ") + message;
}

namespace {

// Appends element numbers under each of their label names, once per element. Consecutive
// elements mostly share labels, so the last list found is remembered.
class IndexFiller {
 public:
  explicit IndexFiller(LabelIndex& index) : index_(index) {}

  void add(const LabelSet& labels, std::uint32_t element) {
    names_.clear();
    labels.append_to(names_);
    const std::size_t unique = unique_prefix(std::span<std::string_view>(names_));
    for (std::size_t i = 0; i < unique; ++i) list_for(names_[i]).push_back(element);
  }

 private:
  std::vector<std::uint32_t>& list_for(std::string_view name) {
    if (last_list_ != nullptr && last_name_ == name) return *last_list_;
    auto it = index_.find(name);
    if (it == index_.end()) it = index_.try_emplace(std::string(name)).first;
    // An insertion may move every list: the remembered one is taken afresh each time.
    last_list_ = &it->second;
    last_name_ = it->first;
    return *last_list_;
  }

  LabelIndex& index_;
  std::vector<std::string_view> names_;  // scratch: one element's names
  std::vector<std::uint32_t>* last_list_ = nullptr;
  std::string_view last_name_;           // key of last_list_
};

// One kind of adjacency as a counting sort of the edges by node: edges are visited in
// ascending order, so every list comes out ascending without a sort. The offsets array doubles
// as the fill cursor (shifted by one slot), so the whole structure costs two flat allocations.
class AdjacencyBuilder {
 public:
  explicit AdjacencyBuilder(std::size_t nodes) {
    util::reserve_huge(off_, nodes + 2);
    off_.resize(nodes + 2, 0);
  }

  void count(NodeId n) { ++off_[n + 2]; }
  // After the last count: turns counts into start positions.
  void start_filling() {
    for (std::size_t i = 2; i < off_.size(); ++i) off_[i] += off_[i - 1];
    util::reserve_huge(items_, off_.back());
    items_.resize(off_.back());
  }
  // REQUIRES: start_filling() was called; edges in ascending order, each as often as counted.
  void place(NodeId n, EdgeId e) { items_[off_[n + 1]++] = e; }
  // off_[n + 1] has moved from node n's start to its end: dropping the spare slot leaves the
  // offsets of every list.
  EdgeLists finish() {
    off_.pop_back();
    return EdgeLists(std::move(off_), std::move(items_));
  }

 private:
  std::vector<std::uint64_t> off_;  // node count + 2 entries
  std::vector<EdgeId> items_;
};

}  // namespace

std::expected<MemoryGraphStore, GraphError> GraphBuilder::assemble(GraphLists&& l) {
  const std::size_t n = l.node_names.size(), m = l.edge_names.size();
  if (l.node_labels.size() != n || l.node_props.size() != n) {
    return std::unexpected(GraphError::parse("node lists differ in length"));
  }
  if (l.edge_labels.size() != m || l.edge_props.size() != m || l.src.size() != m ||
      l.tgt.size() != m || l.directed.size() != m) {
    return std::unexpected(GraphError::parse("edge lists differ in length"));
  }
  constexpr std::size_t kMaxIds = std::numeric_limits<std::uint32_t>::max();
  if (n > kMaxIds) return std::unexpected(GraphError::parse("too many nodes"));
  if (m > kMaxIds) return std::unexpected(GraphError::parse("too many edges"));
  for (std::size_t k = 0; k < m; ++k) {
    if (l.src[k] >= n || l.tgt[k] >= n) {
      return std::unexpected(GraphError::parse("edge " + std::to_string(k) +
                                               " has an endpoint that is not a node number"));
    }
  }

  MemoryGraphStore g;
  if (l.node_ids_built) {
    g.node_ids_ = std::move(l.node_ids);
  } else {
    g.node_ids_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      g.node_ids_.insert_or_assign(l.node_names[i], static_cast<NodeId>(i));
    }
  }
  if (l.label_indexes_built) {
    g.node_label_index_ = std::move(l.node_label_index);
    g.directed_edge_label_index_ = std::move(l.directed_edge_label_index);
    g.undirected_edge_label_index_ = std::move(l.undirected_edge_label_index);
  } else {
    IndexFiller nodes(g.node_label_index_);
    for (std::size_t i = 0; i < n; ++i) nodes.add(l.node_labels[i], static_cast<std::uint32_t>(i));
    IndexFiller directed(g.directed_edge_label_index_);
    IndexFiller undirected(g.undirected_edge_label_index_);
    for (std::size_t k = 0; k < m; ++k) {
      (l.directed[k] ? directed : undirected).add(l.edge_labels[k], static_cast<std::uint32_t>(k));
    }
  }

  AdjacencyBuilder out(n), in(n), und(n);
  for (std::size_t k = 0; k < m; ++k) {
    if (l.directed[k]) {
      out.count(l.src[k]);
      in.count(l.tgt[k]);
    } else {
      und.count(l.src[k]);
      und.count(l.tgt[k]);
    }
  }
  // Each pass over the edges is tens of milliseconds on millions: Ctrl-C is looked at between.
  util::interrupt_check();
  out.start_filling();
  in.start_filling();
  und.start_filling();
  util::interrupt_check();
  for (std::size_t k = 0; k < m; ++k) {
    const auto e = static_cast<EdgeId>(k);
    if (l.directed[k]) {
      out.place(l.src[k], e);
      in.place(l.tgt[k], e);
    } else {
      // Source first, then target: a self-loop lands twice in its node's list.
      und.place(l.src[k], e);
      und.place(l.tgt[k], e);
    }
  }
  util::interrupt_check();
  g.out_edges_ = out.finish();
  g.in_edges_ = in.finish();
  g.undirected_edges_ = und.finish();

  g.node_names_ = std::move(l.node_names);
  g.node_labels_ = std::move(l.node_labels);
  g.node_props_ = std::move(l.node_props);
  g.edge_names_ = std::move(l.edge_names);
  g.edge_labels_ = std::move(l.edge_labels);
  g.edge_props_ = std::move(l.edge_props);
  g.src_ = std::move(l.src);
  g.tgt_ = std::move(l.tgt);
  g.directed_ = std::move(l.directed);
  return g;
}

std::expected<MemoryGraphStore, GraphError> MemoryGraphStore::from_raw(
    std::vector<std::string> node_names, std::vector<LabelSet> node_labels,
    std::vector<PropertyMap> node_props, std::vector<std::string> edge_names,
    std::vector<LabelSet> edge_labels, std::vector<PropertyMap> edge_props,
    std::vector<NodeId> src, std::vector<NodeId> tgt, std::vector<bool> directed) {
  GraphLists l;
  l.node_names = std::move(node_names);
  l.node_labels = std::move(node_labels);
  l.node_props = std::move(node_props);
  l.edge_names = std::move(edge_names);
  l.edge_labels = std::move(edge_labels);
  l.edge_props = std::move(edge_props);
  l.src = std::move(src);
  l.tgt = std::move(tgt);
  l.directed = std::move(directed);
  return GraphBuilder::assemble(std::move(l));
}

}  // namespace torvel::model
