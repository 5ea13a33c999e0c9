/*
 * Works out the order in which a join binds its variables, either as one sorted list or one level
 * at a time. Filters become weights, and the weights, with the sizes the iterators report, become
 * the ranking. In the adaptive case next() takes a candidate, down() and up() bracket the work
 * below each of its values, and done() gives the candidate back once the values run out. These
 * calls must nest like a stack, because the depth, the chosen list, the candidate list and the
 * undo log are all unwound from their newest end.
 */
#include "runtime/ltj/veo.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace torvel::runtime::ltj {

namespace {

// Keeps a filtered weight at 2 or more, since weight 1 has its own meaning in is_deferred() and
// wants_adaptive(). With div 10, n = 1000 gives 100, while n = 29 gives 2.
std::uint64_t scaled(std::uint64_t n, std::uint64_t div) {
  const std::uint64_t w = n / div;
  return w < 3 ? 2 : w;
}

// A lonely variable joins nothing, so listing it early would only multiply the levels below it.
// One of weight 1 adds hardly any rows and stays among the joined variables.
bool is_deferred(const VeoEntry& e) { return e.lonely && e.weight != 1; }

}  // namespace

std::vector<std::uint64_t> estimate_var_weights(std::size_t var_count, std::span<const FilterKind> filters,
                                                std::uint64_t n) {
  if (n == 0) n = 1;
  enum : std::uint8_t { kEq = 1, kIdSet = 2, kRange = 4, kLabel = 8 };
  // Kinds of filter are gathered as bits first, so the result depends neither on the order of the
  // filters nor on how many of one kind there are.
  std::vector<std::uint8_t> has(var_count, 0);
  for (const FilterKind& f : filters) {
    // A filter on a variable outside the table is ignored; the index below relies on this.
    if (f.var >= var_count) continue;
    switch (f.kind) {
      case FilterKind::Kind::Compare:
        switch (f.op) {
          case syntax::BinOp::Eq: has[f.var] |= kEq; break;
          case syntax::BinOp::Lt:
          case syntax::BinOp::Gt:
          case syntax::BinOp::Le:
          case syntax::BinOp::Ge:
          case syntax::BinOp::Ne: has[f.var] |= kRange; break;
          default: break;
        }
        break;
      case FilterKind::Kind::IdSet: has[f.var] |= kIdSet; break;
      case FilterKind::Kind::Label: has[f.var] |= kLabel; break;
      case FilterKind::Kind::Element: break;
    }
  }
  std::vector<std::uint64_t> weights(var_count, n);
  // The strongest kind wins and kinds do not combine. With n = 1000, an equality gives 1, an id
  // set 2, a range 100, a label 250 and no filter 1000; a variable with both a label and a range
  // gets 100.
  for (std::size_t v = 0; v < var_count; ++v) {
    if (has[v] & kEq) {
      weights[v] = 1;
    } else if (has[v] & kIdSet) {
      weights[v] = 2;
    } else if (has[v] & kRange) {
      weights[v] = scaled(n, 10);
    } else if (has[v] & kLabel) {
      weights[v] = scaled(n, 4);
    }
  }
  return weights;
}

bool adaptive_requested(const util::Switches& switches) {
  const std::optional<std::string_view> v = switches.text(util::Switch::Veo);
  // A missing value or one of another length means adaptive. The length test also keeps the loop
  // below within both strings.
  if (!v || v->size() != 6) return true;
  static constexpr char kSimple[] = "simple";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = (*v)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSimple[i]) return true;
  }
  return false;
}

Veo Veo::simple(std::span<const VeoEntry> entries) {
  std::vector<VeoEntry> sorted(entries.begin(), entries.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const VeoEntry& a, const VeoEntry& b) {
    const bool da = is_deferred(a);
    const bool db = is_deferred(b);
    // When just one of the two is deferred, a goes first exactly if b is the deferred one. Weights
    // are compared only inside a group, and the stable sort leaves ties in entry order.
    if (da != db) return db;
    return a.weight < b.weight;
  });
  Veo v;
  for (const VeoEntry& e : sorted) v.order_.push_back(e.var);
  return v;
}

