#include "vector/hnsw.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "util/error.h"
#include "vector/store.h"

namespace torvel::vector {

using util::IoError;

namespace {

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
      const std::size_t first = words.size();
      if (auto ok = r.append_u32(*n, words); !ok) return std::unexpected(std::move(ok.error()));
      for (std::size_t i = first; i < words.size(); ++i) g.highest_row_ = std::max(g.highest_row_, words[i]);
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
  g.list_at_.reserve(std::min<std::uint64_t>(*rows, r.remaining() / 4));
  // The lists start after the five header words; positions below count u32 words from there.
  // The counts are read straight from the bytes (this walk visits every list of a large graph),
  // and the highest row of each list is taken while its bytes are at hand (a branch-free
  // maximum, which the compiler vectorizes); at a shortfall the reader is brought to the spot
  // and its own read gives the error.
  const std::uint64_t lists_at = r.position();
  const std::uint64_t end = lists_at + r.remaining();
  std::uint64_t pos = lists_at;
  const auto word = [&](std::uint64_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  const auto fail_at = [&](std::uint64_t at, std::uint64_t wanted) -> IoError {
    if (auto skip = r.bytes(at - r.position()); !skip) return std::move(skip.error());
    auto short_read = r.bytes(wanted);
    if (short_read) util::unreachable("an HNSW list ran short of bytes the reader holds");
    return std::move(short_read.error());
  };
  for (std::uint32_t row = 0; row < *rows; ++row) {
    if (end - pos < 4) return std::unexpected(fail_at(pos, 4));
    const std::uint32_t layers = word(pos);
    pos += 4;
    for (std::uint32_t layer = 0; layer < layers; ++layer) {
      if (end - pos < 4) return std::unexpected(fail_at(pos, 4));
      const std::uint64_t at = pos;
      const std::uint64_t n = word(pos);
      pos += 4;
      if (end - pos < n * 4) return std::unexpected(fail_at(pos, n * 4));
      std::uint32_t highest = 0;
      for (std::uint64_t i = 0; i < n; ++i) highest = std::max(highest, word(pos + 4 * i));
      g.highest_row_ = std::max(g.highest_row_, highest);
      pos += n * 4;
      g.list_at_.push_back((at - lists_at) / 4);
    }
    g.row_layers_.push_back(g.row_layers_.back() + layers);
    if (layers > 0) g.top_layer_ = std::max(g.top_layer_, layers - 1);
  }
  if (auto skip = r.bytes(pos - r.position()); !skip) return std::unexpected(std::move(skip.error()));
  // Layer counts lie between the lists and count as words too: the offsets stay exact.
  const std::span<const std::uint8_t> lists = bytes.subspan(lists_at, pos - lists_at);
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
  // Decoding found the highest row named; only a graph with a row out of range is walked in
  // order to name the first one.
  if (highest_row_ < count) return {};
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

void Hnsw::index_layer0() {
  layer0_at_.clear();
  if (words_.size() >= kNoList) return;
  const std::uint32_t rows = row_count();
  std::vector<std::uint32_t> at(rows);
  for (std::uint32_t row = 0; row < rows; ++row) {
    at[row] = layer_count(row) == 0 ? kNoList : static_cast<std::uint32_t>(list_at_[row_layers_[row]]);
  }
  layer0_at_ = std::move(at);
}

void SearchScratch::start(std::uint32_t rows, bool split_queues) {
  if (marks.size() < rows) marks.resize(rows, 0);
  // Marks left by earlier searches hold older stamps; when the stamp wraps they are cleared.
  if (++stamp == 0) {
    std::fill(marks.begin(), marks.end(), std::uint8_t{0});
    stamp = 1;
  }
  results.reset(split_queues);
  frontier.reset(split_queues);
}

namespace {

// The idle scratches of this thread. A few are kept: more than one search is alive at once
// only when NEAREST nests.
constexpr std::size_t kPoolSize = 4;
thread_local std::vector<std::unique_ptr<SearchScratch>> scratch_pool;

ScratchPtr fresh_scratch() { return ScratchPtr(new SearchScratch(), ScratchReturn{false}); }

ScratchPtr pooled_scratch() {
  if (scratch_pool.empty()) return ScratchPtr(new SearchScratch());
  ScratchPtr s(scratch_pool.back().release());
  scratch_pool.pop_back();
  return s;
}

}  // namespace

void ScratchReturn::operator()(SearchScratch* scratch) const {
  std::unique_ptr<SearchScratch> owned(scratch);
  if (pooled && scratch_pool.size() < kPoolSize) scratch_pool.push_back(std::move(owned));
}

HnswCursor::HnswCursor(const VectorSet& set, const Hnsw& graph, std::vector<float> query, std::uint64_t ef,
                       bool fast)
    : query_(std::move(query)), set_(&set), graph_(&graph), fast_(fast), ef_(std::max<std::uint64_t>(ef, 1)) {}

HnswCursor HnswCursor::with_ef(const VectorSet& set, const Hnsw& graph, std::vector<float> query,
                               std::uint64_t ef, HnswSteps steps) {
  HnswCursor c(set, graph, std::move(query), ef, steps.fast);
  c.early_ = c.fast_ && steps.early_fetch;
  c.query_norm_ = set.query_norm(c.query_);
  const std::uint32_t n = set.row_count();
  // A query of another length has no distances: the cursor stays empty rather than read
  // past it.
  if (n == 0 || c.query_.size() != set.dim()) return c;
  c.s_ = c.fast_ ? pooled_scratch() : fresh_scratch();
  c.s_->start(n, steps.split_queue);
  c.rows_ = n;
  SearchScratch& s = *c.s_;

  std::uint32_t current = graph.entry_point() < n ? graph.entry_point() : 0;
  c.compute(std::span<const std::uint32_t>(&current, 1));
  float best = s.dists[0];
  for (std::uint32_t level = graph.top_layer(); level >= 1; --level) {
    // Greedy: move to the strictly nearest neighbour seen in a scan until a scan moves nowhere.
    for (;;) {
      if (current >= graph.row_count() || graph.layer_count(current) <= level) break;
      s.batch.clear();
      for (std::uint32_t nb : graph.neighbours(current, level)) {
        if (nb < n) s.batch.push_back(nb);
      }
      if (s.batch.empty()) break;
      c.compute(s.batch);
      bool moved = false;
      for (std::size_t i = 0; i < s.batch.size(); ++i) {
        if (total_order_key(s.dists[i]) < total_order_key(best)) {
          current = s.batch[i];
          best = s.dists[i];
          moved = true;
        }
      }
      if (!moved) break;
    }
  }
  c.mark(current);
  s.frontier.push(rank_key(best, current));
  s.results.push(rank_key(best, current));
  return c;
}

void HnswCursor::compute(std::span<const std::uint32_t> rows) {
  SearchScratch& s = *s_;
  s.dists.resize(rows.size());
  if (fast_ && set_->dim() != 0) {
    // The rows lie anywhere in a matrix far larger than the caches: asking for all of them
    // before the kernel reads any overlaps their misses instead of paying them in turn.
    const std::size_t bytes = set_->dim() * sizeof(float);
    const char* base = reinterpret_cast<const char*>(set_->vectors().bytes());
    // A row that starts inside a cache line ends in one more line than its length needs.
    const bool straddles = bytes % 64 != 0 || reinterpret_cast<std::uintptr_t>(base) % 64 != 0;
    if (early_) {
      // Line by line across the rows, in the order the kernel reads them (it takes every row's
      // first values first): the lines still in flight when the kernel starts are the ones it
      // needs last, not every line of the last rows.
      for (std::size_t at = 0; at < bytes; at += 64) {
        for (std::uint32_t r : rows) __builtin_prefetch(base + std::size_t{r} * bytes + at);
      }
      if (straddles) {
        for (std::uint32_t r : rows) __builtin_prefetch(base + std::size_t{r} * bytes + bytes - 1);
      }
    } else {
      for (std::uint32_t r : rows) {
        const char* p = base + std::size_t{r} * bytes;
        for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
        if (straddles) __builtin_prefetch(p + bytes - 1);
      }
    }
  }
  distances_to_rows(QueryView{set_->metric(), query_, query_norm_}, set_->rows_view(), rows, s.dists);
}

std::span<const std::uint32_t> HnswCursor::layer0(std::uint32_t row) const {
  if (fast_ && graph_->has_layer0_index()) return graph_->layer0(row);
  if (graph_->layer_count(row) == 0) return {};
  return graph_->neighbours(row, 0);
}

std::optional<NnItem> HnswCursor::next() {
  if (!s_) return std::nullopt;
  SearchScratch& s = *s_;
  const std::uint64_t lead =
      emitted_ > std::numeric_limits<std::uint64_t>::max() - ef_ ? std::numeric_limits<std::uint64_t>::max()
                                                                 : ef_ + emitted_;
  // Each row enters the frontier once, when it is first marked, so each pop expands a new row.
  while (expanded_ < lead && !s.frontier.empty()) {
    const std::uint32_t row = rank_key_tie(s.frontier.pop());
    ++expanded_;
    if (row >= graph_->row_count()) continue;
    if (early_ && graph_->has_layer0_index()) {
      // The row now first in the frontier is the next to expand unless this one finds a nearer
      // row, which is rare once the walk has closed in: its list comes in while this row's
      // distances are computed, instead of after.
      if (const std::optional<std::uint64_t> top = s.frontier.peek_heap(); top && rank_key_tie(*top) < rows_) {
        __builtin_prefetch(graph_->layer0_address(rank_key_tie(*top)));
      }
    }
    // Neighbours are discovered in stored order; their distances are computed together, which
    // gives the same values as one at a time.
    s.batch.clear();
    for (std::uint32_t nb : layer0(row)) {
      if (nb >= rows_ || marked(nb)) continue;
      mark(nb);
      s.batch.push_back(nb);
    }
    compute(s.batch);
    for (std::size_t i = 0; i < s.batch.size(); ++i) {
      const std::uint64_t key = rank_key(s.dists[i], s.batch[i]);
      s.results.push(key);
      s.frontier.push(key);
    }
    // The next row to expand is known now: its list is on its way while the queues settle. The
    // rows just discovered are likely to follow it: their index entries are fetched too.
    if (fast_ && graph_->has_layer0_index() && !s.frontier.empty()) {
      for (std::uint32_t r : s.batch) __builtin_prefetch(graph_->layer0_slot(r));
      const std::optional<std::uint64_t> next = s.frontier.peek_heap();
      const std::uint32_t top = next ? rank_key_tie(*next) : graph_->row_count();
      if (top < graph_->row_count()) __builtin_prefetch(graph_->layer0_address(top));
    }
  }
  if (s.results.empty()) return std::nullopt;
  const std::uint64_t key = s.results.pop();
  ++emitted_;
  return NnItem{set_->ids()[rank_key_tie(key)], rank_key_dist(key)};
}

}  // namespace torvel::vector
