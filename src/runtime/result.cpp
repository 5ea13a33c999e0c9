/*
 * Builds the rows that query stages pass on and the flat table that holds projected values. Row
 * builders work on a flat element array plus end offsets: each copies one row's paths, then
 * appends to that array, so the offsets must move in step with the elements. The table writes
 * fixed-size cells into blocks, with values that fit no cell kept in a side vector and computed
 * texts packed into pieces. Blocks of the usual size circulate through one mutex-guarded pool
 * shared by all tables. Reading a cell back as a value reverses the encoding chosen when it was
 * pushed.
 */
#include "runtime/result.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/budget.h"
#include "util/error.h"
#include "util/interrupt.h"

namespace torvel::runtime {

ResultRow ResultRow::make(std::span<const Binding> path, Assignment a) {
  ResultRow r;
  r.push_path(path);
  r.assignment_ = std::move(a);
  return r;
}

// Ends are offsets into the row's own array, so they are shifted by the elements already present:
// with 3 elements here, incoming ends 1 and 4 become 4 and 7. The base must be read before the
// insert changes the size.
void ResultRow::append_paths_of(const ResultRow& o) {
  const auto base = static_cast<std::uint32_t>(elems_.size());
  elems_.insert(elems_.end(), o.elems_.begin(), o.elems_.end());
  for (std::uint32_t e : o.ends_) ends_.push_back(base + e);
}

ResultRow ResultRow::join(const ResultRow& l, const ResultRow& r, Assignment a) {
  ResultRow out;
  out.elems_ = l.elems_;
  out.ends_ = l.ends_;
  out.append_paths_of(r);
  out.assignment_ = std::move(a);
  return out;
}

std::span<const Binding> ResultRow::last_path() const {
  if (ends_.empty()) throw util::FatalError("a row without paths has no current path");
  return path(ends_.size() - 1);
}

ResultRow ResultRow::extend_path(const ResultRow& row, std::span<const Binding> path, Assignment a) {
  ResultRow out;
  out.elems_ = row.elems_;
  out.ends_ = row.ends_;
  // Joining a-e-b with b-f-c gives a-e-b-f-c: index 0 is skipped because the shared node is
  // already the current path's end. A path of one node adds nothing.
  if (!out.ends_.empty() && path.size() > 1) {
    for (std::size_t i = 1; i < path.size(); ++i) out.append(path[i]);
  }
  out.assignment_ = std::move(a);
  return out;
}

ResultRow ResultRow::concat_group(const ResultRow& a, const ResultRow& b) {
  ResultRow out;
  out.elems_ = a.elems_;
  out.ends_ = a.ends_;
  // When a has no path, b's paths are not looked at, so the FatalError from last_path() can only
  // arise when a has one.
  if (a.has_path()) {
    const auto tail = b.last_path();
    for (std::size_t i = 1; i < tail.size(); ++i) out.append(tail[i]);
  }
  out.assignment_ = Assignment::concat_group(a.assignment_, b.assignment_);
  return out;
}

ResultRow ResultRow::with_same_paths(const ResultRow& row, Assignment a) {
  ResultRow out;
  out.elems_ = row.elems_;
  out.ends_ = row.ends_;
  out.assignment_ = std::move(a);
  return out;
}

ResultRow ResultRow::padded(const ResultRow& row, std::span<const Slot> right_only) {
  Assignment a = row.assignment();
  // A null binding is set explicitly, on a copy of the assignment, so the input row stays as it
  // was.
  for (Slot s : right_only) a.set(s, Binding::null());
  return with_same_paths(row, std::move(a));
}

IntermediateResult union_results(IntermediateResult left, IntermediateResult right) {
  left.reserve(left.size() + right.size());
  for (ResultRow& r : right) left.push_back(std::move(r));
  return left;
}

IntermediateResult to_group(const IntermediateResult& rows) {
  IntermediateResult out;
  out.reserve(rows.size());
  util::InterruptPoll poll(Budget::kPollsBetweenChecks);
  for (const ResultRow& r : rows) {
    poll();
    Assignment a = r.assignment();
    a.to_group();
    out.push_back(ResultRow::with_same_paths(r, std::move(a)));
  }
  return out;
}

namespace {

// Freed blocks of CellBlock::kCells cells, kept for the next table. Bounded: a result of a few
// million cells keeps its blocks warm, a larger one leaves the rest to the allocator.
constexpr std::size_t kPooledBlocks = 256;  // 64 MiB

struct BlockPool {
  BlockPool() { free.reserve(kPooledBlocks); }  // so that a return never allocates
  std::mutex mutex;  // tables may live on several threads
  std::vector<ProjectedCell*> free;
};

BlockPool& block_pool() {
  // Never destroyed: a table freed while the process exits may still return its blocks. A
  // pooled block comes from make(), which made the pool first.
  static BlockPool* pool = new BlockPool();
  return *pool;
}

// Uninitialized: a cell is written before it is read, and a block's pages are touched only as
// far as its table fills it.
ProjectedCell* allocate_cells(std::size_t n) {
  static_assert(std::is_trivially_copyable_v<ProjectedCell> && std::is_trivially_destructible_v<ProjectedCell>);
  return static_cast<ProjectedCell*>(::operator new(n * sizeof(ProjectedCell)));
}

}  // namespace

CellBlock CellBlock::make(std::size_t cells) {
  CellBlock b;
  // With width 3 a table asks for 5461 * 3 = 16383 cells and gets a 16384-cell block. The capacity
  // recorded is the full kCells, not the request, because reset() recognises a poolable block by
  // that exact number; larger blocks always record more.
  if (cells <= kCells) {
    BlockPool& pool = block_pool();
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      if (!pool.free.empty()) {
        b.cells_ = pool.free.back();
        pool.free.pop_back();
      }
    }
    // Allocation happens after the lock is released, so other threads do not wait on the
    // allocator.
    if (b.cells_ == nullptr) b.cells_ = allocate_cells(kCells);
    b.capacity_ = kCells;
    return b;
  }
  b.cells_ = allocate_cells(cells);
  b.capacity_ = cells;
  return b;
}

