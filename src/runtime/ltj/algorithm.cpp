#include "runtime/ltj/algorithm.h"

#include <algorithm>
#include <charconv>

#include "runtime/compare.h"
#include "runtime/ltj/tuple.h"
#include "util/error.h"

// The search's inner loops start on a cache-line boundary: where a loop falls relative to one
// otherwise shifts with every change elsewhere in the library, and with it the time of a
// count over a large graph, by a tenth either way.
#define TORVEL_LTJ_HOT [[gnu::aligned(64)]]

namespace torvel::runtime::ltj {

namespace {
constexpr std::uint32_t kLastKey = 0xFFFFFFFFu;

// The key `width` bits long at bit `off` of IntSeq's packed words; a key may run on into the
// next word. Walks step `off` by `width` themselves, so no key costs a multiplication.
inline std::uint32_t packed_key(const std::uint64_t* data, std::uint64_t off, std::uint64_t width,
                                std::uint64_t mask) {
  const std::uint64_t w = off >> 6;
  const std::uint64_t b = off & 63;
  std::uint64_t x = data[w] >> b;
  if (b + width > 64) x |= data[w + 1] << (64 - b);
  return static_cast<std::uint32_t>(x & mask);
}

// Appends to `out` the keys two ascending runs share, each once (a run may repeat a key).
// With `at`, the entries where each key was first met in either run are appended to it.
template <class KeyA, class KeyB>
void merge_keys(std::vector<std::uint32_t>& out, std::uint64_t a, std::uint64_t a_end, std::uint64_t b,
                std::uint64_t b_end, KeyA key_a, KeyB key_b, std::vector<std::uint64_t>* at) {
  if (a >= a_end || b >= b_end) return;
  std::uint32_t x = key_a(a), y = key_b(b);
  for (;;) {
    if (x < y) {
      if (++a == a_end) return;
      x = key_a(a);
    } else if (y < x) {
      if (++b == b_end) return;
      y = key_b(b);
    } else {
      if (out.empty() || out.back() != x) {
        out.push_back(x);
        if (at != nullptr) {
          at->push_back(a);
          at->push_back(b);
        }
      }
      if (++a == a_end || ++b == b_end) return;
      x = key_a(a);
      y = key_b(b);
    }
  }
}

// The first entry of `v` at or after `j` whose key is not below `key`: gallops from j, then a
// binary search of the last gap.
std::uint64_t first_not_below(const KeyView& v, std::uint64_t j, std::uint32_t key) {
  if (j >= v.hi || v.at(j) >= key) return j;
  std::uint64_t step = 1;
  while (j + step < v.hi && v.at(j + step) < key) {
    j += step;
    step *= 2;
  }
  std::uint64_t lo = j + 1, hi = std::min(j + step, v.hi);
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (v.at(mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Past the entries of the key at entry i (the array form repeats a key once per tuple).
std::uint64_t run_end(const KeyView& v, std::uint64_t i) {
  if (v.tuples == nullptr) return i + 1;
  const std::uint32_t key = v.tuples[i].c[v.col];
  std::uint64_t e = i + 1;
  while (e < v.hi && v.tuples[e].c[v.col] == key) ++e;
  return e;
}

}  // namespace

LtjAlgorithm::LtjAlgorithm(Setup setup, const store::LazyGraphStore& store, const TripleIndex& index,
                           ElementTests& tests)
    : s_(std::move(setup)), store_(store), index_(index), tests_(tests), veo_(Veo::simple({})) {
  single_label_ = index_.labels().size() <= 1;
  directed_only_ = index_.directed_only();
  const util::Switches& switches = store.switches();
  read_ahead_ = !switches.on(util::Switch::DisableLtjReadAhead);
  kept_lead_ = !switches.on(util::Switch::DisableLtjKeptLead);
  debug_veo_ = switches.on(util::Switch::DebugVeo);
  if (const std::optional<std::string_view> v = switches.text(util::Switch::LtjKeptLeadBytes)) {
    std::uint64_t bytes = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), bytes);
    if (ec == std::errc{} && end == v->data() + v->size()) kept_lead_bytes_ = bytes;
  }
  value_.assign(s_.var_count, 0);
  for (const auto& [var, node] : s_.pins) value_[var] = node;
  eids_.resize(s_.iterators.size());
  // One memo per label text, shared by every test of it.
  std::vector<std::string_view> memo_labels;
  label_memo_of_.resize(s_.var_filters.size());
  for (std::size_t v = 0; v < s_.var_filters.size(); ++v) {
    for (const FilterKind& f : s_.var_filters[v]) {
      std::uint32_t memo = 0;
      if (f.kind == FilterKind::Kind::Label) {
        const auto it = std::find(memo_labels.begin(), memo_labels.end(), std::string_view(f.label));
        memo = static_cast<std::uint32_t>(it - memo_labels.begin());
        if (it == memo_labels.end()) memo_labels.push_back(f.label);
      }
      label_memo_of_[v].push_back(memo);
    }
  }
  label_memos_.resize(memo_labels.size());
  label_reads_.assign(memo_labels.size(), 0);
  label_bits_.assign(memo_labels.size(), nullptr);
  // An edge needs no test of its own when its direction cannot differ from the pattern's
  // (every edge of the index is directed, or any direction matches), its label is the triple's
  // one alone and nothing else is asked of it.
  all_plain_ = true;
  for (std::size_t t = 0; t < s_.iterators.size(); ++t) {
    const EdgeKind kind = s_.edge_kinds[t];
    const bool direction = kind == EdgeKind::AnyDirection ||
                           ((kind == EdgeKind::Right || kind == EdgeKind::Left) && index_.directed_only());
    const bool label = s_.edge_reqs[t].kind != EdgeLabelReq::Kind::Free || single_label_;
    const bool plain = direction && label && s_.edge_tests[t] == nullptr;
    plain_.push_back(plain ? 1 : 0);
    if (!plain) all_plain_ = false;
  }
}

void LtjAlgorithm::set_value_test(std::span<const VarId> vars, const ValueTest* test) {
  value_test_ = test;
  tested_.assign(s_.var_count, 0);
  untested_ = 0;
  if (test == nullptr) return;
  std::vector<std::uint8_t> pinned(s_.var_count, 0);
  for (const auto& [var, node] : s_.pins) pinned[var] = 1;
  for (VarId v : vars) {
    if (tested_[v] || pinned[v]) continue;
    tested_[v] = 1;
    ++untested_;
  }
}

void LtjAlgorithm::set_edge_test(std::size_t t, const EdgeTest* test) {
  edge_value_tests_.resize(s_.iterators.size(), nullptr);
  edge_value_tests_[t] = test;
  if (test == nullptr) return;
  plain_[t] = 0;
  all_plain_ = false;
}

std::uint64_t LtjAlgorithm::min_size(VarId var) const {
  std::uint64_t best = kNoEstimate;
  const auto& its = s_.var_iters[var];
  for (std::size_t i = 0; i < its.size(); ++i) {
    best = std::min(best, s_.iterators[its[i]].subtree_size(s_.var_pos[var][i]));
  }
  return best;
}

ResultTuples LtjAlgorithm::run(std::uint64_t limit, Budget& budget, bool count_only) {
  ResultTuples out;
  out.var_count = s_.var_count;
  out.triple_count = s_.iterators.size();
  out_ = &out;
  limit_ = limit;
  budget_ = &budget;
  count_only_ = count_only;
  level_keys_.assign(veo_.size(), {});
  level_hints_.assign(veo_.size(), {});
  ahead_ = {};
  fused_pairs_.clear();
  any_large_ = false;
  // A test over pinned variables alone is decided before the search.
  if (value_test_ == nullptr || untested_ > 0 || (*value_test_)(value_)) search(0);
  out_ = nullptr;
  return out;
}

std::uint64_t LtjAlgorithm::run_streaming(Budget& budget, ResultSink sink) {
  ResultTuples out;
  out_ = &out;
  sink_ = &sink;
  limit_ = 0;
  budget_ = &budget;
  count_only_ = false;
  combo_.assign(s_.iterators.size(), 0);
  level_keys_.assign(veo_.size(), {});
  level_hints_.assign(veo_.size(), {});
  if (value_test_ == nullptr || untested_ > 0 || (*value_test_)(value_)) search(0);
  out_ = nullptr;
  sink_ = nullptr;
  return out.count;
}

TORVEL_LTJ_HOT bool LtjAlgorithm::search(std::size_t level) {
  if (limit_ != 0 && out_->count >= limit_) return false;
  if (budget_->expired()) return false;
  if (level == veo_.size()) return leaf();
  const VarId var = veo_.next(level);
  if (vec_ != nullptr && var == ranked_var_) return ranked_level(level, var);
  const auto& its = s_.var_iters[var];
  bool go_on = true;
  std::optional<VarId> last;
  const bool summable = this->summable();
  std::size_t fused = 0;
  if (summable && level + 2 == veo_.size()) {
    last = veo_.settled_next(level + 1);
    if (last) {
      fused = fused_pair(var, *last);
      if (!fused_pairs_[fused].fusable) last.reset();
    }
  }
  if (last) {
    const VarId lead = fused_lead(fused, var);
    go_on = count_two_levels(lead, lead == var ? *last : var);
  } else if (summable && level + 1 == veo_.size() && countable_last(var)) {
    go_on = count_last_level(var);
  } else if (its.size() == 1 && s_.iterators[its[0]].in_last_level()) {
    std::vector<std::uint32_t>& keys = level_keys_[level];
    s_.iterators[its[0]].seek_all_into(s_.var_pos[var][0], keys);
    for (std::uint32_t key : keys) {
      if (!visit(level, var, key)) {
        go_on = false;
        break;
      }
    }
  } else if (listable(var)) {
    std::vector<std::uint32_t>& keys = level_keys_[level];
    MergeHints* hints = nullptr;
    if (merge_) {
      // Binding a merged key tells each iterator where the merge met it.
      if (its.size() == 2 && level < level_hints_.size()) hints = &level_hints_[level];
      intersect_all(var, keys, hints);
    } else {
      // Each key of the shortest run is looked up in the others just before it is bound, so
      // that binding it reuses what the look-up found.
      const std::size_t lead = shortest_;
      s_.iterators[its[lead]].seek_all_into(s_.var_pos[var][lead], keys);
      for (std::uint32_t key : keys) {
        if (!others_contain(var, lead, key)) continue;
        if (!visit(level, var, key)) {
          go_on = false;
          break;
        }
      }
      keys.clear();
    }
    // Each key's subtree is long enough to push the next keys, their merge places and the
    // iterators' table entries for them out of the nearer caches, and the processor's own
    // read-ahead loses these streams among the subtree's scattered reads: they are asked for
    // a few keys ahead.
    constexpr std::size_t kKeysAhead = 8;
    const bool ahead = read_ahead_ && keys.size() > kKeysAhead;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (ahead && k + kKeysAhead < keys.size()) {
        const std::uint32_t next = keys[k + kKeysAhead];
        if (k + 2 * kKeysAhead < keys.size()) __builtin_prefetch(keys.data() + k + 2 * kKeysAhead);
        for (std::size_t i = 0; i < its.size(); ++i) s_.iterators[its[i]].prefetch_early(s_.var_pos[var][i], next);
        if (hints != nullptr && hints->kept && 2 * (k + 2 * kKeysAhead) < hints->at.size()) {
          __builtin_prefetch(hints->at.data() + 2 * (k + 2 * kKeysAhead));
        }
      }
      if (hints != nullptr && hints->kept) {
        for (std::size_t j = 0; j < 2; ++j) {
          const std::size_t i = hints->iters[j];
          s_.iterators[its[i]].hint(s_.var_pos[var][i], hints->views[j], hints->at[2 * k + j]);
        }
      }
      if (!visit(level, var, keys[k])) {
        go_on = false;
        break;
      }
    }
  } else {
    std::optional<std::uint32_t> v = seek(var, 0);
    while (v) {
      if (!visit(level, var, *v)) {
        go_on = false;
        break;
      }
      if (*v == kLastKey) break;
      v = seek(var, static_cast<std::uint64_t>(*v) + 1);
    }
  }
  veo_.done();
  return go_on;
}

TORVEL_LTJ_HOT bool LtjAlgorithm::visit(std::size_t level, VarId var, std::uint32_t key) {
  value_[var] = key;
  if (!check_filters(var, key)) return true;
  const bool tested = value_test_ != nullptr && tested_[var];
  if (tested) {
    if (--untested_ == 0 && !(*value_test_)(value_)) {
      ++untested_;
      return true;
    }
  }
  const auto& its = s_.var_iters[var];
  const auto& pos = s_.var_pos[var];
  for (std::size_t i = 0; i < its.size(); ++i) s_.iterators[its[i]].down(pos[i], key);
  // Ranking the two variables left is wasted when they are counted together: fused_lead
  // chooses which leads.
  const bool ranked = !fused_below(level);
  if (ranked) veo_.down(*this);
  ++visits_;
  const bool go_on = search(level + 1);
  if (ranked) veo_.up();
  for (std::size_t i = 0; i < its.size(); ++i) s_.iterators[its[i]].up();
  if (tested) ++untested_;
  return go_on;
}

bool LtjAlgorithm::listable(VarId var) {
  // Leaping skips what listing reads: it pays only when every run is long. A short run (the
  // common case in sparse graphs) is cheaper to read in full and check against the others,
  // by merging when they are short too, by a look-up per key when they are not.
  const auto& its = s_.var_iters[var];
  const auto& pos = s_.var_pos[var];
  std::uint64_t shortest = kNoEstimate, longest = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < its.size(); ++i) {
    if (!s_.iterators[its[i]].has_views()) return false;
  }
  for (std::size_t i = 0; i < its.size(); ++i) {
    const std::uint64_t n = s_.iterators[its[i]].run_length(pos[i]);
    if (n < shortest) {
      shortest = n;
      first = i;
    }
    longest = std::max(longest, n);
  }
  if (shortest > kShortRun && longest > 8 * shortest) return false;
  shortest_ = first;
  merge_ = longest <= kShortRun || longest <= 8 * shortest;
  return true;
}

