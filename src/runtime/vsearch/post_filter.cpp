/*
 * Hands a ranking walk the rows of one node at a time; a node once taken no longer counts as
 * present. Buckets stores rows added beforehand and erases them on take, while NodeBuckets holds
 * only a sorted id list, makes a row on request and remembers the node in taken_.
 */
#include "runtime/vsearch/post_filter.h"

#include <algorithm>
#include <utility>

namespace torvel::runtime::vsearch::post_filter {

void Buckets::add(std::uint32_t node, ResultRow row) {
  auto [it, fresh] = rows_.try_emplace(node);
  it->second.push_back(std::move(row));
}

std::vector<std::uint32_t> Buckets::nodes() const {
  std::vector<std::uint32_t> out;
  out.reserve(rows_.size());
  for (const auto& [node, rows] : rows_) out.push_back(node);
  return out;
}

std::vector<ResultRow> Buckets::take(std::uint32_t node) {
  auto it = rows_.find(node);
  if (it == rows_.end()) return {};
  std::vector<ResultRow> out = std::move(it->second);
  rows_.erase(it);
  return out;
}

NodeBuckets::NodeBuckets(std::vector<std::uint32_t> ids, std::optional<Slot> slot)
    : owned_(std::move(ids)), ids_(owned_), slot_(slot) {
  // Label lists come ascending unless pending changes gave nodes a label.
  if (!std::is_sorted(owned_.begin(), owned_.end())) std::sort(owned_.begin(), owned_.end());
  // Needs the sorted order, since probe_pays compares the first and last id; sorting owned_ in
  // place leaves the view ids_ valid.
  probe_ = probe_pays(ids_);
}

bool NodeBuckets::admitted(std::uint32_t node) {
  if (!admit_) return true;
  if (settled_) return settled_->contains(node);
  // A thirty-second of the list (and a thousand) looked at: the whole set at once is cheaper
  // than the rest one by one.
  if (verdicts_.size() >= std::max<std::size_t>(1024, ids_.size() / 32)) {
    // With 10,000 ids this point comes at 1,024 verdicts, with 64,000 at 2,000.
    settled_ = all_();
    return settled_->contains(node);
  }
  auto [it, fresh] = verdicts_.try_emplace(node, false);
  if (fresh) {
    it->second = admit_(node);
    // Counted only on a node's first verdict, so size() subtracts a refused node once.
    if (!it->second) ++refused_;
  }
  return it->second;
}

std::vector<std::uint32_t> NodeBuckets::nodes() {
  std::vector<std::uint32_t> out;
  out.reserve(size());
  for (std::uint32_t id : ids_) {
    if (!taken_.contains(id) && admitted(id)) out.push_back(id);
  }
  return out;
}

std::vector<ResultRow> NodeBuckets::take(std::uint32_t node) {
  if (!contains(node)) return {};
  taken_.insert(node);
  const Binding b = Binding::node(node);
  Assignment a;
  if (slot_) a.set(*slot_, b);
  std::vector<ResultRow> out;
  out.push_back(ResultRow::make(std::span<const Binding>(&b, 1), std::move(a)));
  return out;
}

}  // namespace torvel::runtime::vsearch::post_filter
