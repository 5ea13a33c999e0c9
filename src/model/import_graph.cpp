#include "model/import_graph.h"

namespace torvel::model {

namespace {

PropertyMap property_map(std::span<const ImportGraph::Cell> cells, const std::vector<std::string>& keys) {
  PropertyMap props;
  props.reserve(cells.size());
  for (const ImportGraph::Cell& c : cells) props.insert_or_assign(keys[c.key], c.value);
  return props;
}

}  // namespace

std::expected<MemoryGraphStore, GraphError> ImportGraph::to_memory_graph() && {
  const std::size_t n = node_count();
  const std::size_t m = edge_count();
  std::vector<std::string> nnames;
  std::vector<LabelSet> nlabels;
  std::vector<PropertyMap> nprops;
  nnames.reserve(n);
  nlabels.reserve(n);
  nprops.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    nnames.emplace_back(node_name(i));
    nlabels.push_back(label_sets[node_labels[i]]);
    nprops.push_back(property_map(node_cells_of(i), keys));
  }
  std::vector<std::string> enames;
  std::vector<LabelSet> elabels;
  std::vector<PropertyMap> eprops;
  enames.reserve(m);
  elabels.reserve(m);
  eprops.reserve(m);
  std::string scratch;
  std::size_t run = 0;
  for (std::size_t e = 0; e < m; ++e) {
    run = run_of(e, run);
    enames.emplace_back(edge_name(e, edge_runs[run], scratch));
    elabels.push_back(label_sets[edge_runs[run].label_set]);
    eprops.push_back(property_map(edge_cells_of(e), keys));
  }
  std::vector<bool> directed(m, true);
  return MemoryGraphStore::from_raw(std::move(nnames), std::move(nlabels), std::move(nprops), std::move(enames),
                                    std::move(elabels), std::move(eprops), std::move(src), std::move(tgt),
                                    std::move(directed));
}

}  // namespace torvel::model