bool LtjAlgorithm::countable_last(VarId var) const {
  // Binding the variable completes each of its triples, each met once.
  const auto& its = s_.var_iters[var];
  for (std::size_t i = 0; i < its.size(); ++i) {
    if (!s_.iterators[its[i]].has_views() || s_.iterators[its[i]].bound_count() != 2) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (its[j] == its[i]) return false;
    }
  }
  return !its.empty();
}

bool LtjAlgorithm::count_last_level(VarId var) {
  // The last variable of a count adds, per key its iterators share and its filters pass, the
  // product of the edge counts of all triples: those of its own triples per key, the others'
  // fixed by the levels above. Nothing is bound, so nothing below needs undoing.
  const auto& its = s_.var_iters[var];
  const auto& pos = s_.var_pos[var];
  const std::size_t n = its.size();
  if (views_.size() < n) views_.resize(n);
  for (std::size_t i = 0; i < n; ++i) views_[i] = s_.iterators[its[i]].keys(pos[i]);
  const std::uint64_t before = out_->count;
  const bool go_on = count_views(var, 1);
  scale_since(before, var, var);
  return go_on;
}

void LtjAlgorithm::scale_since(std::uint64_t before, VarId x, VarId y) {
  // The edge counts of the triples the last levels leave alone multiply every result below
  // them: read only once there is one, since most bindings of the levels above find none
  // (and each read is a look-up in the index).
  if (out_->count == before) return;
  const auto& xs = s_.var_iters[x];
  const auto& ys = s_.var_iters[y];
  std::uint64_t fixed = 1;
  for (std::size_t t = 0; t < s_.iterators.size(); ++t) {
    if (std::find(xs.begin(), xs.end(), t) != xs.end() || std::find(ys.begin(), ys.end(), t) != ys.end()) continue;
    fixed *= s_.iterators[t].current_eid_count();
    if (fixed == 0) break;
  }
  // Unsigned products wrap alike whether the factor is taken per result or once.
  out_->count = before + (out_->count - before) * fixed;
}

