/*
 * Lays inserted and deleted edges over a base iterator's answers: orderings_of sorts the inserted
 * tuples six ways, and DeltaLtjIterator merges both sides on every read.
 */
#include "runtime/ltj/delta.h"

#include <algorithm>

#include "runtime/ltj/iterator.h"

namespace torvel::runtime::ltj {

namespace delta {

bool delta_disabled(const util::Switches& switches) { return switches.on(util::Switch::DisableLtjDelta); }

TupleArrays orderings_of(std::span<const Tuple> tuples) {
  TupleArrays out;
  for (int k = 0; k < 6; ++k) {
    std::vector<Tuple>& v = out[static_cast<std::size_t>(k)];
    v.reserve(tuples.size());
    for (const Tuple& t : tuples) v.push_back(permute(t, k));
    // Sorting has to follow permute, since each ordering compares the columns in its own sequence.
    std::sort(v.begin(), v.end());
  }
  return out;
}

}  // namespace delta

// ---- DeltaLtjIterator ----

template <class Base>
void DeltaLtjIterator<Base>::seek_all_into(SpoPos pos, std::vector<std::uint32_t>& out) const {
  base_.seek_all_into(pos, out);
  inserted_.seek_all_into(pos, scratch_);
  if (scratch_.empty()) return;
  // Both answers are ascending and distinct: merge them, equal keys once.
  const std::size_t mid = out.size();
  // Base keys 3, 7 and inserted keys 7, 12 are joined as 3, 7, 7, 12 and leave as 3, 7, 12.
  out.insert(out.end(), scratch_.begin(), scratch_.end());
  std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(mid), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

template <class Base>
void DeltaLtjIterator<Base>::current_eids_into(std::vector<std::uint32_t>& out) const {
  base_.current_eids_into(out);
  inserted_.current_eids_into(scratch_);
  out.insert(out.end(), scratch_.begin(), scratch_.end());
  if (deleted_->empty()) return;
  // The filter runs over both halves, so an edge that was inserted and then deleted goes too.
  out.erase(std::remove_if(out.begin(), out.end(), [this](std::uint32_t e) { return deleted_->contains(e); }),
            out.end());
}

template class DeltaLtjIterator<ArrayLtjIterator>;
template class DeltaLtjIterator<CompactLtjIterator>;

}  // namespace torvel::runtime::ltj