// Adaptive ordering is called for when at least two variables compete in one group: joined with
// weight above 1, deferred, or weight 1. One heavy joined variable with one deferred variable
// gives false, as their order is already fixed.
bool Veo::wants_adaptive(std::span<const VeoEntry> entries) {
  if (entries.empty()) return false;
  std::size_t heavy_joined = 0, deferred = 0, points = 0;
  for (const VeoEntry& e : entries) {
    if (!e.lonely && e.weight != 1) ++heavy_joined;
    if (is_deferred(e)) ++deferred;
    if (e.weight == 1) ++points;
  }
  return heavy_joined > 1 || deferred > 1 || points >= 2;
}

Veo Veo::adaptive(std::span<const VeoEntry> entries, const std::vector<std::vector<VarId>>& neighbours,
                  const SizeSource& sizes, std::optional<std::pair<VarId, VarId>> ranked_after,
                  std::span<const TripleShape> shapes) {
  Veo v;
  v.adaptive_ = true;
  std::size_t max_var = 0;
  for (const VeoEntry& e : entries) max_var = std::max<std::size_t>(max_var, e.var + 1u);
  max_var = std::max(max_var, neighbours.size());
  v.info_of_.assign(max_var, -1);
  struct Deferred {
    VarId var;
    std::uint64_t size, weight;
  };
  std::vector<Deferred> deferred;
  for (const VeoEntry& e : entries) {
    // The weight caps the size, so a variable with 500 keys under an equality test starts at 1.
    const std::uint64_t size = std::min(sizes.min_size(e.var), e.weight);
    if (is_deferred(e)) {
      deferred.push_back({e.var, size, e.weight});
    } else {
      v.info_of_[e.var] = static_cast<std::int32_t>(v.infos_.size());
      const bool waits = ranked_after && ranked_after->first == e.var;
      v.infos_.push_back({{}, size, e.weight, false, waits, waits ? ranked_after->second : VarId{0}, e.var});
    }
  }
  // This needs a second pass because a neighbour may come later in the entries and have no info
  // until the first pass ends. Deferred and unlisted variables are dropped here, which lets down()
  // index info_of_ without a check.
  for (VarInfo& info : v.infos_) {
    if (info.var >= neighbours.size()) continue;
    for (VarId n : neighbours[info.var]) {
      if (n != info.var && n < v.info_of_.size() && v.info_of_[n] >= 0) info.neighbours.push_back(n);
    }
  }
  // Deferred variables are ranked once, by their sizes before anything is bound; down() never
  // updates them.
  std::stable_sort(deferred.begin(), deferred.end(), [](const Deferred& a, const Deferred& b) {
    return a.size != b.size ? a.size < b.size : a.weight < b.weight;
  });
  for (const Deferred& d : deferred) v.deferred_.push_back(d.var);
  for (std::uint32_t i = 0; i < v.infos_.size(); ++i) v.candidates_.push_back(i);
  // One variable leaves nothing to rank, and the table doubles with each further one: ten infos
  // take 1024 subsets times 10 entries. Without the table gain_ stays empty, which next() reads as
  // no costing.
  if (!shapes.empty() && v.infos_.size() >= 2 && v.infos_.size() <= kMaxCostedVars) {
    v.shapes_.assign(shapes.begin(), shapes.end());
    v.uses_.resize(v.infos_.size());
    for (std::uint32_t t = 0; t < v.shapes_.size(); ++t) {
      for (std::uint8_t p = 0; p < 3; ++p) {
        const std::int16_t var = v.shapes_[t].vars[p];
        if (var < 0 || static_cast<std::size_t>(var) >= v.info_of_.size() || v.info_of_[var] < 0) continue;
        v.uses_[static_cast<std::size_t>(v.info_of_[var])].emplace_back(t, p);
      }
    }
    v.cost_completions();
  }
  return v;
}