TORVEL_LTJ_HOT bool LtjAlgorithm::count_views(VarId var, std::uint64_t fixed) {
  const auto& its = s_.var_iters[var];
  const auto& pos = s_.var_pos[var];
  const std::size_t n = its.size();
  std::size_t lead = 0;
  std::uint64_t longest = 0;
  std::size_t tuples = 0, tries = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (views_[i].hi - views_[i].lo < views_[lead].hi - views_[lead].lo) lead = i;
    longest = std::max(longest, views_[i].hi - views_[i].lo);
    if (views_[i].tuples != nullptr) ++tuples;
    if (views_[i].seq != nullptr && s_.iterators[its[i]].compact_if() != nullptr) ++tries;
  }
  // One run, or two of comparable length in the same form: a plain merge.
  if (n <= 2 && (tuples == n || tries == n) && longest <= 8 * (views_[lead].hi - views_[lead].lo) + 64) {
    return count_two_runs(var, fixed, n);
  }
  std::vector<std::uint64_t>& at = view_at_;
  at.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) at[i] = views_[i].lo;
  std::uint64_t polls = 0;
  while (at[lead] < views_[lead].hi) {
    const std::uint32_t key = views_[lead].at(at[lead]);
    std::uint64_t product = fixed;
    bool shared = true;
    for (std::size_t i = 0; i < n; ++i) {
      const KeyView& v = views_[i];
      if (i != lead) {
        const std::uint64_t j = first_not_below(v, at[i], key);
        at[i] = j;
        if (j == v.hi) return true;
        if (v.at(j) != key) {
          shared = false;
          continue;
        }
      }
      if (!shared) continue;
      std::uint64_t next = 0;
      product *= s_.iterators[its[i]].eid_count_at(pos[i], v, at[i], next);
      if (i != lead) at[i] = next;
      else view_next_ = next;
    }
    // The lead moves past the key whether or not the others hold it.
    std::uint64_t next = at[lead] + 1;
    if (shared) {
      next = view_next_;
    } else {
      while (next < views_[lead].hi && views_[lead].at(next) == key) ++next;
    }
    at[lead] = next;
    if (shared && check_filters(var, key)) {
      value_[var] = key;
      ++visits_;
      out_->count += product;
    }
    if (++polls % 1024 == 0 && budget_->expired()) return false;
  }
  return true;
}

std::size_t LtjAlgorithm::fused_pair(VarId x, VarId y) {
  const VarId a = std::min(x, y), b = std::max(x, y);
  for (std::size_t i = 0; i < fused_pairs_.size(); ++i) {
    if (fused_pairs_[i].a == a && fused_pairs_[i].b == b) return i;
  }
  // Whether a pair fuses depends on which variables are bound above it, and those are all the
  // others whenever it is met: asked once per run.
  FusedPair pair{a, b};
  pair.fusable = fusable(a, b);
  const auto& as = s_.var_iters[a];
  const auto& bs = s_.var_iters[b];
  for (std::size_t i = 0; i < as.size(); ++i) {
    for (std::size_t j = 0; j < bs.size(); ++j) {
      if (as[i] != bs[j]) continue;
      // Two joint triples: no one table to keep.
      if (pair.joint >= 0 && static_cast<std::size_t>(pair.joint) != as[i]) {
        pair.joint = -1;
        return push_pair(pair);
      }
      pair.joint = static_cast<std::int32_t>(as[i]);
      pair.pos_a = s_.var_pos[a][i];
      pair.pos_b = s_.var_pos[b][j];
    }
  }
  return push_pair(pair);
}

std::size_t LtjAlgorithm::push_pair(FusedPair pair) {
  fused_pairs_.push_back(pair);
  return fused_pairs_.size() - 1;
}

bool LtjAlgorithm::tables_large(FusedPair& pair) {
  if (pair.large) return true;
  if (pair.joint < 0 || pair.small) return false;
  const CompactLtjIterator* joint = s_.iterators[static_cast<std::size_t>(pair.joint)].compact_if();
  if (joint == nullptr) return false;
  std::uint64_t bytes = 0;
  std::size_t filled = 0;
  for (const SpoPos pos : {pair.pos_a, pair.pos_b}) {
    const CompactLtjIterator::TableView t = joint->key_table(pos);
    if (t.bounds == nullptr) continue;
    bytes = std::max<std::uint64_t>(bytes, 8 * t.keys + t.values->bytes());
    ++filled;
  }
  // A table not filled yet is taken to be as large as the other one; once both are, the
  // answer is final.
  pair.large = 2 * bytes > kept_lead_bytes_;
  pair.small = !pair.large && filled == 2;
  if (pair.large) any_large_ = true;
  return pair.large;
}

bool LtjAlgorithm::fused_below(std::size_t level) {
  if (!any_large_ || level + 3 != veo_.size() || !summable()) return false;
  const std::optional<std::pair<VarId, VarId>> left = veo_.last_pair();
  if (!left) return false;
  FusedPair& pair = fused_pairs_[fused_pair(left->first, left->second)];
  return pair.fusable && tables_large(pair);
}

