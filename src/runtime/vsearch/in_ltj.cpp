#include "runtime/vsearch/in_ltj.h"

#include <utility>

#include "runtime/engine.h"

namespace torvel::runtime::vsearch::in_ltj {

std::optional<IntermediateResult> run(Runtime& rt, const syntax::Query& query, const NearestSpec& spec,
                                      const VecCfg& cfg, const vector::VectorSet& set, VecStats& stats, bool memo) {
  (void)rt, (void)cfg, (void)set, (void)memo;
  if (query.collapsed_pattern().has_residual_filter()) {
    stats.fallback = "the query has a WHERE the in-LTJ arms cannot evaluate inside the search";
    return std::nullopt;
  }
  stats.fallback = "the pattern does not decompose with `" + spec.var + "` at a variable-elimination level";
  if (spec.anchor) stats.fallback = *stats.fallback + " below `" + *spec.anchor + "`";
  return std::nullopt;
}

IntermediateResult select_per_anchor(Runtime& rt, IntermediateResult rows, const std::vector<Annotation>& annotations,
                                     const NearestSpec& spec, const std::string& anchor, VecStats& stats) {
  (void)rt, (void)annotations, (void)spec, (void)anchor, (void)stats;
  (void)rows;
  return {};
}

}  // namespace torvel::runtime::vsearch::in_ltj
