/*
 * Finds which end of an edge the join would bind first, folds each group's values into its
 * aggregates, and sorts and cuts the finished groups. There are two folds. take and finish handle
 * integers, whose order cannot show, and take returns false at a value it cannot fold.
 * take_ordered and finish_ordered also handle floats, texts and other values, but must be fed in
 * the order of the stream's rows, which the end given by join_major lets a caller reproduce. In
 * both, n is the number of rows that share the value.
 */
#include "runtime/edge_fold.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/aggregate.h"
#include "runtime/checked_int.h"
#include "runtime/ltj/entry.h"
#include "runtime/sort.h"

namespace torvel::runtime::edge_fold {

namespace {

// The variable the old road's join binds first: its rows come ordered by that variable's node,
// then the other's. None when the join would not answer the pattern: the rows would then come
// from elsewhere, in an order not reproduced here.
class JoinOrderTests final : public ltj::ElementTests {
 public:
  explicit JoinOrderTests(Runtime& rt) : rt_(rt) {}
  // The join is planned under the runtime's own element filters, so that its variable order is
  // chosen with the same tests.
  bool node(NodeId n, const syntax::Descriptor& d) override { return rt_.filter_node(n, &d); }
  bool edge(EdgeId e, const syntax::Descriptor& d) override { return rt_.filter_edge(e, &d); }

