// The HNSW graph a sidecar may carry over its rows, and the cursor that searches it.
//
// Block layout (after the vectors, all u32 little-endian): three header words, the entry
// point row, the row count R, then for each row its layer count L and, per layer, a neighbour
// count n followed by n neighbour rows. Rows are positions in the set's ids and vectors, not
// node ids. The header words are kept and read by nothing.
//
// The search is a greedy descent through the upper layers followed by a best-first walk over
// layer 0 that streams the rows it discovers in approximately ascending distance: before it
// returns its i-th result the cursor has expanded ef + i rows (or every row it can reach).
// Rows that no layer-0 link reaches from where the descent ends are never returned.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/error.h"
#include "util/slab.h"
#include "vector/byte_reader.h"
#include "vector/cursor.h"
#include "vector/key_queue.h"

namespace torvel::vector {

class VectorSet;

class Hnsw {
 public:
  // Reads a block at the reader's position. A shortfall anywhere is the reader's truncation
  // error; a neighbour list of n entries needs its 4n bytes at once.
  static std::expected<Hnsw, util::IoError> decode(ByteReader& reader);
  // decode, with the same verdicts, for a reader over `bytes` (kept alive by `keeper`): the
  // lists are read where they lie when they are aligned for u32, else copied out at once.
  static std::expected<Hnsw, util::IoError> decode_in_place(ByteReader& reader, std::span<const std::uint8_t> bytes,
                                                            const std::shared_ptr<const void>& keeper);
  // Checks the graph against the sidecar's row count (InvalidData): "hnsw adjacency covers {}
  // rows but the sidecar holds {}", "hnsw entry point {} out of range (count {})", "hnsw
  // neighbour {} of row {} at layer {} is out of range (count {})" (the first in row, layer,
  // list order). Once validated, every row the graph names is below `count`.
  std::expected<void, util::IoError> validate(std::uint32_t count) const;

  const std::array<std::uint32_t, 3>& header_words() const { return header_words_; }
  std::uint32_t entry_point() const { return entry_point_; }
  std::uint32_t row_count() const { return static_cast<std::uint32_t>(row_layers_.size() - 1); }
  // Layers of `row`. REQUIRES: row < row_count().
  std::uint32_t layer_count(std::uint32_t row) const {
    return static_cast<std::uint32_t>(row_layers_[row + 1] - row_layers_[row]);
  }
  // The neighbour rows of `row` at `layer`, in stored order. REQUIRES: layer < layer_count(row).
  std::span<const std::uint32_t> neighbours(std::uint32_t row, std::uint32_t layer) const {
    const std::uint64_t at = list_at_[row_layers_[row] + layer];
    return {words_.data() + at + 1, words_[at]};
  }
  // The highest layer any row has (a row without layers counts as having layer 0).
  std::uint32_t top_layer() const { return top_layer_; }

  // Records where each row's layer-0 list starts, so that a search reaches a list in one read
  // instead of two dependent ones (each a likely cache miss on a large graph). Leaves no index
  // when the lists lie beyond 32-bit word positions.
  void index_layer0();
  bool has_layer0_index() const { return !layer0_at_.empty(); }
  // The neighbour rows of `row` at layer 0, empty for a row without layers: neighbours(row, 0)
  // through the index. REQUIRES: has_layer0_index(), row < row_count().
  std::span<const std::uint32_t> layer0(std::uint32_t row) const {
    const std::uint32_t at = layer0_at_[row];
    if (at == kNoList) return {};
    return {words_.data() + at + 1, words_[at]};
  }
  // The addresses of `row`'s index entry and of its layer-0 list, for prefetches. REQUIRES: as
  // layer0.
  const void* layer0_slot(std::uint32_t row) const { return layer0_at_.data() + row; }
  const void* layer0_address(std::uint32_t row) const {
    const std::uint32_t at = layer0_at_[row];
    return words_.data() + (at == kNoList ? 0 : at);
  }

 private:
  // Reads the header words and the entry row into `g`; returns the row count.
  static std::expected<std::uint32_t, util::IoError> decode_head(ByteReader& reader, Hnsw& g);

