#include "runtime/node_aggregate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/hash/hash.h"
#include "runtime/aggregate.h"
#include "runtime/column_condition.h"
#include "runtime/engine.h"
#include "runtime/node_where.h"
#include "runtime/slot_expr.h"
#include "store/stored_columns.h"
#include "util/hash_table.h"

namespace torvel::runtime {

using model::Value;
using store::StoredColumns;
using syntax::Expr;
using syntax::GeneralSetKind;

namespace {

constexpr std::size_t kMaxKeys = 4;

// A key cell: absent (NULL), an integer, a text by the id of the first text of its bytes, or
// a boolean (a computed key) as 0 or 1.
enum class Cell : std::uint8_t { Null, Int, Text, Bool };

struct Key {
  std::array<Cell, kMaxKeys> cells{};
  std::array<std::uint64_t, kMaxKeys> words{};
  bool operator==(const Key&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const Key& k) {
    return H::combine(std::move(h), k.cells, k.words);
  }
};

// One argument: what it aggregates and the column it reads (none: COUNT(*)), or the computed
// value it takes.
struct Arg {
  GeneralSetKind kind = GeneralSetKind::Count;
  bool star = false;
  std::size_t column = 0;
  std::size_t computed = SIZE_MAX;  // index in the computed values, SIZE_MAX: a column
};

// Whether `e` is a property of the variable `var`, read as a column.
bool is_prop_of(const Expr& e, const std::string& var) {
  const auto* a = e.get_if<Expr::AttrLookup>();
  return a != nullptr && a->var == var;
}


}  // namespace

std::optional<std::vector<ProjectedRow>> aggregate_lone_node(Runtime& rt, const syntax::Query& q) {
  std::vector<const Expr*> conds;
  const syntax::PathPattern* node = planner::lone_node(q.matches.front().pattern, &conds);
  if (node == nullptr || node->element_descriptor() == nullptr) return std::nullopt;
  const syntax::Descriptor& d = *node->element_descriptor();
  const store::LazyGraphStore& g = rt.graph();
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  const std::optional<Slot> node_slot = rt.vars().find(*d.var);
  if (!node_slot) return std::nullopt;
  // Asked innermost first, as the row stream asks them.
  std::reverse(conds.begin(), conds.end());
  NodeWhere where(rt, std::move(conds), *node_slot, *d.var);

  // The computed arguments and keys (the planner's ComputedGroups).
  std::vector<NodeExpr> computed;
  auto computed_of = [&](const Expr& e) -> std::optional<std::size_t> {
    std::optional<SlotExpr> c = SlotExpr::compile(rt, e);
    if (!c || c->only_var(*node_slot) != node_slot) return std::nullopt;
    computed.emplace_back(e, std::move(*c));
    return computed.size() - 1;
  };

  // The columns read, each once.
  std::vector<std::string> names;
  std::vector<store::LazyGraphStore::PropScan> columns;
  auto column_of = [&](const Expr& e) -> std::optional<std::size_t> {
    const std::string& name = e.get_if<Expr::AttrLookup>()->attr;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    std::optional<store::LazyGraphStore::PropScan> scan = g.node_prop_scan(name);
    if (!scan) return std::nullopt;
    names.push_back(name);
    columns.push_back(std::move(*scan));
    return columns.size() - 1;
  };

  // The keys: GROUP BY, else the items without an aggregate.
  std::vector<const Expr*> key_exprs;
  if (q.group_by) {
    for (const Expr& k : *q.group_by) key_exprs.push_back(&k);
  } else {
    for (const syntax::ReturnItem& item : items) {
      if (!item.is_aggregate()) key_exprs.push_back(&item.expr);
    }
  }
  if (key_exprs.size() > kMaxKeys) return std::nullopt;
  std::vector<std::size_t> key_columns;
  std::vector<std::size_t> key_computed;  // per key: index in computed, SIZE_MAX for a column
  for (const Expr* k : key_exprs) {
    if (is_prop_of(*k, *d.var)) {
      std::optional<std::size_t> c = column_of(*k);
      if (!c) return std::nullopt;
      key_columns.push_back(*c);
      key_computed.push_back(SIZE_MAX);
      continue;
    }
    std::optional<std::size_t> c = computed_of(*k);
    if (!c) return std::nullopt;
    key_columns.push_back(SIZE_MAX);
    key_computed.push_back(*c);
  }
  // Per item: the key it shows, or the aggregate it folds.
  struct Item {
    bool key = false;
    std::size_t at = 0;  // key index, or aggregate index
  };
  std::vector<Item> shown;
  std::vector<Arg> args;
  std::vector<const syntax::Aggregator*> aggs;
  for (const syntax::ReturnItem& item : items) {
    if (const auto* a = item.expr.get_if<Expr::Agg>()) {
      Arg arg;
      if (const syntax::Aggregator::GeneralSet* general = a->agg->general()) {
        arg.kind = general->kind;
        if (is_prop_of(general->expr, *d.var)) {
          std::optional<std::size_t> c = column_of(general->expr);
          if (!c) return std::nullopt;
          arg.column = *c;
        } else {
          std::optional<std::size_t> c = computed_of(general->expr);
          if (!c) return std::nullopt;
          arg.computed = *c;
        }
      } else {
        arg.star = true;
      }
      shown.push_back({false, args.size()});
      args.push_back(arg);
      aggs.push_back(a->agg.get());
      continue;
    }
    std::size_t k = 0;
    while (k < key_exprs.size() && !(*key_exprs[k] == item.expr)) ++k;
    shown.push_back({true, k});
  }

  for (NodeExpr& v : computed) v.start(g);
  // A node's row for the evaluator, where a computed value's compiled form declines.
  ResultRow probe;
  {
    const Binding b = Binding::node(0);
    probe.push_path(std::span<const Binding>(&b, 1));
  }
  auto evaluated = [&](NodeId n, const Expr& e) {
    probe.set_element(0, Binding::node(n));
    probe.assignment().set(*node_slot, Binding::node(n));
    return rt.run_expr(probe.assignment(), e);
  };

  TextIdentity texts;  // equal texts stored under two ids group as one
  const std::size_t width = args.size();
  std::vector<Key> group_keys;
  std::vector<Accumulator> accs;
  util::FlatHashMap<Key, std::uint32_t> index;
  // One integer key in [0, 256): its group read from an array.
  std::array<std::uint32_t, 256> small;
  small.fill(UINT32_MAX);
  const bool one_key = key_exprs.size() == 1;
  auto open_group = [&](const Key& key) {
    group_keys.push_back(key);
    for (const syntax::Aggregator* a : aggs) accs.push_back(Accumulator::of(*a));
    return static_cast<std::uint32_t>(group_keys.size() - 1);
  };
  bool stepped_aside = false;
  Key key;
  util::FlatHashMap<std::uint64_t, std::uint32_t> text_groups;  // one text key: by the text's id
  std::uint32_t group_of_text = UINT32_MAX;
  std::uint64_t text_id = 0;
  // Without keys there is one group, over no rows when no node passes.
  if (key_columns.empty()) open_group(Key{});
  // One group's MIN or MAX of texts: per argument, the string ids met before. Each one either
  // became the best or lost to it, and the best only moves on, so none of them can replace it:
  // a text met again (a city among a million persons) is passed over without its bytes.
  std::vector<std::vector<std::uint64_t>> settled_texts;
  if (key_columns.empty()) settled_texts.resize(width);
  // A block at a time: the groups of its nodes first, then each aggregate over the block in
  // one loop of its own, which keeps its column and its kind in registers. Each group still
  // takes its values in node order.
  std::vector<std::uint32_t> group_at;
  const bool keyed = !key_columns.empty();
  // Per argument of the one group: whether anything but an integer was fed. Until then the
  // group's COUNT, SUM (exact over integers), AVG, MIN and MAX do not depend on the order of
  // their integers, and a block whose nodes' values all come from small-integer entries is fed
  // by entry, from a count of its nodes per entry.
  std::vector<std::uint8_t> fed_other(width, 0);
  std::array<std::uint32_t, 256> per_state{};
  // The same for a property: a block whose entries are all absent or small integers.
  // Counted once per column and block for every argument reading it (SUM and AVG, MIN and MAX
  // of one property), straight from the column's state bytes where no pending change decides.
  struct StateCounts {
    std::size_t block = SIZE_MAX;  // the block counted
    bool small_ints = false;       // every entry absent or a small integer
    std::array<std::uint32_t, 256> per_state{};
  };
  std::vector<StateCounts> state_counts(columns.size());
  std::size_t counted_block = 0;
  auto ints_of_column = [&](std::size_t col, std::span<const NodeId> block, Accumulator& acc) {
    StateCounts& c = state_counts[col];
    if (c.block != counted_block) {
      c.block = counted_block;
      c.per_state.fill(0);
      const store::LazyGraphStore::PropScan& column = columns[col];
      const std::span<const std::uint8_t> states = column.states();
      c.small_ints = true;
      std::uint32_t* const counts = c.per_state.data();
      if (!states.empty()) {
        const std::size_t stored = states.size();
        for (const NodeId n : block) {
          const std::uint8_t st = n < stored ? states[n] : std::uint8_t{StoredColumns::kOther};
          if (!NodeExpr::by_state(st)) {
            c.small_ints = false;
            break;
          }
          ++counts[st];
        }
      } else {
        for (const NodeId n : block) {
          const std::uint8_t st = column.state_of(n);
          if (!NodeExpr::by_state(st)) {
            c.small_ints = false;
            break;
          }
          ++counts[st];
        }
      }
    }
    if (!c.small_ints) return false;
    for (std::size_t st = StoredColumns::kSmallInt; st < c.per_state.size(); ++st) {
      if (c.per_state[st] != 0) acc.take_ints(static_cast<std::int64_t>(st - StoredColumns::kSmallInt), c.per_state[st]);
    }
    return true;
  };
  auto ints_by_state = [&](NodeExpr& c, std::span<const NodeId> block, Accumulator& acc) {
    const store::LazyGraphStore::PropScan* column = c.column();
    if (column == nullptr) return false;
    per_state.fill(0);
    for (const NodeId n : block) {
      const std::uint8_t st = column->state_of(n);
      if (!NodeExpr::by_state(st)) return false;
      ++per_state[st];
    }
    SlotValue v;
    for (std::size_t st = 0; st < per_state.size(); ++st) {
      if (per_state[st] == 0) continue;
      if (!c.at_state(static_cast<std::uint8_t>(st), v) || (v.kind != SlotValue::Kind::Int && v.kind != SlotValue::Kind::Null)) {
        return false;
      }
    }
    for (std::size_t st = 0; st < per_state.size(); ++st) {
      if (per_state[st] == 0) continue;
      c.at_state(static_cast<std::uint8_t>(st), v);
      if (v.kind != SlotValue::Kind::Int) continue;
      acc.take_ints(v.i, per_state[st]);
    }
    return true;
  };
  // The one group's SUM, AVG, MIN and MAX, a block at a time: the block's entries of a column
  // gathered once for every argument that reads it into a flat array of numbers or of text
  // ids, then folded in one plain loop, or for a sum on a grid of exact steps (GridRun) as
  // integers at once.
  struct Entries {
    std::size_t block = SIZE_MAX;  // the block gathered
    bool numbers = false;          // every entry absent, a float or an integer of at most 2^40
    bool texts = false;            // every entry absent or a text
    bool any_float = false, any_int = false;
    std::size_t size = 0;               // values in xs or in text_ids
    std::vector<double> xs;             // numbers: the values in node order, absent ones left out
    std::vector<std::uint64_t> text_ids;  // texts: the string ids in node order
    bool run_made = false;
    std::optional<GridRun> run;
    int shift_hint = 0;  // the last run's grid
    enum class Was : std::uint8_t { Mixed, Floats, Texts } was = Was::Mixed;  // the last block's entries
    std::size_t direct_block = SIZE_MAX;  // the block direct_run was asked for
    std::optional<GridRun> direct;        // its run, none where it could not be taken
  };
  std::vector<Entries> entries(keyed ? 0 : columns.size());
  std::size_t block_no = 0;
  constexpr double kMaxGridInt = 0x1p40;
  auto entries_of = [&](std::size_t col, std::span<const NodeId> block) -> Entries& {
    Entries& e = entries[col];
    if (e.block == block_no) return e;
    e.block = block_no;
    e.run_made = false;
    if (e.xs.size() < block.size()) {
      e.xs.resize(block.size());
      e.text_ids.resize(block.size());
    }
    const store::LazyGraphStore::PropScan& column = columns[col];
    double* const xs = e.xs.data();
    std::uint64_t* const ids = e.text_ids.data();
    std::size_t m = 0, t = 0;
    bool numbers = true, texts = true, any_float = false, any_int = false;
    // Straight from the column's arrays, without a branch per entry, in the form the
    // column's last block took (numbers, texts) where it had one; an entry not read yet (or
    // one pending changes decide) is left to raw() below.
    const std::span<const std::uint8_t> states = column.states();
    const std::span<const std::uint64_t> words = column.words();
    bool unread = states.empty();
    const std::size_t stored = states.size();
    if (!unread && e.was == Entries::Was::Texts) {
      for (const NodeId n : block) {
        const bool in = n < stored;
        const std::uint8_t st = in ? states[n] : std::uint8_t{StoredColumns::kOther};
        ids[t] = in ? words[n] : 0;
        const bool is_text = st == StoredColumns::kString;
        t += is_text;
        texts = texts & (is_text | (st == StoredColumns::kAbsent));
      }
      numbers = t == 0 && texts;
      if (!texts) t = 0;
      unread = !texts;
    } else if (!unread && e.was == Entries::Was::Floats) {
      for (const NodeId n : block) {
        const bool in = n < stored;
        const std::uint8_t st = in ? states[n] : std::uint8_t{StoredColumns::kOther};
        xs[m] = std::bit_cast<double>(in ? words[n] : 0);
        const bool is_float = st == StoredColumns::kFloat;
        m += is_float;
        numbers = numbers & (is_float | (st == StoredColumns::kAbsent));
      }
      any_float = m != 0;
      texts = m == 0 && numbers;
      if (!numbers) m = 0;
      unread = !numbers;
    } else if (!unread) {
      for (const NodeId n : block) {
        const bool in = n < stored;
        const std::uint8_t st = in ? states[n] : std::uint8_t{StoredColumns::kOther};
        const std::uint64_t word = in ? words[n] : 0;
        const bool is_float = st == StoredColumns::kFloat, is_small = st >= StoredColumns::kSmallInt;
        const bool is_int = st == StoredColumns::kInt, absent = st == StoredColumns::kAbsent;
        const bool is_text = st == StoredColumns::kString;
        const double x = is_float ? std::bit_cast<double>(word)
                         : is_int ? static_cast<double>(static_cast<std::int64_t>(word))
                                  : static_cast<double>(st - StoredColumns::kSmallInt);
        xs[m] = x;
        m += is_float | is_small | is_int;
        ids[t] = word;
        t += is_text;
        numbers = numbers & (is_float | is_small | absent | (is_int & (std::fabs(x) <= kMaxGridInt)));
        texts = texts & (is_text | absent);
        any_float = any_float | is_float;
        any_int = any_int | is_small | is_int;
        unread = unread | (st == StoredColumns::kUnread) | (st == StoredColumns::kOther);
      }
    }
    if (unread) {
      m = 0;
      t = 0;
      numbers = texts = true;
      any_float = any_int = false;
      for (const NodeId n : block) {
        std::uint64_t word = 0;
        const std::uint8_t state = column.raw(n, word);
        if (state == StoredColumns::kFloat) {
          xs[m++] = std::bit_cast<double>(word);
          any_float = true;
          texts = false;
        } else if (state == StoredColumns::kInt) {
          const auto v = static_cast<double>(static_cast<std::int64_t>(word));
          numbers = numbers && std::fabs(v) <= kMaxGridInt;
          xs[m++] = v;
          any_int = true;
          texts = false;
        } else if (state == StoredColumns::kString) {
          ids[t++] = word;
          numbers = false;
        } else if (state != StoredColumns::kAbsent) {
          numbers = texts = false;
        }
        if (!numbers && !texts) break;
      }
    }
    e.numbers = numbers;
    e.texts = texts && !numbers;  // all absent: as numbers
    e.was = e.texts ? Entries::Was::Texts : numbers && any_float && !any_int ? Entries::Was::Floats : Entries::Was::Mixed;
    e.any_float = any_float;
    e.any_int = any_int;
    e.size = e.numbers ? m : t;
    return e;
  };
  // Feeds one group's SUM, AVG, MIN or MAX the numbers xs in node order (`any_int`: some stand
  // for integers); false, with nothing fed, where only the value by value loop gives its result.
  auto fold_numbers = [&](Accumulator& acc, GeneralSetKind kind, std::span<const double> xs, bool any_float,
                          bool any_int, std::optional<GridRun>* run, int& shift_hint) {
    if (kind == GeneralSetKind::Sum || kind == GeneralSetKind::Avg) {
      std::optional<GridRun> own;
      if (run == nullptr) {
        own = GridRun::of(xs, any_float, shift_hint);
        run = &own;
      }
      if (*run && acc.take_grid_run(**run)) {
        shift_hint = (*run)->shift;
        return true;
      }
      // Off the grid, floats alone add one by one in a register; an integer among them may be
      // the one a float total starts from.
      if (any_int) return false;
      acc.take_floats(xs);
      return true;
    }
    if (kind != GeneralSetKind::Min && kind != GeneralSetKind::Max) return false;
    // MIN and MAX keep an integer as an integer, compared with floats as the values do.
    if (any_int) return false;
    acc.take_floats(xs);
    return true;
  };
  // A sum's run straight from a column whose last block held floats alone, on that block's
  // grid, in one pass without gathering the values: none where the block holds anything else
  // (the gathered entries then decide).
  auto direct_run = [&](std::size_t col, std::span<const NodeId> block) -> const std::optional<GridRun>& {
    Entries& e = entries[col];
    if (e.direct_block == block_no) return e.direct;
    e.direct_block = block_no;
    e.direct.reset();
    const store::LazyGraphStore::PropScan& column = columns[col];
    const std::span<const std::uint8_t> states = column.states();
    const std::span<const std::uint64_t> words = column.words();
    if (e.was != Entries::Was::Floats || states.empty()) return e.direct;
    const std::size_t stored = states.size();
    const double scale = std::ldexp(1.0, e.shift_hint);
    constexpr double kRound = 0x1.8p52;  // as GridRun::of: rounds a value below 2^51 to a whole number
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    double abs_sum[4] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t count = 0;
    bool on = true;
    auto step = [&](NodeId n, std::size_t lane) {
      const bool in = n < stored;
      const std::uint8_t st = in ? states[n] : std::uint8_t{StoredColumns::kOther};
      const bool is_float = st == StoredColumns::kFloat;
      const double s = is_float ? std::bit_cast<double>(words[n]) * scale : 0.0;
      const double a = std::fabs(s);
      on = on & (is_float | (st == StoredColumns::kAbsent)) & (a <= kMaxGridInt) & ((s + kRound) - kRound == s);
      sum[lane] += s;
      abs_sum[lane] += a;
      count += is_float;
    };
    const std::size_t size = block.size();
    std::size_t j = 0;
    for (; j + 4 <= size; j += 4) {
      for (std::size_t lane = 0; lane < 4; ++lane) step(block[j + lane], lane);
    }
    for (; j < size; ++j) step(block[j], 0);
    if (on) {
      const double steps = (sum[0] + sum[1]) + (sum[2] + sum[3]);
      const double abs_steps = (abs_sum[0] + abs_sum[1]) + (abs_sum[2] + abs_sum[3]);
      e.direct = GridRun{e.shift_hint, static_cast<std::int64_t>(steps), static_cast<std::int64_t>(abs_steps), count,
                         count != 0};
    }
    return e.direct;
  };
  // The one group's MIN or MAX over the texts of a block: per argument, the string ids met
  // before are passed over (settled_texts).
  auto min_max_texts = [&](Entries& e, Accumulator& acc, std::vector<std::uint64_t>& settled) {
    const std::uint64_t* const ids = e.text_ids.data();
    for (std::size_t j = 0; j < e.size; ++j) {
      const std::uint64_t word = ids[j];
      if (word < std::uint64_t{settled.size()} * 64 && (settled[word / 64] >> (word % 64) & 1) != 0) continue;
      const std::optional<std::string_view> text =
          word <= UINT32_MAX ? g.strings().find(static_cast<std::uint32_t>(word)) : std::nullopt;
      if (!text) return false;
      acc.take_text(*text);
      if (word >= std::uint64_t{settled.size()} * 64) settled.resize(std::max(word / 64 + 1, settled.size() * 2));
      settled[word / 64] |= std::uint64_t{1} << (word % 64);
    }
    return true;
  };
  // An argument of the one group from the block's gathered entries; false where the value by
  // value loop must take the block (`stepped_aside` set where a text cannot be read).
  auto column_entries = [&](std::size_t i, const Arg& a, std::span<const NodeId> block, Accumulator& acc) {
    const GeneralSetKind kind = a.kind;
    const bool sum = kind == GeneralSetKind::Sum || kind == GeneralSetKind::Avg;
    const bool extreme = kind == GeneralSetKind::Min || kind == GeneralSetKind::Max;
    if (!sum && !extreme) return false;
    if (sum) {
      const std::optional<GridRun>& run = direct_run(a.column, block);
      if (run && acc.take_grid_run(*run)) {
        if (run->any_float) fed_other[i] = 1;
        return true;
      }
    }
    Entries& e = entries_of(a.column, block);
    if (e.texts) {
      // A text among the values of a sum or an average is ignored; MIN and MAX compare texts.
      if (sum) return true;
      if (!min_max_texts(e, acc, settled_texts[i])) stepped_aside = true;
      fed_other[i] = 1;
      return true;
    }
    if (!e.numbers) return false;
    const std::span<const double> xs(e.xs.data(), e.size);
    if (extreme && !e.any_float) {
      // Integers alone: equal ones cannot be told apart, so the block's least or greatest
      // stands for all of them. (Each is exact as a double.)
      if (xs.empty()) return true;
      double best = xs[0];
      if (kind == GeneralSetKind::Min) {
        for (const double x : xs) best = x < best ? x : best;
      } else {
        for (const double x : xs) best = x > best ? x : best;
      }
      acc.take_int(static_cast<std::int64_t>(best));
      return true;
    }
    std::optional<GridRun>* run = nullptr;
    if (sum) {
      if (!e.run_made) {
        e.run = GridRun::of(xs, e.any_float, e.shift_hint);
        e.run_made = true;
      }
      run = &e.run;
    }
    if (!fold_numbers(acc, kind, xs, e.any_float, e.any_int, run, e.shift_hint)) return false;
    if (e.any_float) fed_other[i] = 1;
    return true;
  };
  // A computed argument whose form over floats (SlotExpr::eval_floats) settles a block where
  // every entry of its one column is a float or absent (an absent one NULL, left out).
  std::vector<double> computed_in, computed_out;
  std::vector<int> computed_hint(computed.size(), 0);
  auto computed_numbers = [&](std::size_t at, GeneralSetKind kind, std::span<const NodeId> block, Accumulator& acc) {
    NodeExpr& c = computed[at];
    const store::LazyGraphStore::PropScan* column = c.column();
    if (column == nullptr || !c.has_float_form() ||
        (kind != GeneralSetKind::Sum && kind != GeneralSetKind::Avg && kind != GeneralSetKind::Min &&
         kind != GeneralSetKind::Max)) {
      return false;
    }
    if (computed_in.size() < block.size()) {
      computed_in.resize(block.size());
      computed_out.resize(block.size());
    }
    std::size_t m = 0;
    bool absent_seen = false;
    for (const NodeId n : block) {
      std::uint64_t word = 0;
      const std::uint8_t state = column->raw(n, word);
      if (state == StoredColumns::kFloat) {
        computed_in[m++] = std::bit_cast<double>(word);
      } else if (state == StoredColumns::kAbsent) {
        absent_seen = true;
      } else {
        return false;
      }
    }
    if (absent_seen) {
      SlotValue v;
      if (!c.at_state(StoredColumns::kAbsent, v) || v.kind != SlotValue::Kind::Null) return false;
    }
    const std::span<const double> in(computed_in.data(), m);
    const std::span<double> out(computed_out.data(), m);
    if (!c.floats(in, out)) return false;
    return fold_numbers(acc, kind, out, true, false, nullptr, computed_hint[at]);
  };
  const bool scanned = rt.each_node_block(d, [&](std::span<const NodeId> given) {
    if (stepped_aside) return;
    const std::span<const NodeId> block = where.passing(given);
    ++block_no;
    ++counted_block;
    if (keyed) {
      group_at.resize(block.size());
      for (std::size_t j = 0; j < block.size(); ++j) {
        const NodeId n = block[j];
        for (std::size_t k = 0; k < key_columns.size(); ++k) {
          if (key_computed[k] != SIZE_MAX) {
            NodeExpr& c = computed[key_computed[k]];
            SlotValue v;
            if (!c.at(g, n, v)) {
              // A key the evaluator fails on groups as NULL, as the row stream takes it.
              const ExprResult r = evaluated(n, c.expr());
              if (!r || r->is_null()) {
                v = SlotValue::null();
              } else if (r->kind() == model::ValueKind::Int) {
                v = SlotValue::of_int(r->as_int());
              } else if (r->kind() == model::ValueKind::Bool) {
                v = SlotValue::of_bool(r->as_bool());
              } else {
                stepped_aside = true;
                return;
              }
            }
            switch (v.kind) {
              case SlotValue::Kind::Null: key.cells[k] = Cell::Null; key.words[k] = 0; break;
              case SlotValue::Kind::Int: key.cells[k] = Cell::Int; key.words[k] = static_cast<std::uint64_t>(v.i); break;
              case SlotValue::Kind::Bool: key.cells[k] = Cell::Bool; key.words[k] = static_cast<std::uint64_t>(v.i); break;
              case SlotValue::Kind::Float: stepped_aside = true; return;
            }
            continue;
          }
          std::uint64_t word = 0;
          switch (columns[key_columns[k]].raw(n, word)) {
            case StoredColumns::kAbsent:
              key.cells[k] = Cell::Null;
              key.words[k] = 0;
              break;
            case StoredColumns::kInt:
              key.cells[k] = Cell::Int;
              key.words[k] = word;
              break;
            case StoredColumns::kString: {
              if (one_key) {
                // The group of a text id met before, without its bytes looked up again.
                if (auto it = text_groups.find(word); it != text_groups.end()) {
                  group_of_text = it->second;
                  key.cells[0] = Cell::Text;
                  break;
                }
              }
              const std::optional<std::uint32_t> first =
                  word <= UINT32_MAX ? texts.of(g.strings(), static_cast<std::uint32_t>(word)) : std::nullopt;
              if (!first) {
                stepped_aside = true;
                return;
              }
              key.cells[k] = Cell::Text;
              key.words[k] = *first;
              text_id = word;
              break;
            }
            default: stepped_aside = true; return;
          }
        }
        std::uint32_t group;
        if (group_of_text != UINT32_MAX) {
          group = group_of_text;
          group_of_text = UINT32_MAX;
        } else if (one_key && key.cells[0] == Cell::Int && key.words[0] < small.size()) {
          std::uint32_t& slot = small[key.words[0]];
          if (slot == UINT32_MAX) slot = open_group(key);
          group = slot;
        } else {
          auto [it, fresh] = index.try_emplace(key, 0);
          if (fresh) it->second = open_group(key);
          group = it->second;
          if (one_key && key.cells[0] == Cell::Text) text_groups.emplace(text_id, group);
        }
        group_at[j] = group;
      }
    }
    for (std::size_t i = 0; i < width; ++i) {
      const Arg& a = args[i];
      Accumulator* const base = accs.data() + i;
      const auto acc_of = [&](std::size_t j) -> Accumulator& {
        return keyed ? base[std::size_t{group_at[j]} * width] : *base;
      };
      if (a.star) {
        if (!keyed) {
          base->add_rows(block.size());
          continue;
        }
        for (std::size_t j = 0; j < block.size(); ++j) acc_of(j).add_row();
        continue;
      }
      if (a.computed != SIZE_MAX) {
        NodeExpr& c = computed[a.computed];
        if (!keyed && !fed_other[i] && ints_by_state(c, block, *base)) continue;
        if (!keyed && computed_numbers(a.computed, a.kind, block, *base)) {
          fed_other[i] = 1;
          continue;
        }
        for (std::size_t j = 0; j < block.size(); ++j) {
          const NodeId n = block[j];
          SlotValue v;
          if (!c.at(g, n, v)) {
            // The evaluator's value; one it fails on is left out, as the row stream leaves it.
            if (ExprResult r = evaluated(n, c.expr())) {
              fed_other[i] = fed_other[i] || r->kind() != model::ValueKind::Int;
              acc_of(j).add(std::move(*r));
            }
            continue;
          }
          switch (v.kind) {
            case SlotValue::Kind::Null: break;
            case SlotValue::Kind::Int: acc_of(j).take_int(v.i); break;
            case SlotValue::Kind::Float:
              fed_other[i] = true;
              acc_of(j).take_float(v.f);
              break;
            case SlotValue::Kind::Bool:
              fed_other[i] = true;
              acc_of(j).add(Value(v.i != 0));
              break;
          }
        }
        continue;
      }
      const store::LazyGraphStore::PropScan& column = columns[a.column];
      if (!keyed && !fed_other[i] && ints_of_column(a.column, block, *base)) continue;
      if (!keyed && column_entries(i, a, block, *base)) {
        if (stepped_aside) return;
        continue;
      }
      std::vector<std::uint64_t>* const settled = settled_texts.empty() ? nullptr : &settled_texts[i];
      // Noted once for the block: a store per node into the vector would be one more memory
      // write in the fold's loop.
      bool other = false;
      for (std::size_t j = 0; j < block.size(); ++j) {
        const NodeId n = block[j];
        std::uint64_t word = 0;
        const std::uint8_t state = column.raw(n, word);
        if (state == StoredColumns::kAbsent) continue;
        other = other || state != StoredColumns::kInt;
        if (a.kind == GeneralSetKind::Count) {
          if (state == StoredColumns::kInt || state == StoredColumns::kFloat || state == StoredColumns::kString ||
              state == StoredColumns::kBool) {
            acc_of(j).take_counted();
          } else if (std::optional<Value> v = column.value(n)) {
            acc_of(j).add(std::move(*v));
          }
          continue;
        }
        if (state == StoredColumns::kInt) {
          acc_of(j).take_int(static_cast<std::int64_t>(word));
        } else if (state == StoredColumns::kFloat) {
          acc_of(j).take_float(std::bit_cast<double>(word));
        } else if (state == StoredColumns::kString && a.kind != GeneralSetKind::Sum && a.kind != GeneralSetKind::Avg) {
          if (settled != nullptr && word < std::uint64_t{settled->size()} * 64 && ((*settled)[word / 64] >> (word % 64) & 1) != 0) {
            continue;
          }
          const std::optional<std::string_view> text = g.strings().find(static_cast<std::uint32_t>(word));
          if (!text) {
            stepped_aside = true;
            return;
          }
          acc_of(j).take_text(*text);
          if (settled != nullptr) {
            if (word >= std::uint64_t{settled->size()} * 64) settled->resize(std::max(word / 64 + 1, settled->size() * 2));
            (*settled)[word / 64] |= std::uint64_t{1} << (word % 64);
          }
        } else if (std::optional<Value> v = column.value(n)) {
          acc_of(j).add(std::move(*v));
        }
      }
      if (other) fed_other[i] = 1;
    }
  });
  if (!scanned || stepped_aside) return std::nullopt;

  std::vector<ProjectedRow> out;
  out.reserve(group_keys.size());
  std::vector<Value> key_values(key_exprs.size());
  for (std::size_t group = 0; group < group_keys.size(); ++group) {
    rt.budget().poll();
    const Key& k = group_keys[group];
    for (std::size_t i = 0; i < key_exprs.size(); ++i) {
      switch (k.cells[i]) {
        case Cell::Null: key_values[i] = Value(); break;
        case Cell::Int: key_values[i] = Value(static_cast<std::int64_t>(k.words[i])); break;
        case Cell::Bool: key_values[i] = Value(k.words[i] != 0); break;
        case Cell::Text:
          key_values[i] = Value(std::string(*g.strings().find(static_cast<std::uint32_t>(k.words[i]))));
          break;
      }
    }
    Accumulator* acc = accs.data() + group * width;
    ProjectedRow row;
    row.reserve(shown.size());
    for (const Item& item : shown) {
      if (item.key) {
        row.push_back(key_values[item.at]);
      } else {
        ExprResult v = acc[item.at].finish();
        row.push_back(v ? std::move(*v) : Value());
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace torvel::runtime
