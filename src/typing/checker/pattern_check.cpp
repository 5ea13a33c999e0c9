// Path-pattern typing: every node and edge pattern refined against the schema's element
// types, sub-pattern environments combined as the pattern's structure says, group types for
// quantified sub-patterns. An element that can match nothing is a warning that says why.
#include <algorithm>
#include <string_view>

#include "parser/lexer.h"
#include "typing/checker/checker.h"
#include "typing/checker/messages.h"
#include "util/error.h"

namespace torvel::typing::checker {

using syntax::PathPattern;
using VK = VariableType::Kind;

namespace {

// How an edge pattern of each direction is written around its label in the edge warnings.
struct EdgeText {
  // The opening text ends in a colon, so the printed label follows it directly.
  std::string_view open;
  std::string_view close;
};
EdgeText edge_text(std::uint8_t code) {
  // The default case serves undirected edges and also catches a code outside the named ones, so
  // there is a text for whatever value comes in.
  switch (code) {
    case direction::kRight: return {"-[:", "]->"};
    case direction::kLeft: return {"<-[:", "]-"};
    case direction::kAny: return {"-[:", "]-"};
    default: return {"~[:", "]~"};
  }
}

// The path type of the empty path: one node, any node.
PathType node_star_step() { return PathType::node(LabelType::star(), PropertyType::open()); }

// The name goes through the parser's quoting, so n comes out as Some("n"); value_filters_left
// expects this form.
std::string debug_var(const std::optional<std::string>& var) {
  if (!var) return "None";
  std::string out = "Some(";
  parser::append_quoted_debug(out, *var);
  out += ")";
  return out;
}

}  // namespace

DescriptorType Typechecker::pattern_descriptor(const std::optional<syntax::Descriptor>& desc) {
  // A pattern without a descriptor puts no condition on the element, so it gets the descriptor
  // type that fits anything.
  if (!desc) return DescriptorType::any();
  // Leftover filters are an error, yet the descriptor's type is still returned, so the rest of the
  // pattern is checked as usual.
  if (!desc->value_filters.empty()) errors.push_back(msg::value_filters_left(debug_var(desc->var)));
  return desc->dtype;
}

TypecheckResult Typechecker::check_path_pattern(const PathPattern& pattern) {
  // The path-search prefix plays no part in typing.
  const PathPattern* p = &pattern;
  while (const auto* s = p->get_if<PathPattern::Selected>()) p = s->pattern.get();

  // Cases with sub-patterns call this method again and combine the results. A result pairs the
  // type of the paths matched with the variables bound, and an element that matches nothing makes
  // the path type ⊥ while checking goes on.
  switch (p->kind()) {
    case syntax::PatternKind::Node: return check_node(p->get_if<PathPattern::Node>()->desc);
    case syntax::PatternKind::EdgeRight:
      return check_edge(direction::kRight, p->get_if<PathPattern::EdgeRight>()->desc);
    case syntax::PatternKind::EdgeLeft:
      return check_edge(direction::kLeft, p->get_if<PathPattern::EdgeLeft>()->desc);
    case syntax::PatternKind::EdgeAnyDirection:
      return check_edge(direction::kAny, p->get_if<PathPattern::EdgeAnyDirection>()->desc);
    case syntax::PatternKind::EdgeUndirected:
      return check_edge(direction::kUndirected, p->get_if<PathPattern::EdgeUndirected>()->desc);
    case syntax::PatternKind::Concat: {
      const auto& c = *p->get_if<PathPattern::Concat>();
      return check_combination(*c.left, *c.right, false);
    }
    case syntax::PatternKind::Join: {
      const auto& j = *p->get_if<PathPattern::Join>();
      return check_combination(*j.left, *j.right, true);
    }
    case syntax::PatternKind::Union: {
      const auto& u = *p->get_if<PathPattern::Union>();
      // Separate statements fix the order, so findings from the left side come before those from
      // the right. As arguments of one call, the two could run in either order.
      TypecheckResult l = check_path_pattern(*u.left);
      TypecheckResult r = check_path_pattern(*u.right);
      TypecheckResult out;
      out.path_type = PathType::union_(std::move(l.path_type), std::move(r.path_type));
      out.env = TypeEnvironment::union_(l.env, r.env);
      return out;
    }
    case syntax::PatternKind::Filter: return check_filter(*p->get_if<PathPattern::Filter>());
    case syntax::PatternKind::Repeat: {
      const auto& rep = *p->get_if<PathPattern::Repeat>();
      TypecheckResult r = check_path_pattern(*rep.pattern);
      return check_repetition(*rep.pattern, std::move(r), rep.lb, rep.ub);
    }
    case syntax::PatternKind::Questioned: {
      const auto& q = *p->get_if<PathPattern::Questioned>();
      TypecheckResult r = check_path_pattern(*q.pattern);
      // An optional pattern is a repetition of zero or one lap, so its variables become group
      // variables by the same route.
      return check_repetition(*q.pattern, std::move(r), 0, 1);
    }
    case syntax::PatternKind::Named: {
      const auto& n = *p->get_if<PathPattern::Named>();
      TypecheckResult r = check_path_pattern(*n.pattern);
      // The path variable is bound after the inner pattern has been typed, so the bindings that a
      // filter inside that pattern gets from it do not include this name.
      r.env.set(n.var, VariableType::path());
      return r;
    }
    // Keeps the switch complete over the pattern kinds. The loop above has removed the prefixes,
    // so arriving here is an internal error.
    case syntax::PatternKind::Selected: break;  // stepped through above
  }
  util::unreachable("path pattern kind out of range");
}

TypecheckResult Typechecker::check_node(const std::optional<syntax::Descriptor>& desc) {
  const DescriptorType d = pattern_descriptor(desc);
  // Refining narrows the written node type to what the schema offers. ⊥ means that no node type
  // fits, and only then is the cause looked up.
  VariableType t = VariableType::refine(schema_, VariableType::node(d));
  if (t.is(VK::Zero)) diagnose_node_mismatch(d);
  TypecheckResult out;
  // A node has no direction, hence kAny. The path type must be taken from t before the next
  // statement moves t into the environment.
  out.path_type = PathType::from_variable(t, direction::kAny);
  if (desc) out.env = TypeEnvironment::create_context(desc->var, std::move(t));
  return out;
}

// refine tells that nothing matched but not why, so the label is tested again on its own. If a
// schema node has a fitting label, the properties must be to blame, and the candidates found
// supply the expected ones; otherwise the label is.
void Typechecker::diagnose_node_mismatch(const DescriptorType& d) {
  std::vector<DescriptorType> candidates;
  for (const VariableType& n : schema_.nodes()) {
    // A graph type read from a file is not trusted to hold only node types here.
    if (n.is(VK::Node) && LabelType::is_subtype(n.desc().label, d.label))
      candidates.push_back(n.desc());
  }
  if (candidates.empty()) {
    warnings.push_back(msg::node_label_not_in_schema(to_string(d.label)));
  } else {
    warnings.push_back(msg::node_props_differ(to_string(d.label), to_string(d.props),
                                              describe_property_alternatives(candidates)));
  }
}

TypecheckResult Typechecker::check_edge(std::uint8_t code,
                                        const std::optional<syntax::Descriptor>& desc) {
  const DescriptorType d = pattern_descriptor(desc);
  VariableType t;
  switch (code) {
    // Both directions refine against the same directed edge types. Left and right differ only in
    // the code given to the path type below.
    case direction::kRight:
    case direction::kLeft:
      t = VariableType::refine(schema_, VariableType::edge_directional(d));
      break;
    case direction::kUndirected:
      t = VariableType::refine(schema_, VariableType::edge_non_directional(d));
      break;
    default:
      // An edge of either sort may match, so the two refinements are joined, and the warning comes
      // only if both find nothing.
      t = VariableType::join(VariableType::refine(schema_, VariableType::edge_directional(d)),
                             VariableType::refine(schema_, VariableType::edge_non_directional(d)));
      break;
  }
  if (t.is(VK::Zero)) diagnose_edge_mismatch(code, d);
  TypecheckResult out;
  // As in check_node, this reads t before it is moved.
  out.path_type = PathType::from_variable(t, code);
  if (desc) out.env = TypeEnvironment::create_context(desc->var, std::move(t));
  return out;
}

// Looks for the first condition that rules out the whole schema, in the order direction, label,
// properties, endpoints. In a schema with nothing but directed edges, an undirected pattern leaves
// of_direction at 0 and gets the directionality text, even if its label exists.
void Typechecker::diagnose_edge_mismatch(std::uint8_t code, const DescriptorType& d) {
  const EdgeText text = edge_text(code);
  const std::string label = to_string(d.label);
  // kAny sets both flags, kRight and kLeft the first, kUndirected the second.
  const bool want_directional = code != direction::kUndirected;
  const bool want_non_directional = code == direction::kUndirected || code == direction::kAny;
  std::size_t of_direction = 0;
  std::vector<DescriptorType> label_ok;
  for (const VariableType& e : schema_.edges()) {
    const bool fits = (e.is(VK::EdgeDirectional) && want_directional) ||
                      (e.is(VK::EdgeNonDirectional) && want_non_directional);
    if (!fits) continue;
    // Counted before the label test, so that a wrong label is told apart from a direction the
    // schema does not have.
    ++of_direction;
    if (LabelType::is_subtype(e.desc().label, d.label)) label_ok.push_back(e.desc());
  }
  if (of_direction == 0) {
    warnings.push_back(msg::edge_no_directionality(text.open, label, text.close));
  } else if (label_ok.empty()) {
    warnings.push_back(msg::edge_label_not_in_schema(text.open, label, text.close));
  } else if (std::any_of(label_ok.begin(), label_ok.end(), [&](const DescriptorType& c) {
               return PropertyType::is_subtype(c.props, d.props);
             })) {
    // Some edge type fits by direction, label and properties together, yet refinement gave ⊥,
    // which leaves the endpoints as the cause.
    warnings.push_back(msg::edge_endpoints_differ(text.open, label, text.close));
  } else {
    warnings.push_back(msg::edge_props_differ(text.open, label, to_string(d.props), text.close,
                                              describe_property_alternatives(label_ok)));
  }
}

TypecheckResult Typechecker::check_combination(const PathPattern& left, const PathPattern& right,
                                               bool is_join) {
  // Neither side sees the other's bindings while it is typed. Variables in common are reconciled
  // afterwards by the meet of the two environments.
  TypecheckResult l = check_path_pattern(left);
  TypecheckResult r = check_path_pattern(right);
  TypecheckResult out;
  if (auto merged = TypeEnvironment::meet(schema_, l.env, r.env)) {
    out.env = std::move(*merged);
  } else {
    errors.push_back(msg::concat_failed(merged.error()));
    // After a failed merge the left side's bindings are kept, so later expressions still find
    // those variables. Names bound on the right alone are missing from then on.
    out.env = l.env;
  }
  // The merged bindings are compared with both originals, to report a variable that had a type on
  // its own side and lost it in the merge.
  warn_for_collapsed_bindings(out.env, l.env, r.env);
  if (!is_join) {
    // In a concatenation the left path must end where the right one starts, so the two path types
    // are met under the schema.
    out.path_type = PathType::meet(schema_, l.path_type, r.path_type);
  } else if (!PathType::is_unsatisfiable(l.path_type) && !PathType::is_unsatisfiable(r.path_type)) {
    // The sides of a comma join share no path: only whether each can match matters.
    out.path_type = std::move(l.path_type);
  }
  return out;
}

TypecheckResult Typechecker::check_filter(const PathPattern::Filter& f) {
  TypecheckResult r = check_path_pattern(*f.pattern);
  SimpleType t;
  if (scopes_.empty()) {
    t = check_expr(f.cond, r.env);
  } else {
    // The enclosing scope's variables are visible; the pattern's own bindings override them.
    TypeEnvironment env = scopes_.back();
    // env is a copy of the enclosing scope, which stays unchanged. The pattern's bindings are set
    // last so that they win over outer ones of the same name.
    for (const auto& [name, binding] : r.env.bindings()) env.set(name, *binding);
    t = check_expr(f.cond, env);
  }
  // A condition of type ⊥ fails this test as well, so an error inside the condition can be
  // followed by this warning.
  if (SimpleType::is_empty(SimpleType::meet(t, SimpleType::b()))) {
    warnings.push_back(msg::filter_not_bool(to_string(t)));
    // Only the path type is emptied. The environment stays, so later uses of the pattern's
    // variables do not turn into "not found" errors.
    r.path_type = PathType::empty();
  }
  return r;
}

TypecheckResult Typechecker::check_repetition(const PathPattern& inner, TypecheckResult r,
                                              std::uint64_t lb, std::optional<std::uint64_t> ub) {
  // An impossible lap length is recorded as an error, but the types are still worked out, so the
  // group variables exist for the rest of the query.
  if (auto err = lap_length_error(inner, lb, ub)) errors.push_back(std::move(*err));

  // Whether some lap count can match is probed on at most two laps, whatever the bounds: the
  // cost of typing a repetition stays a bounded number of path-type meets.
  PathType p;
  // With an upper bound of 0 no lap is taken, so p keeps its default and the empty path below is
  // all that may be added.
  if (ub != std::uint64_t{0}) {
    const std::uint64_t lo = std::min<std::uint64_t>(lb, 2);
    // {3,7} gives lo 2 and hi 2, {1,} gives 1 and 2, and an optional pattern gives 0 and 1. The
    // max with lo lets the loop run at least once even if the upper bound is below the lower.
    const std::uint64_t hi = ub ? std::max(std::min<std::uint64_t>(*ub, 2), lo) : 2;
    PathType probe;
    for (std::uint64_t k = lo; k <= hi; ++k) {
      probe = PathType::union_(std::move(probe), pow_path_type(r.path_type, k));
    }
    // The probe answers only whether a lap count can match. The resulting type is built from the
    // first and last steps of one lap, since the number of laps between them is not fixed.
    if (!PathType::is_unsatisfiable(probe)) {
      p = PathType::cons(PathType::from_variable(PathType::first(r.path_type), direction::kAny),
                         PathType::last(r.path_type));
    }
  }
  TypecheckResult out;
  // A lower bound of 0 also admits the empty path, which is a single node of whatever type, so
  // that is added to the union.
  out.path_type = lb == 0 ? PathType::union_(node_star_step(), std::move(p)) : std::move(p);
  // A variable inside the repetition stands for its bindings over the laps, so it becomes a group
  // type. lb goes along because it tells whether there may be no laps.
  out.env = TypeEnvironment::to_group(r.env, lb);
  return out;
}

PathType Typechecker::pow_path_type(const PathType& p, std::uint64_t k) const {
  // Zero laps leave the path standing on one node, which need not fit the inner pattern.
  if (k == 0) return node_star_step();
  PathType acc = p;
  // acc already holds one lap, so counting starts at 2: k = 1 returns p itself, and k = 2 does a
  // single meet. A further lap is put in front of the laps so far.
  for (std::uint64_t i = 2; i <= k; ++i) acc = PathType::meet(schema_, p, acc);
  return acc;
}

void Typechecker::check_unbounded_in(const PathPattern& pattern, PrefixState state) {
  // The namespace must be written out, since the plain name would find this method and hide the
  // free function. Findings go straight into the checker's own errors.
  checker::check_unbounded_in(pattern, state, errors);
}

}  // namespace torvel::typing::checker
