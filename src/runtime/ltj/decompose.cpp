#include "runtime/ltj/decompose.h"

#include <string_view>
#include <utility>

namespace torvel::runtime::ltj {

namespace {

std::uint32_t rarest_label(const std::vector<std::string_view>& required, const TripleIndex& index) {
  // One label has no rival to be weighed against: no count (pinned runs plan once per row).
  if (required.size() == 1) return index.label_id(required.front()).value_or(kNoLabel);
  std::optional<std::pair<std::uint64_t, std::uint32_t>> best;  // (size, label id)
  for (std::string_view name : required) {
    const std::optional<std::uint32_t> id = index.label_id(name);
    if (!id) continue;
    // Two distinct throw-away variables around the label: the count of its tuples.
    LtjIterator it = LtjIterator::make(TriplePattern(Term::var(0), Term::constant(*id), Term::var(1)), index);
    const std::uint64_t size = it.subtree_size(SpoPos::S);
    if (!best || size < best->first || (size == best->first && *id < best->second)) best = {size, *id};
  }
  return best ? best->second : kNoLabel;
}

}  // namespace

std::optional<Decomposition> decompose(const syntax::PathPattern& pattern, const TripleIndex& index) {
  std::optional<planner::JoinShape> shape = planner::join_shape(pattern);
  if (!shape) return std::nullopt;
  Decomposition d;
  static_cast<planner::JoinShape&>(d) = std::move(*shape);
  d.triples.reserve(d.edges.size());
  for (const EdgeRecord& e : d.edges) {
    const Term label = e.req.kind == EdgeLabelReq::Kind::Free ? Term::var(e.req.var)
                                                               : Term::constant(rarest_label(e.required, index));
    d.triples.emplace_back(Term::var(e.src), label, Term::var(e.tgt));
  }
  return d;
}

}  // namespace torvel::runtime::ltj
