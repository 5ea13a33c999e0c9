#include "runtime/exists.h"

#include <utility>

#include "runtime/correlation.h"
#include "runtime/engine.h"

namespace torvel::runtime {

using model::Value;
using syntax::Query;

Value eval_exists(Runtime& rt, const Assignment& row, const Query& q, bool negated) {
  auto answer = [negated](bool found) { return Value(found != negated); };
  SubqueryState& state = subquery_state(rt, q);
  Correlation c = correlate(rt, row, state.shape);
  if (c.shared_unbound) return answer(false);
  // The cache is looked up and filled only outside the body's runs: a subquery nested in the
  // body has its own state, and nothing here is held across a run.
  ExistsCache& cache = state.exists;
  const bool keep = !c.uncacheable;
  if (keep) {
    if (cache.complete.contains(c.param_key)) return answer(cache.found.contains(c.key));
    if (auto it = cache.answers.find(c.key); it != cache.answers.end()) return answer(it->second);
  }

  if (c.shared.empty()) {
    bool found = false;
    {
      OuterPush push(rt, c);
      rt.stream_match_chain(q, [&](ResultRow&) {
        found = true;
        return false;
      });
    }
    if (keep) cache.answers.insert_or_assign(std::move(c.key), found);
    return answer(found);
  }

  std::optional<IntermediateResult> pinned;
  {
    OuterPush push(rt, c);
    pinned = pinned_body_run(rt, state.shape, c, "TORVEL_DISABLE_EXISTS_PIN", 1);
  }
  if (pinned) {
    const bool found = !pinned->empty();
    if (keep) cache.answers.insert_or_assign(std::move(c.key), found);
    return answer(found);
  }

  // The batch road: every row of the body once, its keys collected.
  bool found = false;
  {
    OuterPush push(rt, c);
    rt.stream_match_chain(q, [&](ResultRow& r) {
      std::optional<SubqueryKey> k = row_key(r.assignment(), c.shared, c.param_key);
      if (!k) return true;
      if (!keep) {
        found = *k == c.key;
        return !found;
      }
      cache.found.insert(std::move(*k));
      return true;
    });
  }
  if (!keep) return answer(found);
  cache.complete.insert(std::move(c.param_key));
  return answer(cache.found.contains(c.key));
}

}  // namespace torvel::runtime
