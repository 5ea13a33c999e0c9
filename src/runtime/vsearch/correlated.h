// NEAREST with a query vector that depends on the row: TO reads pattern variables other than
// the NEAREST variable (the anchors), as in NEAREST 3 m.emb TO VECTOR(a, 'emb').
//
// Every distinct combination of anchor bindings has its own query vector and its own top k;
// the result lists the groups in the order their first row appeared. With exactly one anchor,
// a TO of the form VECTOR(anchor, '<the searched attribute>') and an in-join strategy, the
// triejoin ranks per anchor itself (in_ltj.h); any other TO is evaluated once per group here.
#pragma once

#include <string>
#include <vector>

#include "runtime/result.h"
#include "runtime/vsearch/config.h"
#include "syntax/query.h"

namespace torvel::runtime {
class Runtime;
}

namespace torvel::runtime::vsearch {

// The variables the clause's TO reads, the NEAREST variable left out, in ascending byte order.
std::vector<std::string> anchor_vars(const syntax::NearestClause& clause);

// Whether the TO of `clause` is exactly VECTOR(anchor, '<clause.attr>'): the only query vector
// the join can take from the anchor's own stored vector without evaluating TO.
bool to_is_anchor_vector(const syntax::NearestClause& clause, const std::string& anchor);

// The rows of the query's MATCH part that NEAREST keeps, one top k per anchor group, groups in
// first-appearance order, each nearest first. Leaves the statistics as the runtime's last
// ones. Never fails. REQUIRES: `anchors` is anchor_vars(clause), not empty.
IntermediateResult run_correlated(Runtime& rt, const syntax::Query& query, const syntax::NearestClause& clause,
                                  const std::vector<std::string>& anchors, const VecCfg& cfg);

}  // namespace torvel::runtime::vsearch
