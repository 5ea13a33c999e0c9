// ResultRow, IntermediateResult and QueryOutput: the rows every stage of query evaluation
// passes on.
//
// A row holds the paths matched so far and the row's Assignment. Paths are compact: the
// elements of all of a row's paths sit in one flat array of node and edge bindings, with the
// end of each path recorded, so a row of one short path costs no allocation. A join puts the
// two rows' paths one after the other; an extension grows the last path, the row's current
// path. Rows are plain values (deep copies, no references into the store); stages move them
// rather than copy them wherever they can.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "model/value.h"
#include "runtime/assignment.h"
#include "runtime/variables.h"

namespace torvel::runtime {

class ResultRow {
 public:
  ResultRow() = default;

  // A row of the one path `path`.
  static ResultRow make(std::span<const Binding> path, Assignment a);
  // The paths of `l` followed by those of `r`, with the (already unified) assignment.
  static ResultRow join(const ResultRow& l, const ResultRow& r, Assignment a);
  // row's paths with the last one followed by `path` minus its first element (the node where
  // the two meet); a row without paths keeps none.
  static ResultRow extend_path(const ResultRow& row, std::span<const Binding> path, Assignment a);
  // a's paths with a's last path extended by b's last path, and Assignment::concat_group of
  // the two. REQUIRES: b has a path when a has one (FatalError).
  static ResultRow concat_group(const ResultRow& a, const ResultRow& b);
  // row's paths with another assignment.
  static ResultRow with_same_paths(const ResultRow& row, Assignment a);
  // An outer join's row for `row` when nothing matched it: its paths, with every slot of
  // `right_only` bound to null.
  static ResultRow padded(const ResultRow& row, std::span<const Slot> right_only);

  std::size_t path_count() const { return ends_.size(); }
  // The elements of all paths together: what a copy of the row costs, for weighing polls.
  std::size_t element_count() const { return elems_.size(); }
  bool has_path() const { return !ends_.empty(); }
  // REQUIRES: i < path_count().
  std::span<const Binding> path(std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return {elems_.data() + begin, elems_.data() + ends_[i]};
  }
  // The current path. REQUIRES: has_path() (FatalError "a row without paths has no current
  // path").
  std::span<const Binding> last_path() const;
  // The current path's last element; an Unbound binding when there is none.
  Binding last_element() const {
    if (ends_.empty() || ends_.back() == (ends_.size() == 1 ? 0 : ends_[ends_.size() - 2])) return Binding{};
    return elems_[ends_.back() - 1];
  }

  Assignment& assignment() { return assignment_; }
  const Assignment& assignment() const { return assignment_; }

  // ---- In-place growth, for evaluators that build rows step by step ----
  // Drops every path and binding.
  void clear() {
    elems_.clear();
    ends_.clear();
    assignment_ = Assignment();
  }
  // Appends a new path holding `path`.
  void push_path(std::span<const Binding> path) {
    // On a row just made, g++ 12 at -O1 loses track of the vector's "allocated" flag, which
    // its constructor cleared, and warns of reading its heap pointer uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    elems_.insert(elems_.end(), path.begin(), path.end());
#pragma GCC diagnostic pop
    ends_.push_back(static_cast<std::uint32_t>(elems_.size()));
  }
  // Appends elements to the current path. REQUIRES: has_path().
  void append(Binding b) {
    elems_.push_back(b);
    ++ends_.back();
  }
  // Replaces element i of the flat element array (paths in order). REQUIRES: i in range.
  void set_element(std::size_t i, Binding b) { elems_[i] = b; }
  // Removes the current path's last n elements. REQUIRES: it holds at least n.
  void truncate(std::size_t n) {
    // erase, not resize: resize's growth branch, which a shrink never takes, made g++ warn of a
    // loop of 2^61 iterations where it could not prove n <= size().
    elems_.erase(elems_.end() - static_cast<std::ptrdiff_t>(n), elems_.end());
    ends_.back() -= static_cast<std::uint32_t>(n);
  }
  // Removes the last path. REQUIRES: has_path().
  void pop_path() {
    ends_.pop_back();
    elems_.resize(ends_.empty() ? 0 : ends_.back());
  }
  // Appends all of `o`'s paths after this row's.
  void append_paths_of(const ResultRow& o);

