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
#include <queue>
#include <span>
#include <vector>

#include "util/error.h"
#include "util/slab.h"
#include "vector/byte_reader.h"
#include "vector/cursor.h"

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

 private:
  // Reads the header words and the entry row into `g`; returns the row count.
  static std::expected<std::uint32_t, util::IoError> decode_head(ByteReader& reader, Hnsw& g);

  std::array<std::uint32_t, 3> header_words_{};
  std::uint32_t entry_point_ = 0;
  std::uint32_t top_layer_ = 0;
  std::vector<std::uint64_t> row_layers_{0};  // row r's lists are [row_layers_[r], row_layers_[r + 1])
  std::vector<std::uint64_t> list_at_;        // list l: its count at words_[list_at_[l]], then its rows
  util::Slab<std::uint32_t> words_;           // the lists as stored: count, rows, count, rows, ...
};

class HnswCursor final : public NnCursor {
 public:
  // Descends from the entry point at once. `ef` below 1 counts as 1. Borrows `set` and
  // `graph`, which must be validated for the set's row count and outlive the cursor.
  static HnswCursor with_ef(const VectorSet& set, const Hnsw& graph, std::vector<float> query, std::uint64_t ef);

  std::optional<NnItem> next() override;
  std::uint64_t expanded() const override { return expanded_; }

 private:
  HnswCursor(const VectorSet& set, const Hnsw& graph, std::vector<float> query, std::uint64_t ef);
  // Distances from the query to `rows`, into dists_.
  void compute(std::span<const std::uint32_t> rows);

  // Candidates are rank_key(distance, row): comparing keys orders by (distance, row).
  using MinHeap = std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>>;

  std::vector<float> query_;
  float query_norm_ = 0.0f;
  const VectorSet* set_;
  const Hnsw* graph_;
  MinHeap results_;                   // discovered, not yet returned
  MinHeap frontier_;                  // discovered, not yet expanded
  std::vector<std::uint8_t> flags_;   // per row: kVisited, kDone
  std::vector<std::uint32_t> batch_;  // scratch: rows whose distances are wanted
  std::vector<float> dists_;          // scratch: their distances
  std::uint64_t expanded_ = 0;
  std::uint64_t emitted_ = 0;
  std::uint64_t ef_;
};

}  // namespace torvel::vector