VarId LtjAlgorithm::fused_lead(std::size_t index, VarId chosen) {
  FusedPair* pair = &fused_pairs_[index];
  // Either variable may lead the two counted levels: the count is the same, and over all
  // bindings above, the keys each side reads are the edges between them either way. But each
  // side reads its own key table at random, and leading with whichever is shorter per binding
  // (as the order chooses) alternates between the two tables. While both fit in the caches
  // that costs nothing and the shorter side saves reads (most of all in a skewed graph); once
  // they do not, a large graph must hold both where one would do. Then the side whose sizes
  // have summed smaller so far keeps the lead, changing hands only past a margin, and a
  // binding whose other side is far shorter still takes it, as hubs repay.
  if (!kept_lead_ || !tables_large(*pair)) return chosen;
  const VarId a = pair->a, b = pair->b;
  if (pair->sum_a == 0 && pair->sum_b == 0) pair->lead_a = chosen == a;
  // Capped, so that a side without an estimate cannot swamp the sums.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 32;
  const std::uint64_t sa = std::min(min_size(a), kCap), sb = std::min(min_size(b), kCap);
  pair->sum_a += static_cast<double>(sa);
  pair->sum_b += static_cast<double>(sb);
  if (pair->lead_a && pair->sum_b * 8 < pair->sum_a * 7) {
    pair->lead_a = false;
  } else if (!pair->lead_a && pair->sum_a * 8 < pair->sum_b * 7) {
    pair->lead_a = true;
  }
  constexpr std::uint64_t kFarShorter = 4, kSlack = 64;
  if (pair->lead_a) return sb * kFarShorter + kSlack < sa ? b : a;
  return sa * kFarShorter + kSlack < sb ? a : b;
}

bool LtjAlgorithm::fusable(VarId x, VarId y) const {
  const auto& xs = s_.var_iters[x];
  const auto& ys = s_.var_iters[y];
  if (x == y || xs.empty() || ys.empty()) return false;
  for (std::size_t t = 0; t < s_.iterators.size(); ++t) {
    const auto cx = static_cast<std::size_t>(std::count(xs.begin(), xs.end(), t));
    const auto cy = static_cast<std::size_t>(std::count(ys.begin(), ys.end(), t));
    if (cx > 1 || cy > 1) return false;
    const LtjIterator& it = s_.iterators[t];
    if (cx + cy > 0 && !it.has_views()) return false;
    if (it.bound_count() + cx + cy != 3) return false;
  }
  return true;
}

TORVEL_LTJ_HOT bool LtjAlgorithm::count_two_levels(VarId x, VarId y) {
  // The triples of x alone are complete once x is bound: their edge counts multiply per key
  // of x. The joint triples (x and y) bind x to give y its keys; y's own are fixed meanwhile.
  const auto& xs = s_.var_iters[x];
  const auto& xp = s_.var_pos[x];
  const auto& ys = s_.var_iters[y];
  const auto& yp = s_.var_pos[y];
  const std::size_t nx = xs.size(), ny = ys.size();
  x_views_.resize(nx);
  x_at_.resize(nx);
  y_slot_.assign(nx, -1);
  if (views_.size() < ny) views_.resize(ny);
  std::size_t lead = 0;
  y_peek_.assign(nx, 0);
  for (std::size_t k = 0; k < nx; ++k) {
    x_views_[k] = s_.iterators[xs[k]].keys(xp[k]);
    x_at_[k] = x_views_[k].lo;
    const auto joint = std::find(ys.begin(), ys.end(), xs[k]);
    if (joint != ys.end()) {
      y_slot_[k] = static_cast<std::int32_t>(joint - ys.begin());
      y_peek_[k] = s_.iterators[xs[k]].peeks_after() ? 1 : 0;
    }
    if (x_views_[k].hi - x_views_[k].lo < x_views_[lead].hi - x_views_[lead].lo) lead = k;
  }
  std::size_t own = ny, owns = 0;
  for (std::size_t j = 0; j < ny; ++j) {
    if (std::find(xs.begin(), xs.end(), ys[j]) == xs.end()) {
      views_[j] = s_.iterators[ys[j]].keys(yp[j]);
      own = j;
      ++owns;
    }
  }
  // One joint iterator and one of y's own: the own keys are the same for every key of x, so
  // they are marked once and each joint run is read against the marks, without a merge (whose
  // every step is a branch the processor cannot foresee). Worth it unless the own run is long
  // next to what the keys of x will read, or x has too few keys to repay marking (each mark
  // reads an edge count, where a merge reads only the keys it shares).
  const std::uint64_t lead_len = x_views_[lead].hi - x_views_[lead].lo;
  bool marked = false;
  // Marking bits costs no edge counts: worth it for any number of keys of x.
  const std::uint64_t min_lead = read_ahead_ && own < ny && views_[own].single ? 1 : kMinMarkedLead;
  if (ny == 2 && owns == 1 && lead_len >= min_lead && views_[own].hi - views_[own].lo <= 16 * lead_len + 64) {
    marked = mark_keys(y, own);
  }
  const std::uint64_t before = out_->count;
  const bool go_on = count_x_keys(x, y, lead, 1, marked ? 1 - own : ny);
  if (marked) unmark_keys(own);
  scale_since(before, x, y);
  return go_on;
}

