// Nearest-neighbour streams: NnCursor and its random-access wrapper NnStream.
//
// A cursor yields (node id, distance) pairs, nearest first: exactly ascending by (distance in
// the IEEE total order, node id) for the brute-force cursor, approximately for the HNSW one
// (vector/hnsw.h). Cursors are made by a VectorSet (vector/store.h) and borrow it for their
// whole life.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace torvel::vector {

struct NnItem {
  std::uint32_t node = 0;
  float dist = 0.0f;
  bool operator==(const NnItem&) const = default;
};

class NnCursor {
 public:
  virtual ~NnCursor() = default;
  // The next nearest node, or none when the stream is over (and from then on).
  virtual std::optional<NnItem> next() = 0;
  // The work done so far: distances computed (brute force, ranking) or rows expanded (HNSW).
  virtual std::uint64_t expanded() const = 0;
};

// Yields nothing.
class EmptyCursor final : public NnCursor {
 public:
  std::optional<NnItem> next() override { return std::nullopt; }
  std::uint64_t expanded() const override { return 0; }
};

// Items fixed at creation, handed out in ascending (distance, node id) order.
//
// The order is produced on demand: each refill selects the next batch of smallest items and
// sorts only that batch, so a caller that stops after k items pays for a selection over the
// whole set and a sort of a few dozen, never for sorting all of it; a caller that drains the
// cursor pays about twice a full sort. Either way the items come out in the one total order.
class BruteForceCursor final : public NnCursor {
 public:
  // `keys` are rank_key(distance, node id) values (vector/metric.h), in any order. `expanded`
  // is the number of distances computed to make them.
  BruteForceCursor(std::vector<std::uint64_t> keys, std::uint64_t expanded);
  std::optional<NnItem> next() override;
  std::uint64_t expanded() const override { return expanded_; }

 private:
  std::vector<std::uint64_t> items_;  // [0, sorted_) in final order; the rest unordered, all larger
  std::size_t pos_ = 0;               // index of the next item
  std::size_t sorted_ = 0;
  std::size_t batch_ = 32;            // size of the next refill; doubles each time
  std::uint64_t expanded_;
};

// Random access over a cursor: items pulled so far are kept and can be read again.
class NnStream {
 public:
  explicit NnStream(std::unique_ptr<NnCursor> cursor) : cursor_(std::move(cursor)) {}

  // Item i, pulling from the cursor as far as needed; none when the cursor ends before it.
  std::optional<NnItem> at(std::uint64_t i);

  const NnCursor& cursor() const { return *cursor_; }
  const std::vector<NnItem>& buffer() const { return buffer_; }
  // Pulled items strictly nearer than the item pulled just before them.
  std::uint64_t inversions() const { return inversions_; }
  std::uint64_t reads() const { return reads_; }  // successful calls of at
  std::uint64_t pulls() const { return pulls_; }  // items pulled from the cursor
  bool exhausted() const { return exhausted_; }

 private:
  std::vector<NnItem> buffer_;
  std::unique_ptr<NnCursor> cursor_;
  std::uint64_t inversions_ = 0;
  std::uint64_t reads_ = 0;
  std::uint64_t pulls_ = 0;
  bool exhausted_ = false;
};

}  // namespace torvel::vector