 private:
  Runtime& rt_;
};

}  // namespace

// Plans the join without running it and reads the first variable of its order. nodes_only means
// something only when an end is returned: it is true where the two nodes are the join's only
// variables, so that node order alone settles the order of the rows.
std::optional<End> join_major(Runtime& rt, const PathPattern& p, std::string_view a,
                              const std::optional<std::string>& b, bool& nodes_only) {
  nodes_only = false;
  if (ltj::ltj_disabled(rt.switches())) return std::nullopt;
  const TripleIndexPtr index = rt.triple_index();
  if (!index) return std::nullopt;
  JoinOrderTests tests(rt);
  std::optional<ltj::PlannedJoin> join = ltj::plan_join(rt.graph(), p, {index.get(), nullptr, {}}, tests);
  // Conditions left beside the join decline the walk.
  if (!join || !join->decomposition.conditions.empty()) return std::nullopt;
  // No search: no rows, and no order to follow.
  if (!join->algorithm) {
    nodes_only = true;
    return End::A;
  }
  // The order's first choice, made on a copy exactly as the search makes it on starting.
  ltj::Veo order = join->algorithm->order();
  if (order.size() == 0) return std::nullopt;
  const ltj::VarId first = order.next(0);
  const ltj::Decomposition& d = join->decomposition;
  if (first >= d.var_names.size()) return std::nullopt;
  nodes_only = d.var_names.size() == 2;
  if (d.var_names[first] == a) return End::A;
  if (b) return d.var_names[first] == *b ? std::optional<End>(End::B) : std::nullopt;
  // An unnamed far node can only be recognised as the single anonymous variable. With a second
  // one, as an unlabelled edge may add, the first choice could be either, so no end is given.
  const bool anonymous = std::find(d.anon_vars.begin(), d.anon_vars.end(), first) != d.anon_vars.end();
  return anonymous && d.anon_vars.size() == 1 ? std::optional<End>(End::B) : std::nullopt;
}

// Nulls are skipped and still count as success. COUNT needs no more than a non-null value of
// whatever kind; the other aggregates stop the integer fold at a non-integer.
bool take(Acc& acc, AggKind kind, const Value& v, std::int64_t n) {
  if (v.is_null()) return true;
  if (kind == AggKind::Count) {
    acc.count += n;
    return true;
  }
  if (v.kind() != ValueKind::Int) return false;
  take_int(acc, kind, v.as_int(), n);
  return true;
}

Value finish(const Acc& acc, AggKind kind) {
  switch (kind) {
    case AggKind::CountStar:
    case AggKind::Count: return Value(acc.count);
    case AggKind::Sum: {
      if (acc.count == 0) return Value();
      // The sum is kept wider than the result and narrowed once here, so partial sums may pass the
      // 64-bit range; only a total outside it gives NULL.
      const std::optional<std::int64_t> total = narrow(acc.sum);
      return total ? Value(*total) : Value();
    }
    case AggKind::Avg:
      if (acc.count == 0) return Value();
      // Uses the sum before narrowing, so AVG can have a value where SUM over the same rows is
      // NULL.
      return Value(exact_mean(acc.sum, static_cast<std::uint64_t>(acc.count)));
    case AggKind::Min:
    case AggKind::Max:
      if (acc.count == 0) return Value();
      return Value(acc.best);
  }
  return Value();
}

// Two integers compare exactly, while an integer and a float compare as doubles: 9007199254740993
// equals 9007199254740992.0 here. Kinds that do not order against each other, and NaN, come out
// unordered.
std::partial_ordering compare_taken(const Taken& t, const Ordered& o) {
  using K = Taken::Kind;
  const bool num_t = t.kind == K::Int || t.kind == K::Float;
  const bool num_o = o.held == K::Int || o.held == K::Float;
  if (t.kind == K::Int && o.held == K::Int) return t.i <=> o.i;
  if (num_t && num_o) {
    const double x = t.kind == K::Int ? static_cast<double>(t.i) : t.f;
    const double y = o.held == K::Int ? static_cast<double>(o.i) : o.f;
    return x <=> y;
  }
  if (t.kind == K::Text && o.held == K::Text) {
    const int c = t.text.compare(o.held_text());
    return c < 0   ? std::partial_ordering::less
           : c > 0 ? std::partial_ordering::greater
                   : std::partial_ordering::equivalent;
  }
  if (t.kind == K::Other && o.held == K::Other) return value_cmp(*t.other, *o.owned);
  return std::partial_ordering::unordered;
}

void take_ordered(Ordered& o, AggKind kind, const Taken& t, std::int64_t n) {
  using K = Taken::Kind;
  if (t.kind == K::Null) return;
  switch (kind) {
    case AggKind::CountStar:
    case AggKind::Count:
      o.count += n;
      return;
    case AggKind::Sum:
    case AggKind::Avg:
      if (t.kind == K::Int) {
        if (!o.saw_float) {
          o.int_sum += static_cast<ExactSum>(t.i) * n;
        } else {
          // Added n times rather than multiplied, because rounding differs: 0.1 added ten times to
          // 0.0 gives 0.9999999999999999, not 1.0.
          for (std::int64_t r = 0; r < n; ++r) o.float_sum += static_cast<double>(t.i);
        }
      } else if (t.kind == K::Float) {
        // The sum stays an exact integer until the first float, then goes on in doubles. The
        // values 1, 2, 0.5, 4 give 3, then 3.0, 3.5 and 7.5.
        if (!o.saw_float) {
          o.saw_float = true;
          o.float_sum = static_cast<double>(o.int_sum);
        }
        for (std::int64_t r = 0; r < n; ++r) o.float_sum += t.f;
      } else {
        return;  // not a number: left out, as the stream leaves it
      }
      // Reached by numbers alone, so values left out of the sum do not enter AVG's divisor either.
      o.count += n;
      return;
    case AggKind::Min:
    case AggKind::Max: {
      // Later rows of the same value never replace it: one is enough.
      if (o.count != 0) {
        const std::partial_ordering c = compare_taken(t, o);
        // Only a strictly better value replaces the held one. Equal and unordered values leave the
        // first in place, which is why the feeding order matters.
        if (c != (kind == AggKind::Min ? std::partial_ordering::less : std::partial_ordering::greater)) return;
      }
      // For MIN and MAX the count only marks that a value is held.
      o.count = 1;
      o.held = t.kind;
      // Cleared first, so that a borrowed text following an owned one is not still marked as
      // owned.
      o.text_owned = false;
      switch (t.kind) {
        case K::Int: o.i = t.i; break;
        case K::Float: o.f = t.f; break;
        case K::Text:
          if (t.other != nullptr) {
            o.owned = std::make_unique<Value>(*t.other);  // a text that lives in a value read for this row only
            o.text_owned = true;
            o.text_id = Taken::kNoTextId;
          } else {
            o.text = t.text;
            o.text_id = t.text_id;
          }
          break;
        case K::Other: o.owned = std::make_unique<Value>(*t.other); break;
        case K::Null: break;
      }
      return;
    }
  }
}

Value finish_ordered(const Ordered& o, AggKind kind) {
  switch (kind) {
    case AggKind::CountStar:
    case AggKind::Count: return Value(o.count);
    case AggKind::Sum: {
      if (o.count == 0) return Value();
      // One float among the values makes the whole sum a float, with no range check.
      if (o.saw_float) return Value(o.float_sum);
      const std::optional<std::int64_t> total = narrow(o.int_sum);
      return total ? Value(*total) : Value();
    }
    case AggKind::Avg:
      if (o.count == 0) return Value();
      if (o.saw_float) return Value(o.float_sum / static_cast<double>(o.count));
      return Value(exact_mean(o.int_sum, static_cast<std::uint64_t>(o.count)));
    case AggKind::Min:
    case AggKind::Max:
      switch (o.held) {
        case Taken::Kind::Int: return Value(o.i);
        case Taken::Kind::Float: return Value(o.f);
        case Taken::Kind::Text: return Value(std::string(o.held_text()));
        case Taken::Kind::Other: return *o.owned;
        case Taken::Kind::Null: return Value();
      }
  }
  return Value();
}

// The last extras columns of each row serve only as sort keys, so they are cut back to items after
// the sort. A limit of 0 means no limit.
std::vector<ProjectedRow> finish_groups(Runtime& rt, std::vector<ProjectedRow> rows, const std::vector<SortSpec>& specs,
                                        std::size_t extras, std::size_t items, std::uint64_t limit) {
  if (!specs.empty()) {
    rows = sort_projected_rows(std::move(rows), specs, limit, forced_sort(rt.switches()));
    if (extras != 0) {
      for (ProjectedRow& r : rows) r.resize(items);
    }
  }
  if (limit != 0 && rows.size() > limit) rows.resize(limit);
  return rows;
}

// The form for groups keyed on one variable: ORDER BY expressions are tested for reading var
// alone.
bool group_order(const Query& q, std::string_view var, std::vector<SortSpec>& specs, std::vector<const Expr*>& extras) {
  return group_order_by(q, [var](const Expr& e) { return reads_only(e, var); }, specs, extras);
}

}  // namespace torvel::runtime::edge_fold
