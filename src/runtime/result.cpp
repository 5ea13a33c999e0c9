#include "runtime/result.h"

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

}  // namespace torvel::runtime
