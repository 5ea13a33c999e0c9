#include "vector/hnsw.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "vector/store.h"

namespace torvel::vector {

using util::IoError;

namespace {

constexpr std::uint8_t kVisited = 1;  // discovered: a distance was computed and pushed
constexpr std::uint8_t kDone = 2;     // expanded: its layer-0 neighbours were discovered

std::string num(std::uint64_t v) { return std::to_string(v); }

}  // namespace

std::expected<std::uint32_t, IoError> Hnsw::decode_head(ByteReader& r, Hnsw& g) {
  for (std::uint32_t& w : g.header_words_) {
    auto v = r.u32();
    if (!v) return std::unexpected(std::move(v.error()));
    w = *v;
  }
  auto entry = r.u32();
  if (!entry) return std::unexpected(std::move(entry.error()));
  g.entry_point_ = *entry;
  return r.u32();
}

std::expected<Hnsw, IoError> Hnsw::decode(ByteReader& r) {
  Hnsw g;
  auto rows = decode_head(r, g);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Every row record takes at least its 4-byte layer count: reserve no more than the rest of
  // the block can hold, whatever the count says.
  g.row_layers_.reserve(std::min<std::uint64_t>(*rows, r.remaining() / 4) + 1);
  std::vector<std::uint32_t> words;
  for (std::uint32_t row = 0; row < *rows; ++row) {
    auto layers = r.u32();
    if (!layers) return std::unexpected(std::move(layers.error()));
    for (std::uint32_t layer = 0; layer < *layers; ++layer) {
      auto n = r.u32();
      if (!n) return std::unexpected(std::move(n.error()));
      g.list_at_.push_back(words.size());
      words.push_back(*n);
      if (auto ok = r.append_u32(*n, words); !ok) return std::unexpected(std::move(ok.error()));
    }
    g.row_layers_.push_back(g.row_layers_.back() + *layers);
    if (*layers > 0) g.top_layer_ = std::max(g.top_layer_, *layers - 1);
  }
  g.words_ = std::move(words);
  return g;
}

std::expected<Hnsw, IoError> Hnsw::decode_in_place(ByteReader& r, std::span<const std::uint8_t> bytes,
                                                   const std::shared_ptr<const void>& keeper) {
  Hnsw g;
  auto rows = decode_head(r, g);
  if (!rows) return std::unexpected(std::move(rows.error()));
  g.row_layers_.reserve(std::min<std::uint64_t>(*rows, r.remaining() / 4) + 1);
  // The lists start after the five header words; positions below count u32 words from there.
  const std::uint64_t lists_at = r.position();
  for (std::uint32_t row = 0; row < *rows; ++row) {
    auto layers = r.u32();
    if (!layers) return std::unexpected(std::move(layers.error()));
    for (std::uint32_t layer = 0; layer < *layers; ++layer) {
      const std::uint64_t at = r.position();
      auto n = r.u32();
      if (!n) return std::unexpected(std::move(n.error()));
      if (auto body = r.bytes(std::uint64_t{*n} * 4); !body) return std::unexpected(std::move(body.error()));
      g.list_at_.push_back((at - lists_at) / 4);
    }
    g.row_layers_.push_back(g.row_layers_.back() + *layers);
    if (*layers > 0) g.top_layer_ = std::max(g.top_layer_, *layers - 1);
  }
  // Layer counts lie between the lists and count as words too: the offsets stay exact.
  const std::span<const std::uint8_t> lists = bytes.subspan(lists_at, r.position() - lists_at);
  g.words_ = util::Slab<std::uint32_t>::in_place_or_copy(lists, keeper);
  return g;
}

std::expected<void, IoError> Hnsw::validate(std::uint32_t count) const {
  if (row_count() != count) {
    return std::unexpected(IoError::invalid_data("hnsw adjacency covers " + num(row_count()) +
                                                 " rows but the sidecar holds " + num(count)));
  }
  if (count == 0) return {};
  if (entry_point_ >= count) {
    return std::unexpected(IoError::invalid_data("hnsw entry point " + num(entry_point_) + " out of range (count " +
                                                 num(count) + ")"));
  }
  for (std::uint32_t row = 0; row < count; ++row) {
    for (std::uint32_t layer = 0; layer < layer_count(row); ++layer) {
      for (std::uint32_t nb : neighbours(row, layer)) {
        if (nb >= count) {
          return std::unexpected(IoError::invalid_data("hnsw neighbour " + num(nb) + " of row " + num(row) +
                                                       " at layer " + num(layer) + " is out of range (count " +
                                                       num(count) + ")"));
        }
      }
    }
  }
  return {};
}

HnswCursor::HnswCursor(const VectorSet& set, const Hnsw& graph, std::vector<float> query, std::uint64_t ef)
    : query_(std::move(query)), set_(&set), graph_(&graph), ef_(std::max<std::uint64_t>(ef, 1)) {}

HnswCursor HnswCursor::with_ef(const VectorSet& set, const Hnsw& graph, std::vector<float> query,
                               std::uint64_t ef) {
  HnswCursor c(set, graph, std::move(query), ef);
  c.query_norm_ = set.query_norm(c.query_);
  const std::uint32_t n = set.row_count();
  // A query of another length has no distances: the cursor stays empty rather than read
  // past it.
  if (n == 0 || c.query_.size() != set.dim()) return c;
  c.flags_.assign(n, 0);

  std::uint32_t current = graph.entry_point() < n ? graph.entry_point() : 0;
  c.compute(std::span<const std::uint32_t>(&current, 1));
  float best = c.dists_[0];
  for (std::uint32_t level = graph.top_layer(); level >= 1; --level) {
    // Greedy: move to the strictly nearest neighbour seen in a scan until a scan moves nowhere.
    for (;;) {
      if (current >= graph.row_count() || graph.layer_count(current) <= level) break;
      c.batch_.clear();
      for (std::uint32_t nb : graph.neighbours(current, level)) {
        if (nb < n) c.batch_.push_back(nb);
      }
      if (c.batch_.empty()) break;
      c.compute(c.batch_);
      bool moved = false;
      for (std::size_t i = 0; i < c.batch_.size(); ++i) {
        if (total_order_key(c.dists_[i]) < total_order_key(best)) {
          current = c.batch_[i];
          best = c.dists_[i];
          moved = true;
        }
      }
      if (!moved) break;
    }
  }
  c.flags_[current] |= kVisited;
  c.frontier_.push(rank_key(best, current));
  c.results_.push(rank_key(best, current));
  return c;
}

void HnswCursor::compute(std::span<const std::uint32_t> rows) {
  dists_.resize(rows.size());
  distances_to_rows(QueryView{set_->metric(), query_, query_norm_}, set_->rows_view(), rows, dists_);
}

std::optional<NnItem> HnswCursor::next() {
  const std::uint32_t n = static_cast<std::uint32_t>(flags_.size());
  const std::uint64_t lead =
      emitted_ > std::numeric_limits<std::uint64_t>::max() - ef_ ? std::numeric_limits<std::uint64_t>::max()
                                                                 : ef_ + emitted_;
  while (expanded_ < lead && !frontier_.empty()) {
    const std::uint32_t row = rank_key_tie(frontier_.top());
    frontier_.pop();
    if ((flags_[row] & kDone) != 0) continue;
    flags_[row] |= kDone;
    ++expanded_;
    if (row >= graph_->row_count() || graph_->layer_count(row) == 0) continue;
    // Neighbours are discovered in stored order; their distances are computed together, which
    // gives the same values as one at a time.
    batch_.clear();
    for (std::uint32_t nb : graph_->neighbours(row, 0)) {
      if (nb >= n || (flags_[nb] & kVisited) != 0) continue;
      flags_[nb] |= kVisited;
      batch_.push_back(nb);
    }
    compute(batch_);
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      const std::uint64_t key = rank_key(dists_[i], batch_[i]);
      results_.push(key);
      frontier_.push(key);
    }
  }
  if (results_.empty()) return std::nullopt;
  const std::uint64_t key = results_.top();
  results_.pop();
  ++emitted_;
  return NnItem{set_->ids()[rank_key_tie(key)], rank_key_dist(key)};
}

}  // namespace torvel::vector