TORVEL_LTJ_HOT bool LtjAlgorithm::count_x_keys(VarId x, VarId y, std::size_t lead, std::uint64_t fixed, std::size_t marked_joint) {
  const auto& xs = s_.var_iters[x];
  const auto& xp = s_.var_pos[x];
  const auto& yp = s_.var_pos[y];
  const std::size_t nx = xs.size();
  // The joint iterators' reads for a key a few places ahead are started early: they are
  // scattered over the index, and waiting for each in turn is most of the cost.
  // Each read is started twice as far ahead as the one that tells where it lies.
  constexpr std::uint64_t kAhead = 4;
  const KeyView& lv = x_views_[lead];
  if (marked_bits_ && nx == 2 && marked_joint < s_.var_iters[y].size() && y_slot_[lead] < 0 && lv.seq != nullptr &&
      lv.single) {
    const std::size_t k = 1 - lead;
    const CompactLtjIterator* joint = s_.iterators[xs[k]].compact_if();
    if (y_peek_[k] && joint != nullptr) {
      const CompactLtjIterator::TableView table = joint->key_table(xp[k]);
      if (table.bounds != nullptr) return count_tabled(x, y, lv, table, fixed);
    }
  }
  const auto hint = [&](std::uint64_t at, bool early) {
    const std::uint32_t ahead = lv.at(at);
    if (early && read_ahead_) prefetch_filters(x, ahead);
    for (std::size_t k = 0; k < nx; ++k) {
      if (y_slot_[k] < 0) continue;
      if (early) {
        s_.iterators[xs[k]].prefetch_early(xp[k], ahead);
      } else {
        s_.iterators[xs[k]].prefetch(xp[k], ahead);
      }
    }
  };
  // A run of a few keys (a sparse graph's lists) ends before the reads started for its
  // first keys arrive. The keys that follow it in the trie are, when the levels above walk
  // in key order, the next runs this loop will read: the hints run on into them, and the next
  // call starts where they stopped. A hint for a key that never comes costs a wasted load.
  const std::uint64_t ahead_end = read_ahead_ && lv.seq != nullptr ? lv.seq->size() : lv.hi;
  std::uint64_t early_from = lv.lo, late_from = lv.lo;
  if (read_ahead_ && lv.seq != nullptr && ahead_.seq == lv.seq && ahead_.x == x) {
    if (ahead_.early > lv.lo && ahead_.early <= lv.lo + 2 * kAhead) early_from = ahead_.early;
    if (ahead_.late > lv.lo && ahead_.late <= lv.lo + kAhead) late_from = ahead_.late;
  }
  std::uint64_t polls = 0;
  std::uint64_t i = lv.lo;
  for (std::uint64_t a = early_from; a < ahead_end && a < i + 2 * kAhead; ++a) hint(a, true);
  for (std::uint64_t a = late_from; a < ahead_end && a < i + kAhead; ++a) hint(a, false);
  ahead_ = ReadAhead{lv.seq, x, std::min(ahead_end, i + 2 * kAhead), std::min(ahead_end, i + kAhead)};
  while (i < lv.hi) {
    const std::uint32_t key = lv.at(i);
    for (; ahead_.early < ahead_end && ahead_.early <= i + 2 * kAhead; ++ahead_.early) hint(ahead_.early, true);
    for (; ahead_.late < ahead_end && ahead_.late <= i + kAhead; ++ahead_.late) hint(ahead_.late, false);
    std::uint64_t product = fixed;
    std::uint64_t next = 0;
    if (y_slot_[lead] < 0) {
      product *= s_.iterators[xs[lead]].eid_count_at(xp[lead], lv, i, next);
    } else {
      next = run_end(lv, i);
    }
    i = next;
    // A joint iterator learns whether it holds the key when it binds it.
    bool shared = true;
    for (std::size_t k = 0; k < nx && shared; ++k) {
      if (k == lead || y_slot_[k] >= 0) continue;
      const KeyView& v = x_views_[k];
      const std::uint64_t j = first_not_below(v, x_at_[k], key);
      x_at_[k] = j;
      if (j == v.hi) return true;
      if (v.at(j) != key) {
        shared = false;
        break;
      }
      product *= s_.iterators[xs[k]].eid_count_at(xp[k], v, j, x_at_[k]);
    }
    if (shared) {
      for (std::size_t k = 0; k < nx; ++k) {
        if (y_slot_[k] < 0) continue;
        const auto slot = static_cast<std::size_t>(y_slot_[k]);
        if (y_peek_[k]) {
          views_[slot] = s_.iterators[xs[k]].keys_after(xp[k], key, yp[slot]);
        } else {
          s_.iterators[xs[k]].down(xp[k], key);
          views_[slot] = s_.iterators[xs[k]].keys(yp[slot]);
        }
        if (views_[slot].hi <= views_[slot].lo) shared = false;
      }
      bool go_on = true;
      if (shared) {
        value_[x] = key;
        if (check_filters(x, key)) {
          ++visits_;
          go_on = marked_joint < s_.var_iters[y].size() ? count_marked(y, product, marked_joint) : count_views(y, product);
        }
      }
      for (std::size_t k = 0; k < nx; ++k) {
        if (y_slot_[k] >= 0 && !y_peek_[k]) s_.iterators[xs[k]].up();
      }
      if (!go_on) return false;
    }
    if (++polls % 1024 == 0 && budget_->expired()) return false;
  }
  return true;
}

TORVEL_LTJ_HOT bool LtjAlgorithm::count_tabled(VarId x, VarId y, const KeyView& lv, const CompactLtjIterator::TableView& table,
                                std::uint64_t product) {
  // Each key of x costs reads at two scattered places (its table entry, then the packed keys
  // the entry points at), started two and one steps of kAhead keys before they are needed;
  // the hints run on past the run as count_x_keys' do. The filters of x are tested only for
  // a key that has a marked key below it: few do in a sparse graph, and the test reads a
  // third scattered place.
  constexpr std::uint64_t kAhead = 4;
  const std::uint32_t* bounds = table.bounds;
  const std::uint64_t keys = table.keys;
  const std::uint64_t* data = table.values->data().data();
  const std::uint64_t words = table.values->data().size();
  const std::uint64_t width = table.values->width();
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  const std::uint64_t* bits = mark_bits_.data();
  const std::uint64_t bit_words = mark_bits_.size();
  const std::uint64_t ahead_end = lv.seq->size();
  // A lone label test of x reads its memo in place: known, it needs no call.
  const std::vector<FilterKind>& x_filters = s_.var_filters[x];
  const std::vector<std::uint8_t>* x_memo = nullptr;
  if (x_filters.size() == 1 && x_filters[0].kind == FilterKind::Kind::Label) x_memo = &label_memos_[label_memo_of_[x][0]];
  const auto early = [&](std::uint64_t at) {
    const std::uint32_t key = lv.seq->get(at);
    if (key < keys) __builtin_prefetch(bounds + 2 * std::size_t{key});
  };
  const auto late = [&](std::uint64_t at) {
    const std::uint32_t key = lv.seq->get(at);
    if (key >= keys) return;
    const std::uint64_t word = (std::uint64_t{bounds[2 * std::size_t{key}]} * width) >> 6;
    if (word < words) __builtin_prefetch(data + word);
  };
  std::uint64_t i = lv.lo;
  if (ahead_.seq != lv.seq || ahead_.early <= i || ahead_.early > i + 2 * kAhead) ahead_.early = i;
  if (ahead_.seq != lv.seq || ahead_.late <= i || ahead_.late > i + kAhead) ahead_.late = i;
  ahead_.seq = lv.seq;
  ahead_.x = x;
  std::uint64_t polls = 0;
  for (; i < lv.hi; ++i) {
    for (; ahead_.early < ahead_end && ahead_.early <= i + 2 * kAhead; ++ahead_.early) early(ahead_.early);
    for (; ahead_.late < ahead_end && ahead_.late <= i + kAhead; ++ahead_.late) late(ahead_.late);
    if ((++polls & 1023) == 0 && budget_->expired()) return false;
    const std::uint32_t key = lv.seq->get(i);
    if (key >= keys) continue;
    const std::uint64_t lo = bounds[2 * std::size_t{key}], hi = bounds[2 * std::size_t{key} + 1];
    if (hi <= lo) continue;
    value_[x] = key;
    bool tested = false;
    for (std::uint64_t j = lo, off = lo * width; j < hi; ++j, off += width) {
      const std::uint32_t c = packed_key(data, off, width, mask);
      if ((c >> 6) < bit_words && ((bits[c >> 6] >> (c & 63)) & 1) != 0) {
        if (!tested) {
          const std::uint8_t known = x_memo != nullptr && key < x_memo->size() ? (*x_memo)[key] : 0;
          if (known == 2 || (known == 0 && !check_filters(x, key))) break;
          tested = true;
          ++visits_;
        }
        if (check_filters(y, c)) {
          value_[y] = c;
          ++visits_;
          out_->count += product;
        }
      }
      if ((++polls & 1023) == 0 && budget_->expired()) return false;
    }
  }
  return true;
}

