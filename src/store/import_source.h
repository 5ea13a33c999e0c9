// An imported graph in its compact form (model::ImportGraph) as the whole-graph save and the
// DEFAULT inference read it, without turning it into values first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/import_graph.h"
#include "store/io.h"

namespace torvel::store {

// The elements of an imported graph, given to the writer as MemorySource gives those of the
// same graph in memory, so that the file is the same byte for byte.
class ImportSource final : public SaveSource {
 public:
  explicit ImportSource(const model::ImportGraph& g);
  std::size_t node_count() const override { return g_.node_count(); }
  std::size_t edge_count() const override { return g_.edge_count(); }
  std::size_t name_bytes() const override;
  bool names_distinct() const override { return names_distinct_; }
  std::span<const std::uint32_t> sources() const override { return g_.src; }
  std::span<const std::uint32_t> targets() const override { return g_.tgt; }
  std::span<const std::uint8_t> directed() const override { return directed_; }
  std::expected<void, util::IoError> node(std::size_t i, ElementSink& out) override;
  std::expected<void, util::IoError> edge(std::size_t e, ElementSink& out) override;

 private:
  std::expected<void, util::IoError> element(std::string_view name, std::uint32_t label_set,
                                             std::span<const model::ImportGraph::Cell> cells, ElementSink& out);

  const model::ImportGraph& g_;
  std::vector<std::uint8_t> directed_;                         // every edge is directed
  bool names_distinct_ = false;
  std::vector<std::optional<std::vector<std::uint32_t>>> labels_;  // per label set, once interned
  std::vector<std::optional<std::uint32_t>> keys_;             // per key, once interned
  std::size_t run_ = 0;                                        // the run of the edge last given
  std::string scratch_;                                        // a generated edge name
};

// The elements of an in-memory graph, given as MemorySource gives them; the label ids of
// elements without stored properties are taken once per run of equal label sets.
class StoreSource final : public MemorySource {
 public:
  explicit StoreSource(const model::MemoryGraphStore& g) : MemorySource(g) {}
  std::expected<void, util::IoError> node(std::size_t i, ElementSink& out) override;
  std::expected<void, util::IoError> edge(std::size_t e, ElementSink& out) override;

 private:
  std::expected<void, util::IoError> element(std::string_view name, const model::LabelSet& labels,
                                             const model::PropertyMap& props, ElementSink& out);

  const model::LabelSet* last_labels_ = nullptr;  // the labels whose ids are in last_ids_
  std::vector<std::uint32_t> last_ids_;
  std::vector<std::string_view> names_;  // scratch
};

// The imported graph as the DEFAULT inference reads it (typing::infer_simple_schema), with the
// elements that cannot change the inferred type left out: in a group of like elements where
// every property keeps one flat type (an integer, float, boolean or text column), an element
// whose label set, endpoints' label sets and property names repeat those of an element before
// it adds nothing the group does not have (its count only matters where some member lacks a
// property, which the first such element shows already). Groups with nested values or a
// property of several types are read whole, since there the order and number of values shape
// the type.
class ImportView {
 public:
  explicit ImportView(const model::ImportGraph& g);

  std::vector<model::NodeId> nodes() const { return nodes_; }
  std::vector<model::EdgeId> edges_directed() const { return edges_; }
  std::vector<model::EdgeId> edges_undirected() const { return {}; }
  model::NodeId src(model::EdgeId e) const { return g_.src[e]; }
  model::NodeId tgt(model::EdgeId e) const { return g_.tgt[e]; }
  bool is_directed(model::EdgeId) const { return true; }
  const model::LabelSet& node_labels(model::NodeId n) const { return g_.label_sets[g_.node_labels[n]]; }
  const model::LabelSet& edge_labels(model::EdgeId e) const {
    run_ = g_.run_of(e, run_);
    return g_.label_sets[g_.edge_runs[run_].label_set];
  }
  // Valid until the next call.
  const model::PropertyMap& node_props(model::NodeId n) const { return props(g_.node_cells_of(n)); }
  const model::PropertyMap& edge_props(model::EdgeId e) const { return props(g_.edge_cells_of(e)); }

 private:
  const model::PropertyMap& props(std::span<const model::ImportGraph::Cell> cells) const;

  const model::ImportGraph& g_;
  std::vector<model::NodeId> nodes_;  // the nodes the inference reads, ascending
  std::vector<model::EdgeId> edges_;  // the edges the inference reads, ascending
  mutable std::size_t run_ = 0;
  mutable model::PropertyMap scratch_;
  const model::PropertyMap empty_;
};

}  // namespace torvel::store