// For example, two triples with fan-outs 10 and 20 over a domain of 50 give work 10 and out 50 *
// 0.2 * 0.4 = 4.
Veo::Estimate Veo::estimate(std::size_t i, std::uint32_t mask) const {
  // Each triple alone lets through its fan-out from the positions bound so far (its average
  // degree), or its distinct keys when none is bound; listing costs the smallest of them.
  // Taken as independent, together they let through the domain (the most keys a position of
  // the variable takes) times the product of their shares of it.
  const VarId var = infos_[i].var;
  const auto fan_out = [&](const TripleShape& s, std::size_t p) {
    const double keys = static_cast<double>(std::max<std::uint64_t>(s.keys[p], 1));
    double bound = 1;
    bool any = false;
    for (std::size_t q = 0; q < 3; ++q) {
      const std::int16_t u = s.vars[q];
      // Constants are skipped because the shape's counts are already taken under them.
      if (q == p || u < 0 || u == var) continue;
      const std::int32_t k = static_cast<std::size_t>(u) < info_of_.size() ? info_of_[static_cast<std::size_t>(u)] : -1;
      if (k >= 0 && ((mask >> k) & 1u) != 0) {
        bound *= static_cast<double>(std::max<std::uint64_t>(s.keys[q], 1));
        any = true;
      }
    }
    // With 1000 pairs and 100 keys at the one bound position, the fan-out is 10. The cap at keys
    // matters when few positions are bound or the keys are few.
    return std::min(any ? static_cast<double>(s.pairs) / bound : keys, keys);
  };
  double domain = 1;
  for (const auto& [t, p] : uses_[i]) {
    domain = std::max(domain, static_cast<double>(shapes_[t].keys[p]));
  }
  double work = domain, out = domain;
  for (const auto& [t, p] : uses_[i]) {
    const double fan = fan_out(shapes_[t], p);
    work = std::min(work, fan);
    out *= fan / domain;
  }
  // An equality test keeps about one node of the domain, an id set a few.
  if (infos_[i].weight == 1) {
    out /= domain;
  } else if (infos_[i].weight == 2) {
    out *= 0.05;
  }
  // A floor of 1 keeps the division by work in cost_completions() defined, while out may still
  // fall below 1.
  work = std::max(work, 1.0);
  return {work, std::min(out, work)};
}

void Veo::cost_completions() {
  // Every subset of the infos is costed after its supersets: rest[mask] is the cheapest
  // completion of one binding of `mask`, and gain_ keeps, per subset and candidate, how much
  // of that candidate's listed keys pass times what is left below them.
  const std::size_t n = infos_.size();
  const std::uint32_t full = (1u << n) - 1;
  std::vector<double> rest(std::size_t{1} << n, 0.0);
  gain_.assign((std::size_t{1} << n) * n, 0.0);
  // Adding a bit always gives a larger number, so counting down has every superset ready. The full
  // set is skipped and keeps a rest of 0, as nothing is left to bind there.
  for (std::uint32_t mask = full; mask-- > 0;) {
    double best = -1;
    for (std::size_t i = 0; i < n; ++i) {
      if ((mask >> i) & 1u) continue;
      const Estimate e = estimate(i, mask);
      const double below = rest[mask | (1u << i)];
      // With work 10, out 4 and 20 left below, the completion costs 10 + 4 * 20 = 90 and the gain
      // is 4 / 10 * 20 = 8. In next() a live size of 5 then scores 5 * (1 + 8) = 45.
      const double r = e.work + e.out * below;
      gain_[mask * n + i] = e.out / e.work * below;
      if (best < 0 || r < best) best = r;
    }
    rest[mask] = best;
  }
}

VarId Veo::var_at(std::size_t level) const {
  if (level < order_.size()) return order_[level];
  // A level the adaptive order has not chosen yet yields 0 instead of an error, so the result
  // means something only for levels already taken.
  if (adaptive_) return 0;
  throw util::FatalError("internal error: variable order has no level " + std::to_string(level));
}