bool LtjAlgorithm::mark_keys(VarId y, std::size_t own) {
  const KeyView& v = views_[own];
  if (v.hi <= v.lo) return false;
  const std::uint32_t last = v.at(v.hi - 1);
  if (last >= kMaxMarkedKey) return false;
  const LtjIterator& it = s_.iterators[s_.var_iters[y][own]];
  const SpoPos pos = s_.var_pos[y][own];
  marked_bits_ = v.single && read_ahead_;
  if (marked_bits_) {
    // Every count is 1: a bit a key, so that the table a large graph's keys are read against
    // at random stays in the nearer caches (an eighth of a byte a node, not four bytes).
    if (mark_bits_.size() <= last >> 6) mark_bits_.resize((std::size_t{last} >> 6) + 1, 0);
    for (std::uint64_t i = v.lo; i < v.hi; ++i) {
      const std::uint32_t key = v.seq->get(i);
      mark_bits_[key >> 6] |= std::uint64_t{1} << (key & 63);
    }
    return true;
  }
  if (marks_.size() <= last) marks_.resize(std::size_t{last} + 1, 0);
  if (v.single) {
    for (std::uint64_t i = v.lo; i < v.hi; ++i) {
      const std::uint32_t key = v.seq->get(i);
      marks_[key] = 1;
    }
    return true;
  }
  for (std::uint64_t i = v.lo; i < v.hi;) {
    std::uint64_t next = 0;
    const std::uint64_t n = it.eid_count_at(pos, v, i, next);
    if (n > 0xFFFFFFFFu) {
      for (std::uint64_t j = v.lo; j < i; ++j) marks_[v.at(j)] = 0;
      return false;
    }
    marks_[v.at(i)] = static_cast<std::uint32_t>(n);
    i = next;
  }
  return true;
}

void LtjAlgorithm::unmark_keys(std::size_t own) {
  const KeyView& v = views_[own];
  if (marked_bits_) {
    for (std::uint64_t i = v.lo; i < v.hi; ++i) mark_bits_[v.seq->get(i) >> 6] = 0;
    return;
  }
  if (v.tuples != nullptr) {
    for (std::uint64_t i = v.lo; i < v.hi; ++i) marks_[v.tuples[i].c[v.col]] = 0;
    return;
  }
  for (std::uint64_t i = v.lo; i < v.hi; ++i) marks_[v.seq->get(i)] = 0;
}

TORVEL_LTJ_HOT bool LtjAlgorithm::count_marked(VarId y, std::uint64_t fixed, std::size_t joint) {
  const KeyView& v = views_[joint];
  const std::uint32_t* marks = marks_.data();
  const std::uint64_t size = marks_.size();
  std::uint64_t polls = 0;
  const auto hit = [&](std::uint64_t i, std::uint32_t key, std::uint64_t& next) {
    // A key both runs hold: its joint edge count times the marked one.
    const std::uint64_t n = s_.iterators[s_.var_iters[y][joint]].eid_count_at(s_.var_pos[y][joint], v, i, next);
    if (check_filters(y, key)) {
      value_[y] = key;
      ++visits_;
      out_->count += fixed * n * marks[key];
    }
  };
  if (v.tuples != nullptr) {
    const Tuple* t = v.tuples;
    const std::size_t col = v.col;
    for (std::uint64_t i = v.lo; i < v.hi;) {
      const std::uint32_t key = t[i].c[col];
      if (key >= size || marks[key] == 0) {
        ++i;
      } else {
        hit(i, key, i);
      }
      if ((++polls & 1023) == 0 && budget_->expired()) return false;
    }
    return true;
  }
  // The packed keys are read in order, a thousand at a time between budget polls: each key
  // is the next `width` bits (IntSeq's layout), with no multiplication per key.
  const std::uint64_t* data = v.seq->data().data();
  const std::uint64_t width = v.seq->width();
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  if (marked_bits_) {
    const std::uint64_t* bits = mark_bits_.data();
    const std::uint64_t words = mark_bits_.size();
    for (std::uint64_t i = v.lo; i < v.hi;) {
      const std::uint64_t stop = std::min(v.hi, i + 1024);
      for (std::uint64_t off = i * width; i < stop; ++i, off += width) {
        const std::uint32_t key = packed_key(data, off, width, mask);
        if ((key >> 6) < words && ((bits[key >> 6] >> (key & 63)) & 1) != 0) {
          std::uint64_t next = 0;
          const std::uint64_t n = s_.iterators[s_.var_iters[y][joint]].eid_count_at(s_.var_pos[y][joint], v, i, next);
          if (check_filters(y, key)) {
            value_[y] = key;
            ++visits_;
            out_->count += fixed * n;
          }
        }
      }
      if (i < v.hi && budget_->expired()) return false;
    }
    return true;
  }
  for (std::uint64_t i = v.lo; i < v.hi;) {
    const std::uint64_t stop = std::min(v.hi, i + 1024);
    for (std::uint64_t off = i * width; i < stop; ++i, off += width) {
      const std::uint32_t key = packed_key(data, off, width, mask);
      if (key < size && marks[key] != 0) {
        std::uint64_t next = 0;
        hit(i, key, next);
      }
    }
    if (i < v.hi && budget_->expired()) return false;
  }
  return true;
}

namespace {

// The keys of a run of tuples: a key's entries are its tuples, one per edge id, so the edge
// count of the completed triple is the length of the key's run.
struct TupleRuns {
  const Tuple* tuples;
  std::size_t col;
  std::uint64_t lo, hi;

  std::uint32_t key(std::uint64_t i) const { return tuples[i].c[col]; }
  std::uint64_t end_of(std::uint64_t i, std::uint32_t k) const {
    std::uint64_t e = i + 1;
    while (e < hi && tuples[e].c[col] == k) ++e;
    return e;
  }
  std::uint64_t count(std::uint64_t i, std::uint64_t end, std::uint32_t) const { return end - i; }
};

// The keys of a trie block, each once; the edge count is looked up per key.
struct TrieRuns {
  const IntSeq* seq;
  const CompactLtjIterator* it;
  SpoPos pos;
  std::uint64_t lo, hi;
  bool single;  // one edge id per key (KeyView::single)

  std::uint32_t key(std::uint64_t i) const { return seq->get(i); }
  std::uint64_t end_of(std::uint64_t i, std::uint32_t) const { return i + 1; }
  std::uint64_t count(std::uint64_t i, std::uint64_t, std::uint32_t k) const {
    return single ? 1 : it->eid_count_below(pos, k, i);
  }
};

}  // namespace