  std::array<std::uint32_t, 3> header_words_{};
  std::uint32_t entry_point_ = 0;
  std::uint32_t top_layer_ = 0;
  std::uint32_t highest_row_ = 0;             // the largest row any list names, 0 without lists
  std::vector<std::uint64_t> row_layers_{0};  // row r's lists are [row_layers_[r], row_layers_[r + 1])
  std::vector<std::uint64_t> list_at_;        // list l: its count at words_[list_at_[l]], then its rows
  util::Slab<std::uint32_t> words_;           // the lists as stored: count, rows, count, rows, ...
  static constexpr std::uint32_t kNoList = 0xFFFFFFFFu;
  std::vector<std::uint32_t> layer0_at_;      // per row: its layer-0 list in words_, or kNoList
};

// The buffers of one search: the marks of the rows it discovered, its two heaps and its
// scratch. They are kept per thread between searches, so that a query neither allocates them
// nor clears a mark per row: a mark counts when it equals the search's stamp.
struct SearchScratch {
  std::vector<std::uint8_t> marks;    // per row: == stamp once discovered
  std::uint8_t stamp = 0;
  KeyQueue results;                     // discovered, not yet returned
  KeyQueue frontier;                    // discovered, not yet expanded
  std::vector<std::uint32_t> batch;     // rows whose distances are wanted
  std::vector<float> dists;             // their distances

  // Ready for a search over `rows` rows: queues empty (split or plain heaps), no row marked.
  void start(std::uint32_t rows, bool split_queues);
};

// Returns a scratch to its thread's pool, or frees one that was made for one search only.
struct ScratchReturn {
  bool pooled = true;
  void operator()(SearchScratch* scratch) const;
};
using ScratchPtr = std::unique_ptr<SearchScratch, ScratchReturn>;

// Which of the HNSW step's faster forms a cursor takes (each TORVEL_DISABLE_HNSW_* switch turns
// one off); every form computes the same distances in the same order.
struct HnswSteps {
  bool fast = true;         // pooled buffers and prefetch of the rows about to be measured
  bool early_fetch = true;  // a row's list fetched once the row is first in the frontier
  bool split_queue = true;  // discovered rows in split queues rather than plain heaps
};

class HnswCursor final : public NnCursor {
 public:
  // Descends from the entry point at once. `ef` below 1 counts as 1. Borrows `set` and
  // `graph`, which must be validated for the set's row count and outlive the cursor.
  //
  // The search takes its buffers from a per-thread pool, reads layer-0 lists through the
  // graph's index when it has one, and prefetches the rows whose distances it is about to
  // compute; without steps.fast the step goes without these, with fresh buffers. Within the
  // fast step, a row's list is fetched as soon as the row is first in the frontier, and rows
  // are fetched line by line across them in the order the kernel reads them; without
  // steps.early_fetch each list is fetched once the row before it is done, and each row whole
  // in turn. The rows discovered wait in split queues (vector/key_queue.h), or, without
  // steps.split_queue, in plain heaps. Every step computes the same distances in the same
  // order and returns the same items.
  static HnswCursor with_ef(const VectorSet& set, const Hnsw& graph, std::vector<float> query, std::uint64_t ef,
                            HnswSteps steps = {});

  std::optional<NnItem> next() override;
  std::uint64_t expanded() const override { return expanded_; }

 private:
  HnswCursor(const VectorSet& set, const Hnsw& graph, std::vector<float> query, std::uint64_t ef, bool fast);
  // Distances from the query to `rows`, into the scratch's dists.
  void compute(std::span<const std::uint32_t> rows);
  // The layer-0 neighbours of `row`, empty for a row without layers.
  std::span<const std::uint32_t> layer0(std::uint32_t row) const;
  bool marked(std::uint32_t row) const { return s_->marks[row] == s_->stamp; }
  void mark(std::uint32_t row) { s_->marks[row] = s_->stamp; }

  std::vector<float> query_;
  float query_norm_ = 0.0f;
  const VectorSet* set_;
  const Hnsw* graph_;
  ScratchPtr s_;
  std::uint32_t rows_ = 0;            // rows the marks cover; 0 when the cursor yields nothing
  bool fast_;                         // the fast step (see with_ef)
  bool early_ = false;                // the fast step's early fetches (see with_ef)
  std::uint64_t expanded_ = 0;
  std::uint64_t emitted_ = 0;
  std::uint64_t ef_;
};

}  // namespace torvel::vector