// The adaptive order ignores `level` and goes by depth_. All joined variables are handed out
// before the first deferred one, and there must be fewer than size() levels open.
VarId Veo::next(std::size_t level) {
  if (!adaptive_) return var_at(level);
  VarId var;
  if (depth_ < infos_.size()) {
    // A ranked variable waits while its anchor is an unchosen candidate; when every
    // candidate waits, the first one is taken.
    std::optional<std::size_t> found;
    double found_score = 0;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      const VarInfo& c = infos_[candidates_[i]];
      if (c.needs_anchor && c.anchor < info_of_.size() && info_of_[c.anchor] >= 0 &&
          !infos_[static_cast<std::size_t>(info_of_[c.anchor])].chosen) {
        continue;
      }
      // Size weighed by the estimated work left below each of its keys.
      const double sc = gain_.empty() ? 0.0
                                      : static_cast<double>(c.size) *
                                            (1.0 + gain_[std::size_t{mask_} * infos_.size() + candidates_[i]]);
      if (!found) {
        found = i;
        found_score = sc;
        continue;
      }
      const VarInfo& b = infos_[candidates_[*found]];
      // Without costing every score is 0, so the choice falls through to size, then weight, then
      // the earlier place in candidates_.
      if (sc != found_score) {
        if (sc < found_score) {
          found = i;
          found_score = sc;
        }
        continue;
      }
      if (c.size < b.size || (c.size == b.size && c.weight < b.weight)) found = i;
    }
    const std::size_t best = found.value_or(0);
    const std::uint32_t idx = candidates_[best];
    candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(best));
    infos_[idx].chosen = true;
    chosen_.push_back(idx);
    // The guard avoids shifting a 32-bit value too far. Infos beyond bit 31 need no bit, because
    // the mask is read only when costing is on, with at most kMaxCostedVars infos.
    if (idx < 32) mask_ |= 1u << idx;
    var = infos_[idx].var;
  } else {
    var = deferred_[depth_ - infos_.size()];
  }
  ++depth_;
  order_.push_back(var);
  return var;
}

std::optional<VarId> Veo::settled_next(std::size_t level) const {
  if (!adaptive_) {
    if (level < order_.size()) return order_[level];
    return std::nullopt;
  }
  // Only the level directly after the newest can be answered. With two or more candidates left, a
  // binding may still change their sizes and so the choice.
  if (level != depth_) return std::nullopt;
  if (depth_ < infos_.size()) {
    if (candidates_.size() != 1) return std::nullopt;
    return infos_[candidates_[0]].var;
  }
  const std::size_t k = depth_ - infos_.size();
  if (k < deferred_.size()) return deferred_[k];
  return std::nullopt;
}

std::optional<std::pair<VarId, VarId>> Veo::last_pair() const {
  if (!adaptive_ || depth_ >= infos_.size() || candidates_.size() != 2 || !deferred_.empty()) return std::nullopt;
  return std::pair{infos_[candidates_[0]].var, infos_[candidates_[1]].var};
}

void Veo::down(const SizeSource& sizes) {
  // A depth above the number of infos means the newest level is deferred and has no estimates to
  // lower. up() makes the same test, so the two must be called at the same depth.
  if (!adaptive_ || depth_ > infos_.size()) return;
  if (chosen_.empty()) throw util::FatalError("internal error: a non-lonely level is bound");
  // The mark is pushed before the early return below, so that each up() finds the mark of its own
  // down().
  undo_marks_.push_back(static_cast<std::uint32_t>(undo_.size()));
  // Estimates only rank the candidates against each other: with one left there is nothing to
  // rank, and up() restores what down() leaves alone just as well.
  if (candidates_.size() <= 1) return;
  const VarInfo& top = infos_[chosen_.back()];
  for (VarId n : top.neighbours) {
    const auto idx = static_cast<std::uint32_t>(info_of_[n]);
    VarInfo& info = infos_[idx];
    if (info.chosen) continue;
    const std::uint64_t s = sizes.min_size(n);
    // Estimates only shrink on the way down. A neighbour listed twice is logged again only if its
    // size drops further.
    if (s < info.size) {
      undo_.emplace_back(idx, info.size);
      info.size = s;
    }
  }
}

