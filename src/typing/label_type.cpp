/*
 * Builds, compares, combines and serialises label expressions, held as trees whose operands sit in
 * kids_: two for And and Or, one for Neg, none for the other kinds. Long conjunctions lean to the
 * right, so the tree walks other than from_json loop down the right operand and recurse into the
 * left; copying, printing and writing JSON do this through right_chain, which lists the links
 * first. Turning such a loop step into a recursive call would make stack use grow with the number
 * of labels. Reading and writing JSON share one table of kind names.
 */
#include "typing/label_type.h"

#include <array>

#include "util/error.h"
#include "util/hash_table.h"
#include "util/json.h"
#include "util/tree_teardown.h"

namespace torvel::typing {

namespace {

using Kind = LabelType::Kind;

// Indexed by Kind in write_json and cast back to Kind in from_json, so the entries must stand in
// the order of the enum. The flag is set for the kinds whose payload from_json reads.
constexpr std::array<util::JsonVariantSpec, 7> kVariants{{
    {"Label", true},
    {"Star", false},
    {"Top", false},
    {"Empty", false},
    {"And", true},
    {"Or", true},
    {"Neg", true},
}};

template <class Name>
LabelType from_names(std::span<const Name> names) {
  // An empty list has no label to start from and names.back() would be undefined; label_type_of
  // handles that case before calling.
  if (names.empty()) throw util::FatalError("label list must be non-empty");
  // Built from the back: the result is right-nested without recursion.
  LabelType acc = LabelType::label(std::string(names.back()));
  for (std::size_t i = names.size() - 1; i-- > 0;)
    acc = LabelType::and_of(LabelType::label(std::string(names[i])), std::move(acc));
  return acc;
}

// Gathers the labels joined by And alone, left to right and with repeats. Operands under Or or Neg
// are passed over, since none of their labels is required by itself: A & ((B | C) & D) yields A,
// D.
void collect_required(const LabelType& t, std::vector<std::string_view>& out) {
  const LabelType* cur = &t;
  while (cur->is(Kind::And)) {
    collect_required(cur->left(), out);
    cur = &cur->right();
  }
  if (cur->is(Kind::Label)) out.push_back(cur->name());
}

// Succeeds when every operand of the Or tree is a plain label; a lone label counts as a tree of
// one. On false, out may already hold some names, so the caller must discard it.
bool collect_or(const LabelType& t, std::vector<std::string_view>& out) {
  const LabelType* cur = &t;
  while (cur->is(Kind::Or)) {
    if (!collect_or(cur->left(), out)) return false;
    cur = &cur->right();
  }
  if (!cur->is(Kind::Label)) return false;
  out.push_back(cur->name());
  return true;
}

bool is_chain(Kind k) { return k == Kind::And || k == Kind::Or; }

// A right-nested chain of And and Or, walked from the top: the links (each with its kind and
// left operand) and the first operand that is neither, its leaf. And(A, Or(B, C)) has the links
// (And, A), (Or, B) and the leaf C.
struct Chain {
  // The pointers here and in leaf refer into the walked tree, which must outlive the Chain and
  // stay unchanged while it is used.
  std::vector<std::pair<Kind, const LabelType*>> links;
  const LabelType* leaf;
};

Chain right_chain(const LabelType& t) {
  Chain c;
  const LabelType* cur = &t;
  while (is_chain(cur->kind())) {
    c.links.emplace_back(cur->kind(), &cur->left());
    cur = &cur->right();
  }
  c.leaf = cur;
  return c;
}

// Works from the last link up, wrapping what has been built so far as the right operand. Each left
// operand is copied, so the source tree is untouched, and only left nesting recurses through the
// copy constructor.
LabelType rebuild(const Chain& c, LabelType leaf) {
  LabelType acc = std::move(leaf);
  for (std::size_t i = c.links.size(); i-- > 0;) {
    const auto& [kind, left] = c.links[i];
    acc = kind == Kind::And ? LabelType::and_of(*left, std::move(acc))
                            : LabelType::or_of(*left, std::move(acc));
  }
  return acc;
}

}  // namespace

// A plain copy of kids_ would call this constructor once per right link, thousands deep for an
// element with as many labels. A chain is rebuilt in a loop instead, and the operands of the
// rebuilt top are moved into this object. Copying the leaf comes back here once and takes the
// short branch, as a leaf is never And or Or.
LabelType::LabelType(const LabelType& o) : kind_(o.kind_), name_(o.name_) {
  if (!is_chain(kind_)) {
    kids_ = o.kids_;
    return;
  }
  const Chain c = right_chain(o);
  LabelType whole = rebuild(c, *c.leaf);
  kids_ = std::move(whole.kids_);
}

LabelType& LabelType::operator=(const LabelType& o) {
  // The copy is complete before the old operands are released, so o may be a part of this very
  // type, as in x = x.right().
  if (this != &o) *this = LabelType(o);
  return *this;
}

// Destroying kids_ directly would recurse once per level of the tree. When no operand has operands
// of its own, which includes leaves and moved-from objects, that is harmless and the teardown is
// skipped.
LabelType::~LabelType() {
  bool deep = false;
  for (const auto& k : kids_) deep = deep || !k.kids_.empty();
  if (!deep) return;
  util::tear_down(kids_, [](LabelType& t) -> std::vector<LabelType>& { return t.kids_; });
}

LabelType LabelType::label(std::string name) {
  LabelType t(Kind::Label);
  t.name_ = std::move(name);
  return t;
}

LabelType LabelType::and_of(LabelType left, LabelType right) {
  LabelType t(Kind::And);
  // Both operands fit in one allocation. Their positions are relied on elsewhere: 0 is the left
  // operand, 1 the right one that the loops follow.
  t.kids_.reserve(2);
  t.kids_.push_back(std::move(left));
  t.kids_.push_back(std::move(right));
  return t;
}

LabelType LabelType::or_of(LabelType left, LabelType right) {
  LabelType t(Kind::Or);
  t.kids_.reserve(2);
  t.kids_.push_back(std::move(left));
  t.kids_.push_back(std::move(right));
  return t;
}

LabelType LabelType::neg(LabelType inner) {
  LabelType t(Kind::Neg);
  t.kids_.push_back(std::move(inner));
  return t;
}

const std::string& LabelType::name() const {
  if (kind_ != Kind::Label) throw util::FatalError("LabelType::name: not a label");
  return name_;
}

const LabelType& LabelType::left() const {
  if (kind_ != Kind::And && kind_ != Kind::Or)
    throw util::FatalError("LabelType::left: not a conjunction or disjunction");
  return kids_[0];
}

const LabelType& LabelType::right() const {
  if (kind_ != Kind::And && kind_ != Kind::Or)
    throw util::FatalError("LabelType::right: not a conjunction or disjunction");
  return kids_[1];
}

const LabelType& LabelType::inner() const {
  if (kind_ != Kind::Neg) throw util::FatalError("LabelType::inner: not a negation");
  return kids_[0];
}

// Equality of structure, not of meaning: A & B differs from B & A, and (A & B) & C from A & (B &
// C). The loop ends where the kinds differ or at a pair that is not And or Or, so the last line
// compares at most a name or the operand of a Neg.
bool operator==(const LabelType& a, const LabelType& b) {
  const LabelType* x = &a;
  const LabelType* y = &b;
  while (x->kind_ == y->kind_ && is_chain(x->kind_)) {
    if (!(x->kids_[0] == y->kids_[0])) return false;
    x = &x->kids_[1];
    y = &y->kids_[1];
  }
  return x->kind_ == y->kind_ && x->name_ == y->name_ && x->kids_ == y->kids_;
}

bool LabelType::is_subtype(const LabelType& a0, const LabelType& b0) {
  // The right operand of each rule is its last step, so it is taken by the loop instead of a
  // recursive call: an element's label type with thousands of labels is a right-nested And.
  const LabelType* a = &a0;
  const LabelType* b = &b0;
  for (;;) {
    if (a->kind_ == Kind::Star) return true;
    if (b->kind_ == Kind::Star || b->kind_ == Kind::Top) return true;
    // The right side is split before the left. For A & B against B & A, each label on the right is
    // looked for in the whole left side; splitting the left first would ask A alone, then B alone,
    // to satisfy both, and fail.
    if (b->kind_ == Kind::And) {
      if (!is_subtype(*a, b->kids_[0])) return false;
      b = &b->kids_[1];
      continue;
    }
    if (b->kind_ == Kind::Or) {
      if (is_subtype(*a, b->kids_[0])) return true;
      b = &b->kids_[1];
      continue;
    }
    // From here b is Label, Empty or Neg. Either operand of a conjunction or a disjunction on
    // the left suffices.
    if (is_chain(a->kind_)) {
      if (is_subtype(a->kids_[0], *b)) return true;
      a = &a->kids_[1];
      continue;
    }
    // Decided by failure of the inner test: label A is a subtype of !B because A is not a subtype
    // of B, and is not a subtype of !A.
    if (b->kind_ == Kind::Neg) return !is_subtype(*a, b->kids_[0]);
    if (b->kind_ == Kind::Label)
      return (a->kind_ == Kind::Label && a->name_ == b->name_) || a->kind_ == Kind::Empty;
    // b is Empty.
    return a->kind_ == Kind::Empty;
  }
}

// Appends the operands of nested Ands from left to right, however they are bracketed. Anything
// else, a whole Or included, counts as one conjunct, so at least one pointer is added per call.
void LabelType::push_conjuncts(const LabelType& t, std::vector<const LabelType*>& out) {
  const LabelType* cur = &t;
  while (cur->kind_ == Kind::And) {
    push_conjuncts(cur->kids_[0], out);
    cur = &cur->kids_[1];
  }
  out.push_back(cur);
}

// Top adds no condition, so the other side is returned as it is, repeats included. Otherwise the
// conjuncts of both sides are merged in order of first appearance: A & B with B & C gives A, B, B,
// C, keeps A, B, C and builds A & (B & C).
LabelType LabelType::meet(const LabelType& a, const LabelType& b) {
  if (a.kind_ == Kind::Top) return b;
  if (b.kind_ == Kind::Top) return a;
  std::vector<const LabelType*> all;
  push_conjuncts(a, all);
  push_conjuncts(b, all);
  // Plain labels, which is what an element's label type holds however many it carries, are
  // deduplicated by name through a hash set; the few other conjuncts by a pairwise scan.
  std::vector<const LabelType*> kept;
  kept.reserve(all.size());
  util::FlatHashSet<std::string_view> seen_labels;
  std::vector<const LabelType*> kept_other;
  for (const LabelType* c : all) {
    if (c->kind_ == Kind::Label) {
      if (seen_labels.insert(c->name_).second) kept.push_back(c);
      continue;
    }
    bool seen = false;
    for (const LabelType* k : kept_other) {
      if (*k == *c) {
        seen = true;
        break;
      }
    }
    if (!seen) {
      kept_other.push_back(c);
      kept.push_back(c);
    }
  }
  // kept cannot be empty, since the first conjunct is never a repeat. The pointers lead into a and
  // b, so the operands are copied here and the result shares nothing with them.
  LabelType acc = *kept.back();
  for (std::size_t i = kept.size() - 1; i-- > 0;) acc = and_of(*kept[i], std::move(acc));
  return acc;
}

LabelType LabelType::from_list(std::span<const std::string> names) { return from_names(names); }

LabelType LabelType::from_list(std::span<const std::string_view> names) {
  return from_names(names);
}

// The views point at the names inside t, so they must not outlive it; the same holds for
// or_candidate_labels.
std::vector<std::string_view> LabelType::required_labels(const LabelType& t) {
  std::vector<std::string_view> out;
  collect_required(t, out);
  return out;
}

// A | B gives A, B and a lone A gives A, but A | (B & C) gives nullopt, because its second operand
// is not a plain label.
std::optional<std::vector<std::string_view>> LabelType::or_candidate_labels(const LabelType& t) {
  std::vector<std::string_view> out;
  if (!collect_or(t, out)) return std::nullopt;
  return out;
}

void append_text(std::string& out, const LabelType& t) {
  switch (t.kind()) {
    case Kind::Label: out += t.name(); return;
    case Kind::Star: out += "*"; return;
    case Kind::Top: out += "⊤"; return;
    case Kind::Empty: out += "ε"; return;
    case Kind::And:
    case Kind::Or: {
      // Each link opens a bracket that can close only after everything to its right, so the
      // closing ones are written together at the end: A & (B | C) has two links and becomes "(A &
      // (B | C))".
      const Chain c = right_chain(t);
      for (const auto& [kind, left] : c.links) {
        out += "(";
        append_text(out, *left);
        out += kind == Kind::And ? " & " : " | ";
      }
      append_text(out, *c.leaf);
      out.append(c.links.size(), ')');
      return;
    }
    case Kind::Neg:
      out += "!(";
      append_text(out, t.inner());
      out += ")";
      return;
  }
  util::unreachable("LabelType kind");
}

std::string to_string(const LabelType& t) {
  std::string s;
  append_text(s, t);
  return s;
}

void write_json(util::JsonWriter& w, const LabelType& t) {
  const auto name = kVariants[static_cast<std::size_t>(t.kind())].name;
  switch (t.kind()) {
    case Kind::Label:
      w.begin_object();
      w.key(name);
      w.string(t.name());
      w.end_object();
      return;
    case Kind::And:
    case Kind::Or: {
      const Chain c = right_chain(t);
      // Each link leaves an object and its array open, and the next link is written as that
      // array's second element. After the leaf they close innermost first, giving
      // {"And":[{"Label":"A"},{"Label":"B"}]} for A & B.
      for (const auto& [kind, left] : c.links) {
        w.begin_object();
        w.key(kVariants[static_cast<std::size_t>(kind)].name);
        w.begin_array();
        write_json(w, *left);
      }
      write_json(w, *c.leaf);
      for (std::size_t i = 0; i < c.links.size(); ++i) {
        w.end_array();
        w.end_object();
      }
      return;
    }
    case Kind::Neg:
      w.begin_object();
      w.key(name);
      write_json(w, t.inner());
      w.end_object();
      return;
    default:
      w.string(name);
      return;
  }
}

std::string to_json(const LabelType& t) {
  util::JsonWriter w;
  write_json(w, t);
  return w.take();
}

std::expected<LabelType, std::string> LabelType::from_json(const util::Json& j) {
  auto v = util::read_variant(j, "LabelType", kVariants);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto kind = static_cast<Kind>(v->index);
  switch (kind) {
    case Kind::Label: {
      auto s = util::read_string(*v->payload);
      if (!s) return std::unexpected(std::move(s.error()));
      return label(std::string(*s));
    }
    case Kind::And:
    case Kind::Or: {
      // Exactly two elements are required, which is what and_of and or_of take. The left operand
      // is read first, and an error from either operand is handed up unchanged.
      auto arr = util::read_tuple(*v->payload, 2, "an array of two label types");
      if (!arr) return std::unexpected(std::move(arr.error()));
      auto l = from_json((**arr)[0]);
      if (!l) return l;
      auto r = from_json((**arr)[1]);
      if (!r) return r;
      return kind == Kind::And ? and_of(std::move(*l), std::move(*r))
                               : or_of(std::move(*l), std::move(*r));
    }
    case Kind::Neg: {
      auto inner = from_json(*v->payload);
      if (!inner) return inner;
      return neg(std::move(*inner));
    }
    default:
      // Star, Top and Empty carry no payload, so the kind alone is the whole type.
      return LabelType(kind);
  }
}

}  // namespace torvel::typing
