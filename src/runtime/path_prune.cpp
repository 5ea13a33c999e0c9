// Pruning under a path prefix: the names a prefixed pattern tests, and the test of each row.
#include "runtime/path_prune.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "runtime/path_select.h"
#include "runtime/variables.h"
#include "syntax/walk.h"

namespace torvel::runtime {

using syntax::PathPattern;
using syntax::PathSearchKind;

namespace {

// What a pattern's evaluation can tell apart in two rows that end at one node: the names its
// conditions read and the names bound at two elements of one alternative (the second compares).
// A condition holding a subquery or an aggregate may read any name the pattern binds.
struct PruneScan {
  syntax::VarSet read;
  bool reads_all = false;
  bool orderly = true;  // no named path (it reads the whole path) and no comma join

  void expr(const syntax::Expr& e) {
    if (e.contains_subquery() || e.contains_agg()) reads_all = true;
    e.referenced_vars(read);
  }

  // The names `p` binds, each with the most elements binding it on one way through `p`.
  util::FlatHashMap<std::string, int> bound(const PathPattern& p) {
    util::FlatHashMap<std::string, int> out;
    if (p.kind() == syntax::PatternKind::Named || p.kind() == syntax::PatternKind::Join) orderly = false;
    if (const syntax::Descriptor* d = p.element_descriptor()) {
      if (d->var) out[*d->var] = 1;
      for (const syntax::ValueFilter& f : d->value_filters) expr(f.expr);
    }
    if (const auto* f = p.get_if<PathPattern::Filter>()) expr(f->cond);
    const bool alternatives = p.kind() == syntax::PatternKind::Union;
    syntax::for_each_subpattern(p, [&](const PathPattern& sub) {
      for (const auto& [name, n] : bound(sub)) {
        int& m = out[name];
        m = alternatives ? std::max(m, n) : m + n;
      }
    });
    return out;
  }
};

// The fewest edges a row of `p` holds in its current path.
std::uint64_t fewest_edges(const PathPattern& p) {
  switch (p.kind()) {
    case syntax::PatternKind::EdgeRight:
    case syntax::PatternKind::EdgeLeft:
    case syntax::PatternKind::EdgeUndirected:
    case syntax::PatternKind::EdgeAnyDirection: return 1;
    case syntax::PatternKind::Concat: {
      const auto& c = *p.get_if<PathPattern::Concat>();
      return std::min(fewest_edges(*c.left) + fewest_edges(*c.right), std::uint64_t{UINT32_MAX});
    }
    case syntax::PatternKind::Union: {
      const auto& u = *p.get_if<PathPattern::Union>();
      return std::min(fewest_edges(*u.left), fewest_edges(*u.right));
    }
    case syntax::PatternKind::Repeat: {
      const auto& r = *p.get_if<PathPattern::Repeat>();
      return std::min(r.lb, std::uint64_t{UINT32_MAX}) * fewest_edges(*r.pattern);
    }
    case syntax::PatternKind::Filter: return fewest_edges(*p.get_if<PathPattern::Filter>()->pattern);
    case syntax::PatternKind::Selected: return fewest_edges(*p.get_if<PathPattern::Selected>()->pattern);
    case syntax::PatternKind::Named: return fewest_edges(*p.get_if<PathPattern::Named>()->pattern);
    default: return 0;  // a node; `?`; a comma join, whose paths are apart
  }
}

}  // namespace

bool PathPruning::too_long(const PathPattern& p) const {
  return longest != UINT64_MAX && fewest_edges(p) > longest;
}

PathPruning PathPruning::of(const syntax::PathPrefix& prefix, const PathPattern& pattern, VarTable& vars,
                            std::uint64_t nodes, std::uint64_t edges, bool disabled) {
  PathPruning p;
  if (disabled) return p;
  p.mode = prefix.mode;
  // A trail holds each edge once; an acyclic path each node once; a simple one may close on its
  // first node.
  switch (prefix.mode) {
    case syntax::PathMode::Walk: break;
    case syntax::PathMode::Trail: p.longest = edges; break;
    case syntax::PathMode::Simple: p.longest = nodes; break;
    case syntax::PathMode::Acyclic: p.longest = nodes == 0 ? 0 : nodes - 1; break;
  }
  // Under a restrictive mode a row's continuations depend on all it has visited: only the mode
  // prunes there.
  const std::optional<std::uint64_t> k = prefix.search.count();
  if (prefix.mode != syntax::PathMode::Walk || !k || *k == 0) return p;
  PruneScan scan;
  const util::FlatHashMap<std::string, int> bound = scan.bound(pattern);
  if (!scan.orderly) return p;
  p.search = prefix.search.kind();
  p.count = *k;
  for (const auto& [name, n] : bound) {
    if (scan.reads_all || n > 1 || scan.read.contains(name)) p.observed.push_back(vars.intern(name));
  }
  std::sort(p.observed.begin(), p.observed.end());
  return p;
}

bool RowPruner::keep(const ResultRow& row, std::uint64_t tag) {
  if (!row.has_path()) return true;
  if (p_.mode != syntax::PathMode::Walk && !path_satisfies_mode(row.last_path(), p_.mode)) return false;
  if (p_.search == PathSearchKind::All) return true;
  const auto first = row.path(0);
  const Binding end = row.last_element();
  if (first.empty() || !first.front().is_node() || !end.is_node()) return true;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < row.path_count(); ++i) length += path_edge_len(row.path(i));
  Key key{first.front().id, end.id, tag, {}};
  key.observed.reserve(p_.observed.size());
  for (Slot s : p_.observed) {
    std::optional<model::PathValue> v = row.assignment().get(s);
    key.observed.emplace_back(v.has_value(), v ? std::move(*v) : model::PathValue());
  }
  return !dominated(seen_[std::move(key)], length);
}

bool RowPruner::dominated(std::vector<std::uint64_t>& lengths, std::uint64_t length) const {
  switch (p_.search) {
    case PathSearchKind::All: return false;
    case PathSearchKind::Any:
      if (lengths.size() >= p_.count) return true;
      lengths.push_back(length);
      return false;
    case PathSearchKind::ShortestPaths:
      if (lengths.size() >= p_.count && lengths.back() <= length) return true;
      lengths.insert(std::upper_bound(lengths.begin(), lengths.end(), length), length);
      break;
    case PathSearchKind::ShortestGroups: {
      if (lengths.size() >= p_.count && lengths.back() < length) return true;
      const auto at = std::lower_bound(lengths.begin(), lengths.end(), length);
      if (at == lengths.end() || *at != length) lengths.insert(at, length);
      break;
    }
  }
  if (lengths.size() > p_.count) lengths.pop_back();
  return false;
}

}  // namespace torvel::runtime