void Veo::up() {
  if (!adaptive_ || depth_ > infos_.size()) return;
  if (undo_marks_.empty()) throw util::FatalError("internal error: one version per down");
  const std::uint32_t mark = undo_marks_.back();
  undo_marks_.pop_back();
  // Undoing from the newest entry back leaves the oldest size in place when one info was lowered
  // twice. If the log held 3 entries before down() added 2, the mark is 3 and just those 2 are
  // undone.
  while (undo_.size() > mark) {
    infos_[undo_.back().first].size = undo_.back().second;
    undo_.pop_back();
  }
}

void Veo::done() {
  if (!adaptive_) return;
  --depth_;
  order_.pop_back();
  // After the decrement, the depth alone tells whether the level being closed was joined or
  // deferred. With two infos, going from 3 to 2 closes a deferred level and from 2 to 1 a joined
  // one.
  if (depth_ < infos_.size()) {
    if (chosen_.empty()) throw util::FatalError("internal error: a non-lonely level is bound");
    const std::uint32_t idx = chosen_.back();
    chosen_.pop_back();
    infos_[idx].chosen = false;
    if (idx < 32) mask_ &= ~(1u << idx);
    // The info returns at the back, not to its old place: choosing 1 from 0, 1, 2 and closing it
    // leaves 0, 2, 1. Later ties follow this new order.
    candidates_.push_back(idx);
  }
}

void Veo::force(VarId var) {
  if (!adaptive_) return;
  ++depth_;
  order_.push_back(var);
  // A variable with no info, or one that is no longer a candidate, advances only the depth and the
  // order.
  if (var >= info_of_.size() || info_of_[var] < 0) return;
  const auto idx = static_cast<std::uint32_t>(info_of_[var]);
  auto it = std::find(candidates_.begin(), candidates_.end(), idx);
  if (it == candidates_.end()) return;
  candidates_.erase(it);
  infos_[idx].chosen = true;
  chosen_.push_back(idx);
  if (idx < 32) mask_ |= 1u << idx;
}

std::optional<Veo> Veo::pin_at(const Veo& base, VarId var, std::size_t level) {
  std::vector<VarId> order = base.order_;
  auto it = std::find(order.begin(), order.end(), var);
  if (order.empty() || it == order.end()) return std::nullopt;
  order.erase(it);
  // The level counts positions after `var` is taken out, so moving a to level 1 in a, b, c gives
  // b, a, c.
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(std::min(level, order.size())), var);
  Veo v;
  v.order_ = std::move(order);
  return v;
}

std::optional<Veo> Veo::pin_at_after(const Veo& base, VarId var, std::size_t level, VarId anchor) {
  std::vector<VarId> order = base.order_;
  auto it = std::find(order.begin(), order.end(), var);
  if (it == order.end() || std::find(order.begin(), order.end(), anchor) == order.end()) return std::nullopt;
  order.erase(it);
  // The anchor's place is measured with `var` already removed, the same numbering that `level`
  // uses.
  const auto k = static_cast<std::size_t>(std::find(order.begin(), order.end(), anchor) - order.begin());
  if (k < level) {
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(std::min(level, order.size())), var);
  } else {
    // Moving v to level 1 behind anchor a in x, v, y, a first leaves x, y and then gives x, a, v,
    // y. Here `var` lands one level below the one asked for.
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(k));
    const std::size_t at = std::min(level, order.size());
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), anchor);
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(at + 1), var);
  }
  Veo v;
  v.order_ = std::move(order);
  return v;
}

std::size_t Veo::max_level(std::span<const VeoEntry> entries) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const VeoEntry& e) { return !e.lonely; }));
}

std::optional<std::size_t> Veo::level_of(VarId var) const {
  // Adaptive levels can differ from one binding to the next, so no single level would hold for the
  // variable.
  if (adaptive_) return std::nullopt;
  auto it = std::find(order_.begin(), order_.end(), var);
  if (it == order_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - order_.begin());
}

}  // namespace torvel::runtime::ltj
