/*
 * Renders a finished plan as text and answers one question about its shape, without changing the
 * plan. The explain function prints the operator tree through the recursive explain_node, then the
 * plan's side lists in a fixed order. A grouped batch holds a whole plan, so the same recursion
 * prints that tree too. By contrast, groups_without_rows follows a single path down from the root.
 */
#include "planner/plan.h"

#include "util/error.h"

namespace torvel::planner {

std::string_view op_name(Op op) {
  switch (op) {
    case Op::NoRows: return "NoRows";
    case Op::Rows: return "Rows";
    case Op::PreSort: return "PreSort";
    case Op::Project: return "Project";
    case Op::CountRows: return "CountRows";
    case Op::ExistsCount: return "ExistsCount";
    case Op::ShortestDepths: return "ShortestDepths";
    case Op::EdgeAggregate: return "EdgeAggregate";
    case Op::DegreeCount: return "DegreeCount";
    case Op::OptionalCount: return "OptionalCount";
    case Op::GroupTable: return "GroupTable";
    case Op::ComputedGroups: return "ComputedGroups";
    case Op::Distinct: return "Distinct";
    case Op::TopK: return "TopK";
    case Op::Sort: return "Sort";
    case Op::OrderedScan: return "OrderedScan";
    case Op::ComputedTopK: return "ComputedTopK";
    case Op::Limit: return "Limit";
    case Op::Match: return "Match";
    case Op::EdgeRows: return "EdgeRows";
    case Op::ListPins: return "ListPins";
    case Op::Nearest: return "Nearest";
  }
  // The switch has no default, so a compiler that checks enum switches can point out an operator
  // added without a name.
  util::unreachable("plan operator");
}

namespace {

// Writes the node before its children, two spaces per level, so a fallback, as last child, prints
// after the inputs at their indent.
void explain_node(const PlanNode& n, int depth, std::string& out) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += op_name(n.op);
  if (n.distinct) out += " DISTINCT";
  if (!n.detail.empty()) {
    out += ' ';
    out += n.detail;
  }
  // The walk per first node is what the operator is; another walk is named.
  if (n.op == Op::EdgeAggregate && n.walk != EdgeWalk::FirstNode) {
    out += ' ';
    out += edge_walk_name(n.walk);
  }
  if (n.any_order) out += " in any order";
  // Zero means no limit here; a query's own LIMIT 0 shows through the detail of NoRows.
  if (n.limit != 0) {
    out += " LIMIT ";
    out += std::to_string(n.limit);
  }
  out += '\n';
  for (const PlanNode& c : n.children) explain_node(c, depth + 1, out);
}

}  // namespace

std::string explain(const QueryPlan& plan) {
  std::string out;
  explain_node(plan.root, 0, out);
  for (const QueryPlan::ExistsTable& t : plan.exists_tables) {
    // scanned_only is tested first because such a table is walked from each node anyway, whatever
    // from_bound says.
    out += t.scanned_only ? "ExistsTable of the scan's nodes: " + t.detail + " walked from each\n"
                          : "ExistsTable at once: " + t.detail + (t.from_bound ? " walked from the bound node" : "") + "\n";
  }
  for (const QueryPlan::ValueBatch& v : plan.value_batches) {
    out += (v.at_once ? "ValueBatch at once: " : "ValuePinned per binding: ") + v.detail + "\n";
  }
  for (const QueryPlan::SemiJoin& j : plan.semi_joins) {
    out += (j.negated ? "AntiJoin " : "SemiJoin ") + j.var + " on " + j.detail + "\n";
  }
  for (const QueryPlan::SearchBatch& b : plan.search_batches) {
    out += "SearchBatch at once: " + b.detail + "\n";
  }
  for (const QueryPlan::GroupedBatch& g : plan.grouped_batches) {
    out += "ValueGrouped by " + g.var + ": " + g.detail + "\n";
    // Prints only the inner operator tree; plan_query has already appended the inner plan's
    // subqueries to the outer list.
    explain_node(g.plan->root, 1, out);
  }
  for (const std::shared_ptr<const SubqueryPlan>& s : plan.subqueries) {
    if (s->table) out += "SubqueryTable " + s->table->detail + "\n";
  }
  return out;
}

bool groups_without_rows(const PlanNode& root) {
  // Takes the first child at each step: Sort over EdgeAggregate gives true at the second node,
  // while OptionalCount over a plain GroupTable runs on to Match and gives false.
  for (const PlanNode* n = &root; n != nullptr; n = n->children.empty() ? nullptr : &n->children.front()) {
    switch (n->op) {
      case Op::EdgeAggregate:
      case Op::DegreeCount:
      case Op::ComputedGroups: return true;
      case Op::GroupTable:
        if (n->from_columns) return true;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace torvel::planner