  friend bool operator==(const ResultRow& a, const ResultRow& b) {
    return a.elems_ == b.elems_ && a.ends_ == b.ends_ && a.assignment_ == b.assignment_;
  }

 private:
  absl::InlinedVector<Binding, 5> elems_;       // the elements of every path, path after path
  absl::InlinedVector<std::uint32_t, 1> ends_;  // one past each path's last element
  Assignment assignment_;
};

// An ordered bag of rows.
using IntermediateResult = std::vector<ResultRow>;

// left's rows followed by right's; both are consumed.
IntermediateResult union_results(IntermediateResult left, IntermediateResult right);
// One row per input row with the same paths and Assignment::to_group applied.
IntermediateResult to_group(const IntermediateResult& rows);

// One row of a RETURN projection: one value per item, in item order.
using ProjectedRow = std::vector<model::Value>;

// One value of a projected row held flat: a plain value in place, a stored text as a view of
// the store's string table, anything else as the index of a Value kept beside the cells.
struct ProjectedCell {
  enum class Kind : std::uint8_t { Null, Int, Float, Bool, Text, Node, Edge, Other };
  std::uint64_t word = 0;  // Int; Float's bits; Bool; Node and Edge: the id; Text: the address; Other: the index
  std::uint32_t size = 0;  // Text: its length in bytes
  Kind kind = Kind::Null;
};

// The cells of a ProjectedTable's blocks. A block of the usual size goes back to a small
// process-wide pool when its table frees it, and the next table takes it from there: a large
// result's blocks are otherwise new pages each time, and a page fault costs more than the cells
// written into it (on a virtual machine, several microseconds a page, twice the time of the
// projection itself at a million rows).
class CellBlock {
 public:
  static constexpr std::size_t kCells = 16384;  // 256 KiB

