// The store's graph-type catalog: persisting it into the open file, and the lazy inference of
// the DEFAULT graph type.
#include <optional>
#include <utility>

#include "pager/header.h"
#include "pager/pager.h"
#include "store/blob_chain.h"
#include "store/catalog_io.h"
#include "store/file_claim.h"
#include "store/free_list.h"
#include "store/lazy.h"
#include "typing/inference.h"

namespace torvel::store {

using typing::GraphTypeCatalog;
using util::IoError;

namespace {

// The live graph as the inference reads it. The inference asks for the labels and then the
// properties of each element in turn; both come from one read of its record. A damaged record
// throws ReadError with the error the separate reads would give.
class InferenceView {
 public:
  explicit InferenceView(const LazyGraphStore& s) : s_(s) {}

  std::vector<NodeId> nodes() const { return s_.nodes(); }
  std::vector<EdgeId> edges_directed() const { return s_.edges_directed(); }
  std::vector<EdgeId> edges_undirected() const { return s_.edges_undirected(); }
  NodeId src(EdgeId e) const { return s_.src(e); }
  NodeId tgt(EdgeId e) const { return s_.tgt(e); }
  bool is_directed(EdgeId e) const { return s_.is_directed(e); }
  // Valid until the next call.
  const LabelSet& node_labels(NodeId n) const { return read(false, n).first; }
  const LabelSet& edge_labels(EdgeId e) const { return read(true, e).first; }
  const PropertyMap& node_props(NodeId n) const { return read(false, n).second; }
  const PropertyMap& edge_props(EdgeId e) const { return read(true, e).second; }

 private:
  const std::pair<LabelSet, PropertyMap>& read(bool edge, std::uint32_t id) const {
    if (!held_ || held_edge_ != edge || held_id_ != id) {
      held_ = false;
      auto c = s_.try_labels_and_props(edge, id);
      if (!c) throw ReadError(std::move(c.error()));
      content_ = std::move(*c);
      held_ = true;
      held_edge_ = edge;
      held_id_ = id;
    }
    return content_;
  }

  const LazyGraphStore& s_;
  mutable std::pair<LabelSet, PropertyMap> content_;  // of the element last read
  mutable bool held_ = false;
  mutable bool held_edge_ = false;
  mutable std::uint32_t held_id_ = 0;
};

}  // namespace

std::expected<void, IoError> LazyGraphStore::save_catalog() {
  auto catalog = type_catalog_.borrow();
  auto text = encode_catalog(*catalog);
  if (!text) return std::unexpected(std::move(text.error()));
  auto pager = pager_.borrow_mut();
  // The file is written in place, so it must still be the one this store read, unchanged by
  // any other connection: a write into a file another save has replaced would be lost, and
  // the other connections' next save would write their own catalog over this one. The new
  // graph id makes those connections' saves and graph-type writes refuse, as after a save.
  // A file that no name reaches any more would take the change and lose it with the last
  // connection: refused, where a save() would write the whole database at the path again.
  std::optional<SaveClaim> claim;
  if (!path_.empty()) {
    auto claimed = claim_for_save(path_, pager->fd(), graph_id_, unsettled_graph_id_);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) return std::unexpected(removed_since_opened(path_));
    claim.emplace(std::move(**claimed));
    graph_id_ = claim->graph_id();
    unsettled_graph_id_.reset();
  }
  const std::uint64_t graph_id = pager::new_graph_id();
  auto root = publish_catalog(*pager, *text, catalog->active(), graph_id);
  if (!root) {
    unsettled_graph_id_ = graph_id;
    return std::unexpected(std::move(root.error()));
  }
  graph_id_ = graph_id;
  unsettled_graph_id_.reset();
  const std::uint32_t old_root = catalog_root_;
  catalog_root_ = *root;

  // Only now the old chain goes to the free list; every free rewrites the header, which
  // already names the new chain.
  if (old_root != 0 && old_root != *root) return free_blob_chain(*pager, old_root);
  return {};
}

void LazyGraphStore::refresh_default_if_dirty() const {
  {
    auto catalog = type_catalog_.borrow();
    if (!catalog->default_dirty() && catalog->find(GraphTypeCatalog::kDefaultName) != nullptr) return;
  }
  // The inference reads the whole graph (pager and overlay): no catalog borrow is held.
  typing::Schema schema = typing::infer_simple_schema(InferenceView(*this));
  type_catalog_.borrow_mut()->replace_default(std::move(schema));
}

typing::Schema LazyGraphStore::active_schema() const {
  refresh_default_if_dirty();
  return type_catalog_.borrow()->active_schema();
}

}  // namespace torvel::store
