#include "runtime/ltj/algorithm.h"

#include <algorithm>

#include "runtime/compare.h"
#include "runtime/ltj/tuple.h"
#include "util/error.h"

namespace torvel::runtime::ltj {

namespace {
constexpr std::uint32_t kLastKey = 0xFFFFFFFFu;

// Appends to `out` the keys two ascending runs share, each once (a run may repeat a key).
template <class KeyA, class KeyB>
void merge_keys(std::vector<std::uint32_t>& out, std::uint64_t a, std::uint64_t a_end, std::uint64_t b,
                std::uint64_t b_end, KeyA key_a, KeyB key_b) {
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
      if (out.empty() || out.back() != x) out.push_back(x);
      if (++a == a_end || ++b == b_end) return;
      x = key_a(a);
      y = key_b(b);
    }
  }
}

}  // namespace

LtjAlgorithm::LtjAlgorithm(Setup setup, const store::LazyGraphStore& store, const TripleIndex& index,
                           ElementTests& tests)
    : s_(std::move(setup)), store_(store), index_(index), tests_(tests), veo_(Veo::simple({})) {
  single_label_ = index_.labels().size() <= 1;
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
  // An edge needs no test of its own when its direction cannot differ from the pattern's
  // (every edge of the index is directed, or any direction matches), its label is the triple's
  // one alone and nothing else is asked of it.
  all_plain_ = true;
  for (std::size_t t = 0; t < s_.iterators.size(); ++t) {
    const EdgeKind kind = s_.edge_kinds[t];
    const bool direction = kind == EdgeKind::AnyDirection ||
                           ((kind == EdgeKind::Right || kind == EdgeKind::Left) && index_.directed_only());
    const bool label = s_.edge_reqs[t].kind != EdgeLabelReq::Kind::Free || single_label_;
    if (!direction || !label || s_.edge_tests[t] != nullptr) all_plain_ = false;
  }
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
  search(0);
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
  search(0);
  out_ = nullptr;
  sink_ = nullptr;
  return out.count;
}

bool LtjAlgorithm::search(std::size_t level) {
  if (limit_ != 0 && out_->count >= limit_) return false;
  if (budget_->expired()) return false;
  if (level == veo_.size()) return leaf();
  const VarId var = veo_.next(level);
  if (vec_ != nullptr && var == ranked_var_) return ranked_level(level, var);
  const auto& its = s_.var_iters[var];
  bool go_on = true;
  if (count_only_ && all_plain_ && limit_ == 0 && level + 1 == veo_.size() && countable_last(var)) {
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
    if (merge_) {
      intersect_all(var, keys);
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
    for (std::uint32_t key : keys) {
      if (!visit(level, var, key)) {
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

bool LtjAlgorithm::visit(std::size_t level, VarId var, std::uint32_t key) {
  value_[var] = key;
  if (!check_filters(var, key)) return true;
  const auto& its = s_.var_iters[var];
  const auto& pos = s_.var_pos[var];
  for (std::size_t i = 0; i < its.size(); ++i) s_.iterators[its[i]].down(pos[i], key);
  veo_.down(*this);
  ++visits_;
  const bool go_on = search(level + 1);
  veo_.up();
  for (std::size_t i = 0; i < its.size(); ++i) s_.iterators[its[i]].up();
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
  std::uint64_t fixed = 1;
  for (std::size_t t = 0; t < s_.iterators.size(); ++t) {
    if (std::find(its.begin(), its.end(), static_cast<std::uint32_t>(t)) != its.end()) continue;
    const std::uint64_t n = s_.iterators[t].current_eid_count();
    if (n == 0) return true;
    fixed *= n;
  }
  const std::size_t n = its.size();
  if (views_.size() < n) views_.resize(n);
  std::size_t lead = 0;
  std::uint64_t longest = 0;
  std::size_t tuples = 0, tries = 0;
  for (std::size_t i = 0; i < n; ++i) {
    views_[i] = s_.iterators[its[i]].keys(pos[i]);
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
        // Gallop to the first entry not below the key.
        std::uint64_t j = at[i];
        if (j < v.hi && v.at(j) < key) {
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
          j = lo;
        }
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

  std::uint32_t key(std::uint64_t i) const { return seq->get(i); }
  std::uint64_t end_of(std::uint64_t i, std::uint32_t) const { return i + 1; }
  std::uint64_t count(std::uint64_t i, std::uint64_t, std::uint32_t k) const { return it->eid_count_below(pos, k, i); }
};

}  // namespace

template <class RunsA, class RunsB>
bool LtjAlgorithm::count_runs(VarId var, std::uint64_t fixed, const RunsA& a, const RunsB* b) {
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
  const TrieRuns a{va.seq, s_.iterators[its[0]].compact_if(), pos[0], va.lo, va.hi};
  if (n == 1) return count_runs<TrieRuns, TrieRuns>(var, fixed, a, nullptr);
  const KeyView& vb = views_[1];
  const TrieRuns b{vb.seq, s_.iterators[its[1]].compact_if(), pos[1], vb.lo, vb.hi};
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

void LtjAlgorithm::intersect_all(VarId var, std::vector<std::uint32_t>& keys) {
  const auto& its = s_.var_iters[var];
  const auto& pos = s_.var_pos[var];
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
      if (lead.tuples != nullptr && other.tuples != nullptr) {
        merge_keys(keys, lead.lo, lead.hi, other.lo, other.hi, [&lead](std::uint64_t k) { return lead.tuples[k].c[lead.col]; },
                   [&other](std::uint64_t k) { return other.tuples[k].c[other.col]; });
      } else {
        merge_keys(keys, lead.lo, lead.hi, other.lo, other.hi, [&lead](std::uint64_t k) { return lead.at(k); },
                   [&other](std::uint64_t k) { return other.at(k); });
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
  store_.node_label_names(n, names_);
  const bool holds = std::find(names_.begin(), names_.end(), label) != names_.end();
  if (n < kMaxMemoNodes) {
    if (n >= known.size()) known.resize(std::max<std::size_t>(n + 1, std::min<std::size_t>(2 * known.size(), kMaxMemoNodes)), 0);
    known[n] = holds ? 1 : 2;
  }
  return holds;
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
      if (!store_.is_directed(e)) return false;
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
  return d == nullptr || tests_.edge(e, *d);
}

bool LtjAlgorithm::leaf() {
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