template <class RunsA, class RunsB>
TORVEL_LTJ_HOT bool LtjAlgorithm::count_runs(VarId var, std::uint64_t fixed, const RunsA& a, const RunsB* b) {
  std::uint64_t i = a.lo, j = b != nullptr ? b->lo : 0;
  std::uint64_t polls = 0;
  while (i < a.hi) {
    const std::uint32_t key = a.key(i);
    const std::uint64_t ie = a.end_of(i, key);
    const std::uint64_t at = i;
    i = ie;
    std::uint64_t jb = 0, je = 0;
    if (b != nullptr) {
      while (j < b->hi && b->key(j) < key) ++j;
      if (j == b->hi) break;
      if (b->key(j) != key) continue;
      jb = j;
      je = b->end_of(j, key);
      j = je;
    }
    if (check_filters(var, key)) {
      std::uint64_t count = a.count(at, ie, key);
      if (b != nullptr) count *= b->count(jb, je, key);
      value_[var] = key;
      ++visits_;
      out_->count += fixed * count;
    }
    if (++polls % 1024 == 0 && budget_->expired()) return false;
  }
  return true;
}

bool LtjAlgorithm::count_two_runs(VarId var, std::uint64_t fixed, std::size_t n) {
  const auto& its = s_.var_iters[var];
  const auto& pos = s_.var_pos[var];
  const KeyView& va = views_[0];
  if (va.tuples != nullptr) {
    const TupleRuns a{va.tuples, va.col, va.lo, va.hi};
    if (n == 1) return count_runs<TupleRuns, TupleRuns>(var, fixed, a, nullptr);
    const KeyView& vb = views_[1];
    const TupleRuns b{vb.tuples, vb.col, vb.lo, vb.hi};
    return count_runs(var, fixed, a, &b);
  }
  const TrieRuns a{va.seq, s_.iterators[its[0]].compact_if(), pos[0], va.lo, va.hi, va.single};
  if (n == 1) return count_runs<TrieRuns, TrieRuns>(var, fixed, a, nullptr);
  const KeyView& vb = views_[1];
  const TrieRuns b{vb.seq, s_.iterators[its[1]].compact_if(), pos[1], vb.lo, vb.hi, vb.single};
  return count_runs(var, fixed, a, &b);
}

bool LtjAlgorithm::others_contain(VarId var, std::size_t lead, std::uint32_t key) const {
  const auto& its = s_.var_iters[var];
  const auto& pos = s_.var_pos[var];
  for (std::size_t i = 0; i < its.size(); ++i) {
    if (i != lead && !s_.iterators[its[i]].contains(pos[i], key)) return false;
  }
  return true;
}

void LtjAlgorithm::intersect_all(VarId var, std::vector<std::uint32_t>& keys, MergeHints* hints) {
  const auto& its = s_.var_iters[var];
  const auto& pos = s_.var_pos[var];
  if (hints != nullptr) {
    hints->kept = its.size() == 2;
    hints->at.clear();
  }
  if (its.size() == 1) {
    s_.iterators[its[0]].seek_all_into(pos[0], keys);
    return;
  }
  const KeyView lead = s_.iterators[its[shortest_]].keys(pos[shortest_]);
  keys.clear();
  bool first = true;
  for (std::size_t i = 0; i < its.size(); ++i) {
    if (i == shortest_) continue;
    const KeyView other = s_.iterators[its[i]].keys(pos[i]);
    std::uint64_t j = other.lo;
    if (first) {
      first = false;
      std::vector<std::uint64_t>* at = nullptr;
      if (hints != nullptr && hints->kept) {
        hints->iters = {shortest_, i};
        hints->views = {lead, other};
        at = &hints->at;
      }
      if (lead.tuples != nullptr && other.tuples != nullptr) {
        merge_keys(keys, lead.lo, lead.hi, other.lo, other.hi, [&lead](std::uint64_t k) { return lead.tuples[k].c[lead.col]; },
                   [&other](std::uint64_t k) { return other.tuples[k].c[other.col]; }, at);
      } else {
        merge_keys(keys, lead.lo, lead.hi, other.lo, other.hi, [&lead](std::uint64_t k) { return lead.at(k); },
                   [&other](std::uint64_t k) { return other.at(k); }, at);
      }
      continue;
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < keys.size() && j < other.hi; ++k) {
      const std::uint32_t key = keys[k];
      while (j < other.hi && other.at(j) < key) ++j;
      if (j < other.hi && other.at(j) == key) keys[kept++] = key;
    }
    keys.resize(kept);
    if (keys.empty()) break;
  }
}

std::optional<std::uint32_t> LtjAlgorithm::seek(VarId var, std::uint64_t from) {
  const auto& its = s_.var_iters[var];
  const auto& pos = s_.var_pos[var];
  const std::size_t n = its.size();
  std::optional<std::uint32_t> v = s_.iterators[its[0]].leap(pos[0], from);
  if (n == 1 || !v) return v;
  std::size_t agree = 1;
  for (std::size_t i = 1;; ++i) {
    const std::size_t k = i % n;
    const std::optional<std::uint32_t> w = s_.iterators[its[k]].leap(pos[k], *v);
    if (!w) return std::nullopt;
    if (*w == *v) {
      if (++agree == n) return v;
    } else {
      v = w;
      agree = 1;
    }
  }
}

void LtjAlgorithm::prefetch_filters(VarId var, std::uint32_t value) const {
  const std::vector<FilterKind>& filters = s_.var_filters[var];
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (filters[i].kind != FilterKind::Kind::Label) continue;
    const std::vector<std::uint8_t>& known = label_memos_[label_memo_of_[var][i]];
    if (value < known.size()) __builtin_prefetch(known.data() + value);
  }
}

bool LtjAlgorithm::check_filters(VarId var, std::uint32_t value) {
  const std::vector<FilterKind>& filters = s_.var_filters[var];
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const FilterKind& f = filters[i];
    if (f.kind == FilterKind::Kind::Label) {
      if (!label_holds(label_memo_of_[var][i], f.label, value)) return false;
    } else if (!eval_filter(f, value)) {
      return false;
    }
  }
  return true;
}

bool LtjAlgorithm::label_holds(std::uint32_t memo, std::string_view label, NodeId n) {
  // A node meets the same label test at every level and in every branch: the answer is read
  // from the store once per node and run.
  std::vector<std::uint8_t>& known = label_memos_[memo];
  if (n < known.size() && known[n] != 0) return known[n] == 1;
  // A search of a few nodes (one of many pinned runs) never reads enough for the list below:
  // the caller's bitmap, kept over all of them, answers instead of the node's record.
  if (label_bits_[memo] == nullptr) label_bits_[memo] = tests_.node_label_bits(label);
  if (const std::vector<bool>* bits = label_bits_[memo]) return n < bits->size() && (*bits)[n];
  // Reading nodes one by one costs a scattered record read each: once a run has read as many
  // as a sixty-fourth of the label's list (asked after a few hundred reads, then every few
  // thousand), the list marks them all.
  const std::uint64_t reads = n < kMaxMemoNodes ? ++label_reads_[memo] : 0;
  if ((reads == 256 || reads % 4096 == 0) && reads != 0 && fill_label_memo(memo, label)) {
    if (n < known.size() && known[n] != 0) return known[n] == 1;
  }
  store_.node_label_names(n, names_);
  const bool holds = std::find(names_.begin(), names_.end(), label) != names_.end();
  if (n < kMaxMemoNodes) {
    if (n >= known.size()) known.resize(std::max<std::size_t>(n + 1, std::min<std::size_t>(2 * known.size(), kMaxMemoNodes)), 0);
    known[n] = holds ? 1 : 2;
  }
  return holds;
}