void CellBlock::reset() noexcept {
  if (cells_ == nullptr) return;
  // Both members are cleared before the block is handed on, so a second reset() finds null and
  // does nothing.
  ProjectedCell* cells = std::exchange(cells_, nullptr);
  if (std::exchange(capacity_, 0) == kCells) {
    BlockPool& pool = block_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // The cap equals the capacity reserved by BlockPool, which keeps push_back from reallocating,
    // and so from throwing, inside this noexcept function. At the cap, the block falls through to
    // operator delete, outside the lock.
    if (pool.free.size() < kPooledBlocks) {
      pool.free.push_back(cells);
      return;
    }
  }
  ::operator delete(cells);
}

void ProjectedTable::push_text(std::string_view s) {
  if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
    push_value(model::Value(std::string(s)));
    return;
  }
  add({reinterpret_cast<std::uintptr_t>(s.data()), static_cast<std::uint32_t>(s.size()), ProjectedCell::Kind::Text});
}

void ProjectedTable::push_owned_text(std::string_view s) {
  if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
    push_value(model::Value(std::string(s)));
    return;
  }
  // An empty view may carry a null pointer, so the cell points at a static byte instead, and no
  // piece is opened for it.
  if (s.empty()) {
    static constexpr char kEmpty = 0;
    add({reinterpret_cast<std::uintptr_t>(&kEmpty), 0, ProjectedCell::Kind::Text});
    return;
  }
  // A text is never split. With 65530 of 65536 bytes used, a 10-byte text opens a new piece and
  // the last 6 bytes stay unused; a 100000-byte text gets a piece of exactly its size.
  if (pieces_.empty() || piece_size_ - piece_used_ < s.size()) {
    piece_size_ = std::max(kTextPiece, s.size());
    pieces_.push_back(std::make_unique_for_overwrite<char[]>(piece_size_));
    piece_used_ = 0;
  }
  char* at = pieces_.back().get() + piece_used_;
  std::memcpy(at, s.data(), s.size());
  piece_used_ += s.size();
  add({reinterpret_cast<std::uintptr_t>(at), static_cast<std::uint32_t>(s.size()), ProjectedCell::Kind::Text});
}

