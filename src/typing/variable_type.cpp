/*
 * Implements the algebra on the types of pattern bindings, and on graph types made of two lists of
 * them: subtype tests, meet, join, refinement, property lookup, text and JSON. A type is a tree
 * held in one class, whose kind decides which fields count. Subtype tests and meets feed
 * refinement, which folds the surviving schema entries with join into a chain of unions leaning
 * left. That chain can be as long as the schema, so copying, comparing and printing loop along its
 * left side instead of recursing per level. JSON reading and writing share one variant table
 * indexed by kind.
 */
#include "typing/variable_type.h"

#include <algorithm>
#include <array>

#include "util/tree_teardown.h"
#include "util/error.h"
#include "util/json.h"

namespace torvel::typing {

namespace {

using Kind = VariableType::Kind;

// Entries stand in the order of Kind, because write_json indexes the table by kind and from_json
// casts the index found back to a Kind. The flag says whether the variant carries a payload: Null,
// Path and Zero are written as bare strings.
constexpr std::array<util::JsonVariantSpec, 9> kVariants{{
    {"Node", true},
    {"EdgeDirectional", true},
    {"EdgeNonDirectional", true},
    {"Union", true},
    {"Group", true},
    {"Null", false},
    {"Path", false},
    {"Scalar", true},
    {"Zero", false},
}};

// read_edge asks for these by position: 0 is the descriptor, 1 the left endpoint, 2 the right.
// Reordering them would swap the parts without any compile error.
constexpr std::array<std::string_view, 3> kEdgeFields{"desc", "left", "right"};
// Schema::from_json asks for position 0 as the node list and 1 as the edge list.
constexpr std::array<std::string_view, 2> kSchemaFields{"nodes", "edges"};

// The operands of a left-nested chain of unions, left to right: Union(Union(a, b), c) gives
// a, b, c. The first is never a union; a right operand that is a union stays whole.
std::vector<const VariableType*> union_operands(const VariableType& t) {
  // The pointers lead into t, so the result must not outlive it. The list holds at least one
  // entry: a type that is not a union gives just itself, which is why callers may read ops[0]
  // unchecked.
  std::vector<const VariableType*> out;
  const VariableType* cur = &t;
  while (cur->is(Kind::Union)) {
    out.push_back(&cur->right());
    cur = &cur->left();
  }
  // The loop met the operands from the outside in, so Union(Union(a, b), c) has collected c, b and
  // now a; the reversal restores a, b, c.
  out.push_back(cur);
  std::reverse(out.begin(), out.end());
  return out;
}

// Both endpoints are Node types and the first's descriptor fits the second's.
bool endpoint_fits(const VariableType& p, const VariableType& q) {
  // An endpoint of another kind, even a union of nodes or Zero, does not fit here, since the
  // general subtype rules are not consulted for endpoints.
  return p.is(Kind::Node) && q.is(Kind::Node) && DescriptorType::is_subtype(p.desc(), q.desc());
}

// Labels and properties are met independently. A contradiction does not turn into Zero here; it
// stays inside the descriptor until is_empty is asked.
DescriptorType meet_desc(const DescriptorType& a, const DescriptorType& b) {
  return {LabelType::meet(a.label, b.label), PropertyType::meet(a.props, b.props)};
}

// Refinement of a single element type against one list of the schema.
VariableType refine_against(const TypeList& entries, const VariableType& t) {
  // Zero is the neutral element of join, so the first entry kept becomes the result itself, and a
  // schema with no fitting entry yields Zero.
  VariableType acc = VariableType::zero();
  for (const VariableType& e : entries) {
    // The entry must be at least as narrow as t. One that merely overlaps t is skipped, even if
    // their meet would not be empty.
    if (!VariableType::is_subtype(e, t)) continue;
    VariableType m = VariableType::meet(e, t);
    if (!VariableType::is_empty(m)) acc = VariableType::join(std::move(acc), std::move(m));
  }
  return acc;
}

// One list shared by default-constructed schemas, so that their pointers are never null and
// nodes() and edges() can dereference without a check.
const std::shared_ptr<const TypeList>& empty_list() {
  static const auto kEmpty = std::make_shared<const TypeList>();
  return kEmpty;
}

// Both edge kinds have the same JSON payload; the flag picks the name handed to the reader and the
// factory called at the end.
std::expected<VariableType, std::string> read_edge(const util::Json& j, bool directional) {
  auto st = util::JsonStruct::read(j, directional ? "EdgeDirectional" : "EdgeNonDirectional",
                                   kEdgeFields);
  if (!st) return std::unexpected(std::move(st.error()));
  const util::Json* parts[3];
  // All three members are located before any is parsed, so a missing "right" is reported ahead of
  // a malformed "desc".
  for (std::size_t i = 0; i < 3; ++i) {
    auto p = st->require(i);
    if (!p) return std::unexpected(std::move(p.error()));
    parts[i] = *p;
  }
  auto desc = DescriptorType::from_json(*parts[0]);
  if (!desc) return std::unexpected(std::move(desc.error()));
  auto left = VariableType::from_json(*parts[1]);
  if (!left) return left;
  auto right = VariableType::from_json(*parts[2]);
  if (!right) return right;
  return directional
             ? VariableType::edge_directional(std::move(*desc), std::move(*left), std::move(*right))
             : VariableType::edge_non_directional(std::move(*desc), std::move(*left),
                                                  std::move(*right));
}

// Keeps the order of the array, which refinement later follows, and gives up at the first entry
// that fails to parse.
std::expected<TypeList, std::string> read_type_list(const util::Json& j) {
  auto arr = util::read_array(j, "a list of variable types");
  if (!arr) return std::unexpected(std::move(arr.error()));
  TypeList out;
  out.reserve((*arr)->size());
  for (const auto& item : **arr) {
    auto t = VariableType::from_json(item);
    if (!t) return std::unexpected(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

// Copying kids_ directly would re-enter this constructor once per level of a union chain. For a
// union the operands are listed first and the chain is rebuilt from the bottom up; recursion
// remains only for operands that have depth of their own.
VariableType::VariableType(const VariableType& o)
    : kind_(o.kind_), desc_(o.desc_), count_(o.count_), scalar_(o.scalar_) {
  if (kind_ != Kind::Union) {
    kids_ = o.kids_;
    return;
  }
  const auto ops = union_operands(o);
  VariableType acc = *ops[0];
  // Stops before the last operand, which becomes this object's right branch. For a, b, c the loop
  // makes Union(a, b), and kids_ ends as that union followed by c.
  for (std::size_t i = 1; i + 1 < ops.size(); ++i) acc = union_of(std::move(acc), *ops[i]);
  kids_.reserve(2);
  kids_.push_back(std::move(acc));
  kids_.push_back(*ops.back());
}

// The copy is complete before the old children are released, so assigning a type from a part of
// its own tree, such as its left branch, works.
VariableType& VariableType::operator=(const VariableType& o) {
  if (this != &o) *this = VariableType(o);
  return *this;
}

// When no child has children of its own, as in an edge between two plain nodes, ordinary member
// destruction is shallow enough. A deeper tree goes to tear_down together with the way to reach
// each node's children, so a long chain does not use up the call stack.
VariableType::~VariableType() {
  bool deep = false;
  for (const auto& k : kids_) deep = deep || !k.kids_.empty();
  if (!deep) return;
  util::tear_down(kids_, [](VariableType& t) -> std::vector<VariableType>& { return t.kids_; });
}

// Fields that a kind does not use keep their defaults. operator== relies on this when it compares
// the count, descriptor, scalar and children of two types without asking which of them matter.
VariableType VariableType::node(DescriptorType desc) {
  VariableType t(Kind::Node);
  t.desc_ = std::move(desc);
  return t;
}

// With any_node at both ends the endpoint tests reduce to requiring a Node type that fits the
// any-element descriptor.
VariableType VariableType::edge_directional(DescriptorType desc) {
  return edge_directional(std::move(desc), any_node(), any_node());
}

VariableType VariableType::edge_non_directional(DescriptorType desc) {
  return edge_non_directional(std::move(desc), any_node(), any_node());
}

// The left endpoint must be child 0 and the right child 1: subtyping, meet and the accessors read
// them by index.
VariableType VariableType::edge_directional(DescriptorType desc, VariableType left,
                                            VariableType right) {
  VariableType t(Kind::EdgeDirectional);
  t.desc_ = std::move(desc);
  t.kids_.reserve(2);
  t.kids_.push_back(std::move(left));
  t.kids_.push_back(std::move(right));
  return t;
}

// The two edge kinds have the same layout, so only the tag changes. The endpoints stay in the
// order given, so swapping them gives a type that is unequal under operator== although is_subtype
// accepts it both ways round.
VariableType VariableType::edge_non_directional(DescriptorType desc, VariableType left,
                                                VariableType right) {
  VariableType t = edge_directional(std::move(desc), std::move(left), std::move(right));
  t.kind_ = Kind::EdgeNonDirectional;
  return t;
}

// Does not simplify: a Zero or duplicate operand stays. from_json depends on that to rebuild the
// tree as it was written.
VariableType VariableType::union_of(VariableType a, VariableType b) {
  VariableType t(Kind::Union);
  t.kids_.reserve(2);
  t.kids_.push_back(std::move(a));
  t.kids_.push_back(std::move(b));
  return t;
}

// A min_count of 0 allows a group without iterations, which is why is_empty treats it differently
// from a count of 1 or more.
VariableType VariableType::group(VariableType element, std::uint64_t min_count) {
  VariableType t(Kind::Group);
  t.kids_.push_back(std::move(element));
  t.count_ = min_count;
  return t;
}

VariableType VariableType::scalar(SimpleType s) {
  VariableType t(Kind::Scalar);
  t.scalar_ = std::move(s);
  return t;
}

// Every object has a desc_ field, so without this check a scalar or union would quietly hand out a
// default descriptor.
const DescriptorType& VariableType::desc() const {
  if (kind_ != Kind::Node && !is_edge())
    throw util::FatalError("VariableType::desc: not a node or edge type");
  return desc_;
}

// The kind check also guards the index: Node, Null, Path, Scalar and Zero have no children, and a
// group has just one.
const VariableType& VariableType::left() const {
  if (!is_edge() && kind_ != Kind::Union)
    throw util::FatalError("VariableType::left: not an edge type or union");
  return kids_[0];
}

const VariableType& VariableType::right() const {
  if (!is_edge() && kind_ != Kind::Union)
    throw util::FatalError("VariableType::right: not an edge type or union");
  return kids_[1];
}

const VariableType& VariableType::element() const {
  if (kind_ != Kind::Group) throw util::FatalError("VariableType::element: not a group");
  return kids_[0];
}

// The check keeps the default count of 0 on other kinds from being mistaken for a group's lower
// bound.
std::uint64_t VariableType::min_count() const {
  if (kind_ != Kind::Group) throw util::FatalError("VariableType::min_count: not a group");
  return count_;
}

const SimpleType& VariableType::scalar_type() const {
  if (kind_ != Kind::Scalar) throw util::FatalError("VariableType::scalar_type: not a scalar");
  return scalar_;
}

// Structure decides, not meaning: Union(a, b) and Union(b, a) are unequal even though they
// describe the same bindings.
bool operator==(const VariableType& a, const VariableType& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == Kind::Union) {
    // Down both left spines together: a long chain compared with a short one stops early.
    const VariableType* x = &a;
    const VariableType* y = &b;
    while (x->kind_ == Kind::Union && y->kind_ == Kind::Union) {
      // A right branch is compared by recursion, which is cheap for chains built by join since
      // their length lies on the left.
      if (!(x->kids_[1] == y->kids_[1])) return false;
      x = &x->kids_[0];
      y = &y->kids_[0];
    }
    // Both chains must end together. Comparing Union(Union(a, b), c) with Union(b, c), the c
    // branches match, then x is still a union while y is b, so the result is false.
    return x->kind_ != Kind::Union && y->kind_ != Kind::Union && *x == *y;
  }
  return a.count_ == b.count_ && a.desc_ == b.desc_ && a.scalar_ == b.scalar_ && a.kids_ == b.kids_;
}

// A case whose kinds match answers on its own. A break means the kinds differ, and leads to the
// last step, which tries q as a union.
bool VariableType::is_subtype(const VariableType& p, const VariableType& q) {
  switch (p.kind_) {
    case Kind::Node:
      if (q.kind_ == Kind::Node) return DescriptorType::is_subtype(p.desc_, q.desc_);
      break;
    case Kind::EdgeDirectional:
      if (q.kind_ == Kind::EdgeDirectional)
        return DescriptorType::is_subtype(p.desc_, q.desc_) && endpoint_fits(p.kids_[0], q.kids_[0]) &&
               endpoint_fits(p.kids_[1], q.kids_[1]);
      break;
    case Kind::EdgeNonDirectional:
      if (q.kind_ == Kind::EdgeNonDirectional) {
        if (!DescriptorType::is_subtype(p.desc_, q.desc_)) return false;
        // An undirected edge has no fixed orientation, so the endpoints are tried straight and
        // then crossed: an edge between A and B fits one declared between B and A.
        return (endpoint_fits(p.kids_[0], q.kids_[0]) && endpoint_fits(p.kids_[1], q.kids_[1])) ||
               (endpoint_fits(p.kids_[0], q.kids_[1]) && endpoint_fits(p.kids_[1], q.kids_[0]));
      }
      break;
    case Kind::Union:
      // Operand by operand, left first, as the nested rule would.
      for (const VariableType* x : union_operands(p))
        if (is_subtype(*x, q)) return true;
      // Nothing is left to try: each operand of p has already been tested against the whole of q,
      // including q's own operands if it is a union.
      return false;
    case Kind::Group:
      if (q.kind_ == Kind::Group) {
        // A group promising more iterations fits one that promises fewer: at least 3 fits at least
        // 1, but not the reverse.
        if (q.count_ > p.count_) return false;
        return is_subtype(p.kids_[0], q.kids_[0]);
      }
      break;
    case Kind::Null:
      if (q.kind_ == Kind::Null) return true;
      break;
    case Kind::Path:
      if (q.kind_ == Kind::Path) return true;
      break;
    case Kind::Scalar:
      if (q.kind_ == Kind::Scalar) return SimpleType::is_subtype(p.scalar_, q.scalar_);
      break;
    case Kind::Zero:
      return true;
  }
  if (q.kind_ == Kind::Union) {
    // A single operand of q has to admit the whole of p; p is not split so that two operands could
    // cover it between them.
    for (const VariableType* y : union_operands(q))
      if (is_subtype(p, *y)) return true;
  }
  return false;
}

// Zero comes only from an endpoint that is not a Node. Clashing descriptors still give an edge
// type, which is_empty has to recognise, so callers that care must ask it.
VariableType VariableType::meet_edge_directional(const DescriptorType& ad, const VariableType& al,
                                                 const VariableType& ar, const DescriptorType& bd,
                                                 const VariableType& bl, const VariableType& br) {
  if (!al.is(Kind::Node) || !bl.is(Kind::Node)) return zero();
  VariableType left = node(meet_desc(al.desc_, bl.desc_));
  if (!ar.is(Kind::Node) || !br.is(Kind::Node)) return zero();
  VariableType right = node(meet_desc(ar.desc_, br.desc_));
  return edge_directional(meet_desc(ad, bd), std::move(left), std::move(right));
}

// The order of the cases matters. A union on the left is distributed before b is tested for Null,
// so that Union(Null, n) met with Null still finds its Null operand instead of ending as Zero.
VariableType VariableType::meet(const VariableType& a, const VariableType& b) {
  if (a.kind_ == Kind::Node && b.kind_ == Kind::Node) return node(meet_desc(a.desc_, b.desc_));
  if (a.kind_ == Kind::EdgeDirectional && b.kind_ == Kind::EdgeDirectional)
    return meet_edge_directional(a.desc_, a.kids_[0], a.kids_[1], b.desc_, b.kids_[0], b.kids_[1]);
  if (a.kind_ == Kind::EdgeNonDirectional && b.kind_ == Kind::EdgeNonDirectional) {
    VariableType x =
        meet_edge_directional(a.desc_, a.kids_[0], a.kids_[1], b.desc_, b.kids_[0], b.kids_[1]);
    // The same meet with b's endpoints swapped. If b has equal endpoints, both results are equal
    // and join keeps just one; otherwise the result is normally a union of the two orientations.
    VariableType y =
        meet_edge_directional(a.desc_, a.kids_[0], a.kids_[1], b.desc_, b.kids_[1], b.kids_[0]);
    // This has to come before the kinds are overwritten: a Zero has no children, and retagging it
    // as an edge would make later reads of its endpoints run out of bounds.
    if (x.is(Kind::Zero) || y.is(Kind::Zero)) return zero();
    x.kind_ = Kind::EdgeNonDirectional;
    y.kind_ = Kind::EdgeNonDirectional;
    return join(std::move(x), std::move(y));
  }
  // Distributing over a chain of unions is a left fold of join, exactly as the nested rule.
  if (a.kind_ == Kind::Union) {
    const auto ops = union_operands(a);
    VariableType acc = meet(*ops[0], b);
    for (std::size_t i = 1; i < ops.size(); ++i) acc = join(std::move(acc), meet(*ops[i], b));
    return acc;
  }
  // The stricter bound wins: at least 2 met with at least 5 gives at least 5. If the elements do
  // not meet, the result is still a group, and its count decides whether it is empty.
  if (a.kind_ == Kind::Group && b.kind_ == Kind::Group)
    return group(meet(a.kids_[0], b.kids_[0]), std::max(a.count_, b.count_));
  if (b.kind_ == Kind::Null) return a.kind_ == Kind::Null ? null() : zero();
  // The union's branch is the first operand here, unlike the left-union row above.
  if (b.kind_ == Kind::Union) {
    const auto ops = union_operands(b);
    VariableType acc = meet(*ops[0], a);
    for (std::size_t i = 1; i < ops.size(); ++i) acc = join(std::move(acc), meet(*ops[i], a));
    return acc;
  }
  if (a.kind_ == Kind::Null) return zero();
  if (a.kind_ == Kind::Path && b.kind_ == Kind::Path) return path();
  if (a.kind_ == Kind::Scalar && b.kind_ == Kind::Scalar)
    return scalar(SimpleType::meet(a.scalar_, b.scalar_));
  return zero();
}

// Equality is tested against the whole of a, not its operands, so joining Union(a, b) with b again
// appends a second b. New operands go on the right, which gives the left-leaning shape that
// union_operands unrolls.
VariableType VariableType::join(VariableType a, VariableType b) {
  if (a.kind_ == Kind::Zero) return b;
  if (b.kind_ == Kind::Zero || a == b) return a;
  return union_of(std::move(a), std::move(b));
}

// Tells whether nothing can have this type. For nodes and edges the property part decides, and
// labels are not consulted; an edge is also empty when either endpoint is.
bool VariableType::is_empty(const VariableType& t) {
  switch (t.kind_) {
    case Kind::Node:
      return PropertyType::is_empty(t.desc_.props);
    case Kind::EdgeDirectional:
    case Kind::EdgeNonDirectional:
      return PropertyType::is_empty(t.desc_.props) || is_empty(t.kids_[0]) || is_empty(t.kids_[1]);
    case Kind::Union:
      for (const VariableType* x : union_operands(t))
        if (!is_empty(*x)) return false;
      return true;
    case Kind::Group:
      // With a minimum of 0 the group of no iterations remains possible, so group(Zero, 0) is not
      // empty while group(Zero, 1) is.
      return t.count_ > 0 && is_empty(t.kids_[0]);
    case Kind::Null:
    case Kind::Path:
      return false;
    case Kind::Scalar:
      return SimpleType::is_empty(t.scalar_);
    case Kind::Zero:
      return true;
  }
  util::unreachable("VariableType kind");
}

// Nodes are narrowed by the node list and both edge kinds by the edge list, where the subtype test
// sorts directed from undirected. Kinds that bind no single element come back unchanged.
VariableType VariableType::refine(const Schema& schema, const VariableType& t) {
  switch (t.kind_) {
    case Kind::Node:
      return refine_against(schema.nodes(), t);
    case Kind::EdgeDirectional:
    case Kind::EdgeNonDirectional:
      return refine_against(schema.edges(), t);
    case Kind::Union: {
      const auto ops = union_operands(t);
      VariableType acc = refine(schema, *ops[0]);
      // Operands are refined separately, and those without a fitting entry come back as Zero,
      // which join drops.
      for (std::size_t i = 1; i < ops.size(); ++i) acc = join(std::move(acc), refine(schema, *ops[i]));
      return acc;
    }
    case Kind::Group:
      // The group survives even when its element refines to Zero, because a count of 0 still
      // admits the empty group.
      return group(refine(schema, t.kids_[0]), t.count_);
    case Kind::Null:
    case Kind::Path:
    case Kind::Scalar:
    case Kind::Zero:
      return t;
  }
  util::unreachable("VariableType kind");
}

std::vector<VariableType> VariableType::refine_to_nodes(const Schema& schema,
                                                        const VariableType& t) {
  VariableType r = refine(schema, t);
  std::vector<VariableType> out;
  // The union tree of a refinement is left-nested and as deep as the schema is long: walk it
  // with an explicit stack, left branch first.
  std::vector<VariableType*> stack{&r};
  while (!stack.empty()) {
    VariableType* cur = stack.back();
    stack.pop_back();
    if (cur->kind_ == Kind::Union) {
      // The right branch is pushed first so that the left one is popped first, which keeps the
      // nodes in schema order.
      stack.push_back(&cur->kids_[1]);
      stack.push_back(&cur->kids_[0]);
    } else if (cur->kind_ == Kind::Node) {
      // Leaves can be moved out because r is local and discarded afterwards. Other leaves are
      // passed over, and groups are not opened, so refining to Zero yields an empty list.
      out.push_back(std::move(*cur));
    }
  }
  return out;
}

// Reads through a union collect the property type of every operand, so a binding that may be
// absent adds Null to the result. Kinds without properties give Zero, not an error.
SimpleType VariableType::get_attribute(const VariableType& t, std::string_view name) {
  switch (t.kind_) {
    case Kind::Node:
    case Kind::EdgeDirectional:
    case Kind::EdgeNonDirectional:
      return PropertyType::get(t.desc_.props, name);
    case Kind::Union: {
      const auto ops = union_operands(t);
      SimpleType acc = get_attribute(*ops[0], name);
      for (std::size_t i = 1; i < ops.size(); ++i)
        acc = SimpleType::union_(std::move(acc), get_attribute(*ops[i], name));
      return acc;
    }
    case Kind::Group:
      // Reading through a group gives a group of the element's property type; the minimum count is
      // not carried over.
      return SimpleType::group(get_attribute(t.kids_[0], name));
    case Kind::Null:
      return SimpleType::null();
    case Kind::Path:
    case Kind::Scalar:
    case Kind::Zero:
      return SimpleType::zero();
  }
  util::unreachable("VariableType kind");
}

// Unions print without brackets, so Union(a, Union(b, c)) and Union(Union(a, b), c) both read "a +
// b + c". The text cannot be used to tell types apart.
void append_text(std::string& out, const VariableType& t) {
  switch (t.kind()) {
    case Kind::Node:
      out += "⸨";
      append_text(out, t.desc());
      out += "⸩";
      return;
    case Kind::EdgeDirectional:
    case Kind::EdgeNonDirectional:
      append_text(out, t.left());
      out += "-[";
      append_text(out, t.desc());
      out += t.is(Kind::EdgeDirectional) ? "]->" : "]-";
      append_text(out, t.right());
      return;
    case Kind::Union: {
      bool first = true;
      for (const VariableType* x : union_operands(t)) {
        if (!first) out += " + ";
        first = false;
        append_text(out, *x);
      }
      return;
    }
    case Kind::Group:
      out += "group<";
      append_text(out, t.element());
      out += ">";
      // The bound is written only when it says something: a count of 2 gives "group<t>[2..]", a
      // count of 0 just "group<t>".
      if (t.min_count() > 0) {
        out += "[";
        out += std::to_string(t.min_count());
        out += "..]";
      }
      return;
    case Kind::Null: out += "Null"; return;
    case Kind::Path: out += "path"; return;
    case Kind::Scalar: append_text(out, t.scalar_type()); return;
    case Kind::Zero: out += "⊥"; return;
  }
  util::unreachable("VariableType kind");
}

std::string to_string(const VariableType& t) {
  std::string s;
  append_text(s, t);
  return s;
}

// Kinds without a payload are written as a bare string and return early; the second switch handles
// those that need an object.
void write_json(util::JsonWriter& w, const VariableType& t) {
  const auto name = kVariants[static_cast<std::size_t>(t.kind())].name;
  switch (t.kind()) {
    case Kind::Null:
    case Kind::Path:
    case Kind::Zero:
      w.string(name);
      return;
    default:
      break;
  }
  if (t.is(Kind::Union)) {
    const auto ops = union_operands(t);
    // A chain of n operands needs n - 1 nested objects, all opened up front. For a, b, c two are
    // opened, a is written, b closes the inner and c the outer, giving
    // {"Union":[{"Union":[a,b]},c]}.
    for (std::size_t i = 1; i < ops.size(); ++i) {
      w.begin_object();
      w.key(name);
      w.begin_array();
    }
    write_json(w, *ops[0]);
    for (std::size_t i = 1; i < ops.size(); ++i) {
      write_json(w, *ops[i]);
      w.end_array();
      w.end_object();
    }
    return;
  }
  w.begin_object();
  w.key(name);
  switch (t.kind()) {
    case Kind::Node:
      write_json(w, t.desc());
      break;
    case Kind::EdgeDirectional:
    case Kind::EdgeNonDirectional:
      w.begin_object();
      w.key("desc");
      write_json(w, t.desc());
      w.key("left");
      write_json(w, t.left());
      w.key("right");
      write_json(w, t.right());
      w.end_object();
      break;
    case Kind::Group:
      w.begin_array();
      write_json(w, t.element());
      w.unsigned_integer(t.min_count());
      w.end_array();
      break;
    case Kind::Scalar:
      write_json(w, t.scalar_type());
      break;
    default:
      util::unreachable("VariableType unit variant with payload");
  }
  w.end_object();
}

std::string to_json(const VariableType& t) {
  util::JsonWriter w;
  write_json(w, t);
  return w.take();
}

// Inverse of write_json. The first error from any nested part is passed up unchanged and ends the
// read.
std::expected<VariableType, std::string> VariableType::from_json(const util::Json& j) {
  auto v = util::read_variant(j, "VariableType", kVariants);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto kind = static_cast<Kind>(v->index);
  switch (kind) {
    case Kind::Node: {
      auto d = DescriptorType::from_json(*v->payload);
      if (!d) return std::unexpected(std::move(d.error()));
      return node(std::move(*d));
    }
    case Kind::EdgeDirectional:
    case Kind::EdgeNonDirectional:
      return read_edge(*v->payload, kind == Kind::EdgeDirectional);
    case Kind::Union: {
      auto arr = util::read_tuple(*v->payload, 2, "an array of two variable types");
      if (!arr) return std::unexpected(std::move(arr.error()));
      auto a = from_json((**arr)[0]);
      if (!a) return a;
      auto b = from_json((**arr)[1]);
      if (!b) return b;
      // union_of rather than join: join would drop Zero or repeated operands, and the type read
      // back would differ from the one written.
      return union_of(std::move(*a), std::move(*b));
    }
    case Kind::Group: {
      auto arr = util::read_tuple(*v->payload, 2, "an array of a variable type and a count");
      if (!arr) return std::unexpected(std::move(arr.error()));
      auto e = from_json((**arr)[0]);
      if (!e) return e;
      auto n = util::read_u64((**arr)[1]);
      if (!n) return std::unexpected(std::move(n.error()));
      return group(std::move(*e), *n);
    }
    case Kind::Scalar: {
      auto s = SimpleType::from_json(*v->payload);
      if (!s) return std::unexpected(std::move(s.error()));
      return scalar(std::move(*s));
    }
    case Kind::Null:
    case Kind::Path:
    case Kind::Zero:
      // These kinds have no payload in kVariants, so the tag alone is the complete value.
      return VariableType(kind);
  }
  util::unreachable("VariableType kind");
}

// ---- Schema ----

Schema::Schema() : nodes_(empty_list()), edges_(empty_list()) {}

// The lists are moved into shared constant storage, so later copies of the schema only add owners
// and no holder can change the types under another.
Schema Schema::from_parts(TypeList nodes, TypeList edges) {
  return Schema(std::make_shared<const TypeList>(std::move(nodes)),
                std::make_shared<const TypeList>(std::move(edges)));
}

// Both edge types are needed because a directed and an undirected edge type are never subtypes of
// each other, however wide their descriptors are.
Schema Schema::star() {
  TypeList nodes;
  nodes.push_back(VariableType::any_node());
  TypeList edges;
  edges.reserve(2);
  edges.push_back(VariableType::edge_directional(DescriptorType::any()));
  edges.push_back(VariableType::edge_non_directional(DescriptorType::any()));
  return from_parts(std::move(nodes), std::move(edges));
}

// Compares contents rather than pointers, so separately built schemas can be equal. Order counts:
// the same types listed differently make a different schema.
bool operator==(const Schema& a, const Schema& b) {
  return *a.nodes_ == *b.nodes_ && *a.edges_ == *b.edges_;
}

// Entries are written in definition order, which reading preserves, so the order that refinement
// follows survives a round trip.
void write_json(util::JsonWriter& w, const Schema& s) {
  w.begin_object();
  w.key("nodes");
  w.begin_array();
  for (const auto& t : s.nodes()) write_json(w, t);
  w.end_array();
  w.key("edges");
  w.begin_array();
  for (const auto& t : s.edges()) write_json(w, t);
  w.end_array();
  w.end_object();
}

std::string to_json(const Schema& s) {
  util::JsonWriter w;
  write_json(w, s);
  return w.take();
}

// Both members are looked up before either list is parsed, so a missing "edges" is reported even
// when "nodes" is malformed. The schema is built only once both lists have been read.
std::expected<Schema, std::string> Schema::from_json(const util::Json& j) {
  auto st = util::JsonStruct::read(j, "Schema", kSchemaFields);
  if (!st) return std::unexpected(std::move(st.error()));
  auto nj = st->require(0);
  if (!nj) return std::unexpected(std::move(nj.error()));
  auto ej = st->require(1);
  if (!ej) return std::unexpected(std::move(ej.error()));
  auto nodes = read_type_list(**nj);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto edges = read_type_list(**ej);
  if (!edges) return std::unexpected(std::move(edges.error()));
  return from_parts(std::move(*nodes), std::move(*edges));
}

}  // namespace torvel::typing