bool LtjAlgorithm::fill_label_memo(std::uint32_t memo, std::string_view label) {
  const std::optional<std::span<const NodeId>> nodes = store_.stored_nodes_with_label(label);
  if (!nodes || label_reads_[memo] < nodes->size() / 64) return false;
  std::vector<std::uint8_t>& known = label_memos_[memo];
  std::size_t end = known.size();
  if (!nodes->empty()) end = std::max<std::size_t>(end, std::size_t{nodes->back()} + 1);
  end = std::min(end, kMaxMemoNodes);
  // Every node below `end` not listed does not carry the label.
  known.assign(end, 2);
  for (NodeId n : *nodes) {
    if (n >= end) break;
    known[n] = 1;
  }
  label_reads_[memo] = 0;
  return true;
}

bool LtjAlgorithm::eval_filter(const FilterKind& f, NodeId n) {
  switch (f.kind) {
    case FilterKind::Kind::Label:
      // The node's actual labels: one without labels carries none of them.
      store_.node_label_names(n, names_);
      return std::find(names_.begin(), names_.end(), f.label) != names_.end();
    case FilterKind::Kind::Compare: {
      const std::optional<model::Value> v = store_.node_prop(n, f.prop);
      return v && cmp_values(*v, f.op, f.value);
    }
    case FilterKind::Kind::IdSet: return f.ids && std::binary_search(f.ids->begin(), f.ids->end(), n);
    case FilterKind::Kind::Element: return tests_.node(n, *f.desc);
  }
  return false;
}

bool LtjAlgorithm::pins_pass() {
  for (const auto& [var, node] : s_.pins) {
    if (!check_filters(var, node)) return false;
  }
  return true;
}

bool LtjAlgorithm::free_label_admits(EdgeId e, std::uint32_t bound_label) {
  // An edge with several labels sits in the index once per label: it is reported at its
  // smallest label id only.
  if (single_label_) return true;
  // From the labels' bitmaps where the stored labels stand: the edge is reported where no label
  // of a smaller id carries it. Its record read per edge costs a read of the file.
  if (!free_label_bits_made_) {
    free_label_bits_made_ = true;
    std::vector<const std::vector<bool>*> bits;
    for (const std::string& name : index_.labels()) {
      const std::vector<bool>* b = name.empty() ? nullptr : store_.stored_label_bits(true, name, true);
      if (!name.empty() && b == nullptr) {
        bits.clear();
        break;
      }
      bits.push_back(b);
    }
    if (bits.size() == index_.labels().size()) free_label_bits_ = std::move(bits);
  }
  if (free_label_bits_) {
    const std::vector<const std::vector<bool>*>& bits = *free_label_bits_;
    for (std::uint32_t id = 0; id < bound_label && id < bits.size(); ++id) {
      if (bits[id] != nullptr && e < bits[id]->size() && (*bits[id])[e]) return false;
    }
    return true;
  }
  store_.edge_label_names(e, names_);
  std::optional<std::uint32_t> canonical;
  if (names_.empty()) {
    canonical = index_.label_id("");
  } else {
    for (std::string_view name : names_) {
      const std::optional<std::uint32_t> id = index_.label_id(name);
      if (id && (!canonical || *id < *canonical)) canonical = id;
    }
  }
  return !canonical || *canonical == bound_label;
}

bool LtjAlgorithm::keep_edge(std::size_t t, EdgeId e) {
  switch (s_.edge_kinds[t]) {
    case EdgeKind::Right:
    case EdgeKind::Left:
      // An index of directed edges alone needs no look-up of the edge's kind.
      if (!directed_only_ && !store_.is_directed(e)) return false;
      break;
    case EdgeKind::Undirected:
      if (store_.is_directed(e)) return false;
      break;
    case EdgeKind::AnyDirection: break;
  }
  const EdgeLabelReq& req = s_.edge_reqs[t];
  if (req.kind == EdgeLabelReq::Kind::Free && !free_label_admits(e, value_[req.var])) return false;
  // Check requirements and label expressions of free labels are tested here, with the rest of
  // the edge pattern.
  const syntax::Descriptor* d = s_.edge_tests[t];
  if (d != nullptr && !tests_.edge(e, *d)) return false;
  return edge_value_tests_.empty() || edge_value_tests_[t] == nullptr || (*edge_value_tests_[t])(e);
}

TORVEL_LTJ_HOT bool LtjAlgorithm::leaf() {
  const std::size_t triples = s_.iterators.size();
  std::uint64_t combinations = 1;
  if (count_only_ && all_plain_) {
    // Every edge of a bound triple is kept: only their numbers matter.
    for (std::size_t t = 0; t < triples; ++t) {
      const std::uint64_t n = s_.iterators[t].current_eid_count();
      if (n == 0) return true;
      combinations *= n;
    }
    const std::uint64_t room = limit_ == 0 ? combinations : std::min(combinations, limit_ - out_->count);
    out_->count += room;
    return limit_ == 0 || out_->count < limit_;
  }
  for (std::size_t t = 0; t < triples; ++t) {
    // A count needs the edge ids only of triples whose edges are tested one by one.
    if (count_only_ && plain_[t]) {
      const std::uint64_t n = s_.iterators[t].current_eid_count();
      if (n == 0) return true;
      combinations *= n;
      continue;
    }
    std::vector<std::uint32_t>& ids = eids_[t];
    s_.iterators[t].current_eids_into(ids);
    std::size_t kept = 0;
    for (std::uint32_t e : ids) {
      if (keep_edge(t, e)) ids[kept++] = e;
    }
    ids.resize(kept);
    if (kept == 0) return true;
    combinations *= kept;
  }
  if (count_only_) {
    const std::uint64_t room = limit_ == 0 ? combinations : std::min(combinations, limit_ - out_->count);
    out_->count += room;
    return limit_ == 0 || out_->count < limit_;
  }
  for (std::uint64_t k = 0; k < combinations; ++k) {
    ++out_->count;
    if (sink_ != nullptr) {
      std::uint64_t rest = k;
      for (std::size_t t = 0; t < triples; ++t) {
        const std::size_t len = eids_[t].size();
        combo_[t] = eids_[t][rest % len];
        rest /= len;
      }
      if (!(*sink_)(value_, combo_)) return false;
      continue;
    }
    out_->values.insert(out_->values.end(), value_.begin(), value_.end());
    std::uint64_t rest = k;
    for (std::size_t t = 0; t < triples; ++t) {
      const std::size_t len = eids_[t].size();
      out_->edge_ids.push_back(eids_[t][rest % len]);
      rest /= len;
    }
    if (limit_ != 0 && out_->count >= limit_) return false;
  }
  if (vec_ != nullptr) ranked_leaf(combinations);
  return true;
}

}  // namespace torvel::runtime::ltj