  // A block of at least `cells` cells: a pooled one where kCells suffice.
  static CellBlock make(std::size_t cells);
  CellBlock() = default;
  CellBlock(CellBlock&& o) noexcept : cells_(o.cells_), capacity_(o.capacity_) {
    o.cells_ = nullptr;
    o.capacity_ = 0;
  }
  CellBlock& operator=(CellBlock&& o) noexcept {
    if (this != &o) {
      reset();
      cells_ = std::exchange(o.cells_, nullptr);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  CellBlock(const CellBlock&) = delete;
  CellBlock& operator=(const CellBlock&) = delete;
  ~CellBlock() { reset(); }

  ProjectedCell* data() const { return cells_; }
  // Frees the cells (to the pool where they came from it).
  void reset() noexcept;

 private:
  ProjectedCell* cells_ = nullptr;
  std::size_t capacity_ = 0;
};

// Projected rows held flat: `width` cells a row, in blocks of whole rows, so that a projection
// of many rows makes no allocation per row, its rows take a few words each, and no block is
// copied as the rows grow. Text cells are views into the store's string table (valid while the
// store stays open and unchanged) or into the table's own pieces of text, which never move.
class ProjectedTable {
 public:
  // REQUIRES: width > 0.
  explicit ProjectedTable(std::size_t width = 1)
      : width_(std::max<std::size_t>(width, 1)),
        block_rows_(std::max<std::size_t>(1, CellBlock::kCells / width_)),
        fill_(block_rows_ * width_) {}

  std::size_t width() const { return width_; }
  std::size_t size() const { return cells_ / width_; }
  // REQUIRES: i < size(), and i not in a released block.
  std::span<const ProjectedCell> row(std::size_t i) const {
    return {blocks_[i / block_rows_].data() + (i % block_rows_) * width_, width_};
  }
  // The Value an Other cell stands for. REQUIRES: c is an Other cell of this table.
  const model::Value& other(const ProjectedCell& c) const { return others_[c.word]; }
  // Whether some cell is a node or an edge, or a value that may hold one.
  bool has_elements() const { return has_elements_; }

  // A row is pushed as exactly width() cells in order.
  void push_null() { add(ProjectedCell{}); }
  void push_int(std::int64_t v) { add({static_cast<std::uint64_t>(v), 0, ProjectedCell::Kind::Int}); }
  void push_float_bits(std::uint64_t bits) { add({bits, 0, ProjectedCell::Kind::Float}); }
  void push_bool(bool v) { add({v ? 1U : 0U, 0, ProjectedCell::Kind::Bool}); }
  // A text that outlives the table's use (a stored string). Longer than 4 GiB: kept as a Value.
  void push_text(std::string_view s);
  // A text the table keeps a copy of (one computed for the row).
  void push_owned_text(std::string_view s);
  void push_element(bool edge, std::uint32_t id) {
    has_elements_ = true;
    add({id, 0, edge ? ProjectedCell::Kind::Edge : ProjectedCell::Kind::Node});
  }
  // Any value: in place where its kind allows, else kept beside.
  void push_value(model::Value v);
  // Drops the rows from `rows` on.
  void truncate(std::size_t rows);
  // Frees the blocks that hold only rows before row `i`, for a reader done with them.
  void release_before(std::size_t i) {
    for (std::size_t b = released_; b < i / block_rows_ && b < blocks_.size(); ++b) blocks_[b].reset();
    released_ = std::max(released_, i / block_rows_);
  }

  // The value a cell stands for.
  model::Value value(const ProjectedCell& c) const;
  // The rows as ProjectedRows; the table is emptied. REQUIRES: no block released.
  std::vector<ProjectedRow> take_rows();
  // `rows` as a table of `width` cells a row, their values moved in; `rows` is emptied. None,
  // with `rows` as they were, when some row is not `width` values wide or holds an element or a
  // value that may hold one (rows of elements are converted in element order, as rows).
  static std::optional<ProjectedTable> of_rows(std::vector<ProjectedRow>& rows, std::size_t width);

 private:
  static constexpr std::size_t kTextPiece = 64 * 1024;  // bytes of owned text a piece

  void add(ProjectedCell c) {
    if (blocks_.empty() || fill_ == block_rows_ * width_) {
      blocks_.push_back(CellBlock::make(block_rows_ * width_));
      fill_ = 0;
    }
    blocks_.back().data()[fill_++] = c;
    ++cells_;
  }

  std::size_t width_;
  std::size_t block_rows_;  // rows a block holds
  std::vector<CellBlock> blocks_;
  std::size_t fill_;        // cells taken of the last block
  std::size_t cells_ = 0;
  std::size_t released_ = 0;  // blocks freed by release_before
  std::vector<model::Value> others_;
  // Owned texts, packed into pieces that are never grown past their size, so a cell's view
  // stays valid as more texts come and as the table moves.
  std::vector<std::unique_ptr<char[]>> pieces_;
  std::size_t piece_used_ = 0;  // bytes taken of the last piece
  std::size_t piece_size_ = 0;  // bytes the last piece holds
  bool has_elements_ = false;
};

// What a query yields: its MATCH rows when it has no RETURN, else its projected rows.
struct QueryOutput {
  enum class Kind : std::uint8_t { Rows, Projected };
  Kind kind = Kind::Rows;
  IntermediateResult rows;              // Kind::Rows
  std::vector<ProjectedRow> projected;  // Kind::Projected, unless `flat`
  // Kind::Projected where the runtime was asked for flat rows (Runtime::keep_projection_flat)
  // and the projection streamed them: `table` holds the rows and `projected` is empty.
  bool flat = false;
  ProjectedTable table;
  VarTable vars;                        // the names behind the rows' slots
};

}  // namespace torvel::runtime