std::optional<ProjectedTable> ProjectedTable::of_rows(std::vector<ProjectedRow>& rows, std::size_t width) {
  using model::ValueKind;
  if (width == 0) return std::nullopt;
  // All rows are checked before any value is moved, which is what lets a refusal leave the input
  // intact.
  for (const ProjectedRow& r : rows) {
    if (r.size() != width) return std::nullopt;
    for (const model::Value& v : r) {
      const ValueKind k = v.kind();
      if (k == ValueKind::Node || k == ValueKind::Edge || k == ValueKind::List || k == ValueKind::Record ||
          k == ValueKind::Path) {
        return std::nullopt;
      }
    }
  }
  ProjectedTable t(width);
  util::InterruptPoll poll(Budget::kPollsBetweenChecks);
  for (ProjectedRow& r : rows) {
    poll();
    for (model::Value& v : r) t.push_value(std::move(v));
  }
  rows = {};
  return t;
}

void ProjectedTable::push_value(model::Value v) {
  using model::ValueKind;
  switch (v.kind()) {
    case ValueKind::Null: push_null(); return;
    // The text must be copied into the table, since v and its string die when this call returns.
    case ValueKind::Str: push_owned_text(v.as_str()); return;
    case ValueKind::Int: push_int(v.as_int()); return;
    case ValueKind::Float: push_float_bits(std::bit_cast<std::uint64_t>(v.as_float())); return;
    case ValueKind::Bool: push_bool(v.as_bool()); return;
    case ValueKind::Node: push_element(false, v.get_if<model::NodeRef>()->id); return;
    case ValueKind::Edge: push_element(true, v.get_if<model::EdgeRef>()->id); return;
    case ValueKind::List:
    case ValueKind::Record:
    // The contents are not searched: the flag is set even if the value holds no element.
    case ValueKind::Path: has_elements_ = true; break;
    default: break;
  }
  // The index is taken before the push, so it names the slot the value is about to fill.
  add({others_.size(), 0, ProjectedCell::Kind::Other});
  others_.push_back(std::move(v));
}

model::Value ProjectedTable::value(const ProjectedCell& c) const {
  using Kind = ProjectedCell::Kind;
  switch (c.kind) {
    case Kind::Null: return model::Value();
    case Kind::Int: return model::Value(static_cast<std::int64_t>(c.word));
    case Kind::Float: return model::Value(std::bit_cast<double>(c.word));
    case Kind::Bool: return model::Value(c.word != 0);
    case Kind::Text: return model::Value(std::string(reinterpret_cast<const char*>(c.word), c.size));
    case Kind::Node: return model::Value::node(static_cast<model::NodeId>(c.word));
    case Kind::Edge: return model::Value::edge(static_cast<model::EdgeId>(c.word));
    case Kind::Other: return others_[c.word];
  }
  return model::Value();
}

void ProjectedTable::truncate(std::size_t rows) {
  if (rows >= size()) return;
  // Rounds up to whole blocks. With width 3 (5461 rows a block), keeping 6000 rows leaves 2
  // blocks, the last holding 18000 - 16383 = 1617 cells. Keeping 0 rows marks the fill as full, so
  // the next add() starts a block.
  const std::size_t keep = (rows + block_rows_ - 1) / block_rows_;
  blocks_.resize(keep);
  fill_ = keep > 0 ? rows * width_ - (keep - 1) * block_rows_ * width_ : block_rows_ * width_;
  cells_ = rows * width_;
}

std::vector<ProjectedRow> ProjectedTable::take_rows() {
  std::vector<ProjectedRow> out(size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].reserve(width_);
    for (const ProjectedCell& c : row(i)) {
      // Each Other cell has its own index, so its value can be moved out once; the remaining kinds
      // are rebuilt by value(), with texts copied into new strings.
      out[i].push_back(c.kind == ProjectedCell::Kind::Other ? std::move(others_[c.word]) : value(c));
    }
  }
  std::vector<CellBlock>().swap(blocks_);
  fill_ = block_rows_ * width_;
  cells_ = 0;
  others_ = {};
  has_elements_ = false;
  return out;
}

}  // namespace torvel::runtime
