/*
 * Keeps a row's bindings in two layers: a slot array that holds ids directly, and an Extra,
 * created on first need, for lists, paths and scalars. A List or Path slot stores only a position
 * in Extra's heavy vector, so the two have to be copied and changed together. Merging and grouping
 * write elements through set() or extend(), which keep those positions valid.
 */
#include "runtime/assignment.h"

#include <algorithm>

#include "util/error.h"

namespace torvel::runtime {

using model::PathValue;
using model::PathValueKind;
using model::Value;

model::PathValue to_path_value(Binding b) {
  switch (b.kind) {
    case BindingKind::Node: return PathValue::node(b.id);
    case BindingKind::DirectedEdge: return PathValue::directed_edge(b.id);
    case BindingKind::UndirectedEdge: return PathValue::undirected_edge(b.id);
    case BindingKind::Null: return PathValue::null();
    default: util::unreachable("an out-of-line or unbound binding has no inline value");
  }
}

// The copied ids index heavy by position, so Extra is cloned in the same order; without the clone
// a List or Path slot would refer to nothing.
Assignment::Assignment(const Assignment& o) : slots_(o.slots_) {
  if (o.extra_) extra_ = std::make_unique<Extra>(*o.extra_);
}

Assignment& Assignment::operator=(const Assignment& o) {
  if (this != &o) {
    slots_ = o.slots_;
    extra_ = o.extra_ ? std::make_unique<Extra>(*o.extra_) : nullptr;
  }
  return *this;
}

Assignment::Extra& Assignment::extra() {
  if (!extra_) extra_ = std::make_unique<Extra>();
  return *extra_;
}

Assignment Assignment::from_optional(std::optional<Slot> slot, PathValue v) {
  Assignment a;
  if (slot) a.extend(*slot, std::move(v));
  return a;
}

std::optional<PathValue> Assignment::get(Slot s) const {
  const Binding b = binding(s);
  switch (b.kind) {
    case BindingKind::Unbound: return std::nullopt;
    case BindingKind::List:
    case BindingKind::Path: return extra_->heavy[b.id];
    default: return to_path_value(b);
  }
}

// Inline kinds go through set(), which first releases a list or path the slot held. The other two
// are stored out of line and leave only their position in the slot.
void Assignment::extend(Slot s, PathValue v) {
  switch (v.kind) {
    case PathValueKind::Node: return set(s, Binding::node(v.id));
    case PathValueKind::DirectedEdge: return set(s, Binding::directed_edge(v.id));
    case PathValueKind::UndirectedEdge: return set(s, Binding::undirected_edge(v.id));
    case PathValueKind::Null: return set(s, Binding::null());
    case PathValueKind::List:
    case PathValueKind::Path: break;
  }
  if (s >= slots_.size()) slots_.resize(s + 1);
  const BindingKind kind = v.kind == PathValueKind::List ? BindingKind::List : BindingKind::Path;
  Binding& b = slots_[s];
  Extra& x = extra();
  if (b.kind == BindingKind::List || b.kind == BindingKind::Path) {
    x.heavy[b.id] = std::move(v);  // reuse the slot's own out-of-line position
    b.kind = kind;
    return;
  }
  // The id is read before the push, so it is the index the value is about to get: with two values
  // in heavy, the slot gets 2.
  b = Binding{static_cast<std::uint32_t>(x.heavy.size()), kind};
  x.heavy.push_back(std::move(v));
}

const Value* Assignment::get_scalar(Slot s) const {
  if (!extra_) return nullptr;
  for (const auto& [slot, v] : extra_->scalars) {
    if (slot == s) return &v;
  }
  return nullptr;
}

void Assignment::set_scalar(Slot s, Value v) {
  Extra& x = extra();
  for (auto& [slot, old] : x.scalars) {
    if (slot == s) {
      old = std::move(v);
      return;
    }
  }
  x.scalars.emplace_back(s, std::move(v));
}

std::span<const std::pair<Slot, Value>> Assignment::scalars() const {
  if (!extra_) return {};
  return extra_->scalars;
}

// Reads slots_[s] unchecked, so s must lie within this array, while o may be shorter. Kinds are
// compared first, since a node 7 and an edge 7 share an id.
bool Assignment::same_element(Slot s, const Assignment& o) const {
  const Binding a = slots_[s];
  const Binding b = o.binding(s);
  if (a.kind != b.kind) return false;
  if (a.kind == BindingKind::List || a.kind == BindingKind::Path) return heavy(s) == o.heavy(s);
  if (a.kind == BindingKind::Null) return true;
  return a.id == b.id;
}

bool Assignment::can_unify(const Assignment& o) const {
  // Slots past the shorter array are unbound on one side and cannot conflict, so the smaller width
  // is enough.
  const std::size_t n = std::min(slots_.size(), o.slots_.size());
  for (Slot s = 0; s < n; ++s) {
    if (slots_[s].kind == BindingKind::Unbound || o.slots_[s].kind == BindingKind::Unbound) continue;
    if (!same_element(s, o)) return false;
  }
  if (extra_ && o.extra_) {
    for (const auto& [slot, v] : extra_->scalars) {
      if (const Value* w = o.get_scalar(slot); w != nullptr && !(v == *w)) return false;
    }
  }
  return true;
}

void Assignment::unify_from(const Assignment& o) {
  for (Slot s = 0; s < o.slots_.size(); ++s) {
    const Binding b = o.slots_[s];
    if (b.kind == BindingKind::Unbound) continue;
    if (b.kind == BindingKind::List || b.kind == BindingKind::Path) {
      // The id in b is a position in o's heavy, so the value itself is copied and gets a position
      // here.
      extend(s, o.heavy(s));
    } else {
      set(s, b);
    }
  }
  for (const auto& [slot, v] : o.scalars()) set_scalar(slot, v);
}

Assignment Assignment::unify(const Assignment& o) const {
  Assignment out = *this;
  out.unify_from(o);
  return out;
}

void Assignment::fill_nones(std::span<const Slot> slots) {
  // has() looks at element bindings alone, so a slot with only a scalar is filled as well.
  for (Slot s : slots) {
    if (!has(s)) set(s, Binding::null());
  }
}

void Assignment::fill_empty_list(std::span<const Slot> slots) {
  for (Slot s : slots) {
    if (!has(s)) extend(s, PathValue::list({}));
  }
}

void Assignment::to_group() {
  for (Slot s = 0; s < slots_.size(); ++s) {
    if (slots_[s].kind == BindingKind::Unbound) continue;
    // The copy comes first because extend() overwrites a List or Path in its own heavy position. A
    // null turns into [null], and [1, 2] into [[1, 2]].
    PathValue inner = *get(s);
    std::vector<PathValue> one;
    one.push_back(std::move(inner));
    extend(s, PathValue::list(std::move(one)));
  }
}

Assignment Assignment::concat_group(const Assignment& a, const Assignment& b) {
  Assignment out;
  for (Slot s = 0; s < a.slots_.size(); ++s) {
    const Binding x = a.slots_[s];
    if (x.kind == BindingKind::Unbound) continue;
    // With [1, 2] in a and [3] in b the result is [1, 2, 3]; where either side is not a list, a's
    // binding is kept as it is.
    if (x.kind == BindingKind::List && b.kind(s) == BindingKind::List) {
      std::vector<PathValue> joined = a.heavy(s).items;
      const auto& tail = b.heavy(s).items;
      joined.insert(joined.end(), tail.begin(), tail.end());
      out.extend(s, PathValue::list(std::move(joined)));
    } else if (x.kind == BindingKind::List || x.kind == BindingKind::Path) {
      out.extend(s, a.heavy(s));
    } else {
      out.set(s, x);
    }
  }
  return out;
}

std::vector<Slot> Assignment::keys() const {
  std::vector<Slot> out;
  for (Slot s = 0; s < slots_.size(); ++s) {
    if (slots_[s].kind != BindingKind::Unbound) out.push_back(s);
  }
  for (const auto& [slot, v] : scalars()) {
    // A slot bound both ways is already listed by the loop above and must appear once.
    if (!has(slot)) out.push_back(slot);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool operator==(const Assignment& a, const Assignment& b) {
  const std::size_t n = std::max(a.slots_.size(), b.slots_.size());
  for (Slot s = 0; s < n; ++s) {
    const BindingKind ka = a.kind(s);
    if (ka != b.kind(s)) return false;
    if (ka != BindingKind::Unbound && !a.same_element(s, b)) return false;
  }
  const auto sa = a.scalars();
  const auto sb = b.scalars();
  // set_scalar keeps slots unique, so with equal counts, finding each of a's scalars in b rules
  // out extras in b, whatever order they were set in.
  if (sa.size() != sb.size()) return false;
  for (const auto& [slot, v] : sa) {
    const Value* w = b.get_scalar(slot);
    if (w == nullptr || !(v == *w)) return false;
  }
  return true;
}

}  // namespace torvel::runtime
