/*
 * Builds, compares, combines and serialises trees of value types. The factories set a kind and
 * fill either the child vector or the field map; the lattice operations read such trees and return
 * new ones, with `meet` using `union_` to put distributed results back together. Left-nested
 * unions are laid out by `union_operands` as a list of borrowed pointers, which copying, testing
 * and writing loop over instead of recursing down the left side. `from_json` rebuilds a tree
 * through the same factories, keeping its nesting as written.
 */
#include "typing/simple_type.h"

#include <algorithm>
#include <array>

#include "util/tree_teardown.h"
#include "util/error.h"
#include "util/json.h"

namespace torvel::typing {

namespace {

using Kind = SimpleType::Kind;

// These four kinds must be the ones flagged `true` in `kVariants`, because `from_json` reads a
// payload for them and passes the other kinds to the one-argument constructor.
bool has_payload(Kind k) {
  return k == Kind::Union || k == Kind::Group || k == Kind::List || k == Kind::Record;
}

// Variant names in variant order: the JSON tags.
constexpr std::array<util::JsonVariantSpec, 16> kVariants{{
    {"Z", false},     {"F", false},     {"B", false},      {"S", false},
    {"Star", false},  {"Null", false},  {"Zero", false},   {"Union", true},
    {"Group", true},  {"List", true},   {"Record", true},  {"Node", false},
    {"Edge", false},  {"Path", false},  {"Date", false},   {"LocalDatetime", false},
}};

// The operands of a left-nested chain of unions, left to right: Union(Union(a, b), c) gives
// a, b, c. The first is never a union; a right operand that is a union stays whole.
std::vector<const SimpleType*> union_operands(const SimpleType& t) {
  // The pointers borrow from `t`, which must stay alive and unmodified while the list is in use. A
  // type that is not a union gives a list of one, `t` itself.
  std::vector<const SimpleType*> out;
  const SimpleType* cur = &t;
  // Right operands turn up last to first: Union(Union(a, b), c) collects c, b, then a, hence the
  // reversal below.
  while (cur->is(Kind::Union)) {
    out.push_back(&cur->right());
    cur = &cur->left();
  }
  out.push_back(cur);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

SimpleType::SimpleType(const SimpleType& o) : kind_(o.kind_), fields_(o.fields_) {
  if (kind_ != Kind::Union) {
    kids_ = o.kids_;
    return;
  }
  // Copying `kids_` directly would recurse once per left level, so the chain is rebuilt from its
  // innermost operand outwards.
  const auto ops = union_operands(o);
  SimpleType acc = *ops[0];
  // Stops before the last operand, which becomes this object's own right child. For a, b, c the
  // loop runs once, making Union(a, b), and c is pushed afterwards.
  for (std::size_t i = 1; i + 1 < ops.size(); ++i) acc = union_of(std::move(acc), *ops[i]);
  kids_.reserve(2);
  kids_.push_back(std::move(acc));
  kids_.push_back(*ops.back());
}

SimpleType& SimpleType::operator=(const SimpleType& o) {
  // The copy is finished before the old tree is released, so assigning a type from one of its own
  // subtrees works, and a failed copy leaves the target unchanged.
  if (this != &o) *this = SimpleType(o);
  return *this;
}

SimpleType::~SimpleType() {
  bool deep = false;
  // Default destruction is enough while no child has children of its own, as with int | str or a
  // moved-from object, whose vector is empty. Deeper trees are handed to `tear_down`, which
  // reaches the next level through the lambda.
  for (const auto& k : kids_) deep = deep || !k.kids_.empty();
  if (!deep) return;
  util::tear_down(kids_, [](SimpleType& t) -> std::vector<SimpleType>& { return t.kids_; });
}

SimpleType::SimpleType(Kind k) : kind_(k) {
  // A kind without its children would break the accessors, which index `kids_` unchecked once the
  // kind matches. The factories get round this by starting from the default Star and setting the
  // kind themselves.
  if (has_payload(k)) throw util::FatalError("SimpleType: variant needs a payload");
}

SimpleType SimpleType::union_of(SimpleType left, SimpleType right) {
  // Nothing is simplified here: int with int stays a two-member union, and a union passed as
  // `right` stays nested. `from_json` and the copy constructor depend on that to reproduce a tree
  // exactly.
  SimpleType t;
  t.kind_ = Kind::Union;
  t.kids_.reserve(2);
  t.kids_.push_back(std::move(left));
  t.kids_.push_back(std::move(right));
  return t;
}

SimpleType SimpleType::group(SimpleType inner) {
  SimpleType t;
  t.kind_ = Kind::Group;
  t.kids_.push_back(std::move(inner));
  return t;
}

SimpleType SimpleType::list(SimpleType inner) {
  SimpleType t;
  t.kind_ = Kind::List;
  t.kids_.push_back(std::move(inner));
  return t;
}

SimpleType SimpleType::record(Fields fields) {
  SimpleType t;
  t.kind_ = Kind::Record;
  t.fields_ = std::move(fields);
  return t;
}

const SimpleType& SimpleType::left() const {
  if (kind_ != Kind::Union) throw util::FatalError("SimpleType::left: not a union");
  return kids_[0];
}

const SimpleType& SimpleType::right() const {
  if (kind_ != Kind::Union) throw util::FatalError("SimpleType::right: not a union");
  return kids_[1];
}

const SimpleType& SimpleType::inner() const {
  if (kind_ != Kind::Group && kind_ != Kind::List)
    throw util::FatalError("SimpleType::inner: not a group or list");
  return kids_[0];
}

const SimpleType::Fields& SimpleType::fields() const {
  if (kind_ != Kind::Record) throw util::FatalError("SimpleType::fields: not a record");
  return fields_;
}

bool operator==(const SimpleType& a, const SimpleType& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == Kind::Union) {
    // Down both left spines together: a long chain compared with a short one stops early.
    const SimpleType* x = &a;
    const SimpleType* y = &b;
    while (x->kind_ == Kind::Union && y->kind_ == Kind::Union) {
      // Right operands are compared first, outermost inwards, so chains that end differently are
      // told apart at once.
      if (!(x->kids_[1] == y->kids_[1])) return false;
      x = &x->kids_[0];
      y = &y->kids_[0];
    }
    // Both walks must end at the same depth. For (a | b) | c against b | c, the right operands c
    // match, but then one side is still a union and the other is plain b, so they differ.
    return x->kind_ != Kind::Union && y->kind_ != Kind::Union && *x == *y;
  }
  return a.kids_ == b.kids_ && a.fields_ == b.fields_;
}

bool SimpleType::is_subtype(const SimpleType& a, const SimpleType& b) {
  // Star is tested before everything else, so it fits even Zero, while int does not.
  if (a.kind_ == Kind::Star) return true;
  if (b.kind_ == Kind::Star) return true;
  // A chain of unions is tried operand by operand, left first, as the nested rule would.
  if (a.kind_ == Kind::Union) {
    // One fitting member is enough, so int | str fits int. A Zero member fits as well, which makes
    // the whole union fit.
    for (const SimpleType* x : union_operands(a))
      if (is_subtype(*x, b)) return true;
    return false;
  }
  if (a.kind_ == Kind::Zero) return true;
  // Here `a` is neither a union, Star nor Zero, so it has to fit a single member of `b`: null fits
  // int | null but not int.
  if (b.kind_ == Kind::Union) {
    for (const SimpleType* y : union_operands(b))
      if (is_subtype(a, *y)) return true;
    return false;
  }
  if (b.kind_ == Kind::Group) return a.kind_ == Kind::Group && is_subtype(a.kids_[0], b.kids_[0]);
  if (b.kind_ == Kind::List) return a.kind_ == Kind::List && is_subtype(a.kids_[0], b.kids_[0]);
  if (b.kind_ == Kind::Record && a.kind_ == Kind::Record) {
    // With equal sizes, finding each name of `a` in `b` proves the name sets are the same. Extra
    // fields are therefore never tolerated: {a int, b str} does not fit {a int}.
    if (a.fields_.size() != b.fields_.size()) return false;
    for (const auto& [name, ty] : a.fields_) {
      auto it = b.fields_.find(name);
      if (it == b.fields_.end() || !is_subtype(ty, it->second)) return false;
    }
    return true;
  }
  return a == b;
}

SimpleType SimpleType::meet(const SimpleType& a, const SimpleType& b) {
  // Star adds no constraint, so the other operand comes back as it is, unions included.
  if (a.kind_ == Kind::Star) return b;
  if (b.kind_ == Kind::Star) return a;
  // Distributing over a chain of unions is a left fold of union_, exactly as the nested rule.
  if (a.kind_ == Kind::Union) {
    const auto ops = union_operands(a);
    SimpleType acc = meet(*ops[0], b);
    // The result follows the operand order of `a`: (int | str) met with (str | int) gives int,
    // then str, so int | str. Zero partial results vanish in `union_`.
    for (std::size_t i = 1; i < ops.size(); ++i) acc = union_(std::move(acc), meet(*ops[i], b));
    return acc;
  }
  if (b.kind_ == Kind::Union) {
    const auto ops = union_operands(b);
    SimpleType acc = meet(a, *ops[0]);
    for (std::size_t i = 1; i < ops.size(); ++i) acc = union_(std::move(acc), meet(a, *ops[i]));
    return acc;
  }
  // An impossible inner type stays wrapped: group<int> with group<str> gives group<⊥>, not Zero.
  // Callers that need to detect this use `is_empty`.
  if (b.kind_ == Kind::Group && a.kind_ == Kind::Group) return group(meet(a.kids_[0], b.kids_[0]));
  if (b.kind_ == Kind::List && a.kind_ == Kind::List) return list(meet(a.kids_[0], b.kids_[0]));
  if (b.kind_ == Kind::Record && a.kind_ == Kind::Record) {
    // The loop below tests only `ib` for the end, so equal sizes are also what keeps `ia` in
    // range.
    if (a.fields_.size() != b.fields_.size()) return zero();
    Fields out;
    auto ia = a.fields_.begin();
    for (auto ib = b.fields_.begin(); ib != b.fields_.end(); ++ia, ++ib) {
      // Both maps sort by name, so the first pair of differing names proves that the name sets
      // differ.
      if (ia->first != ib->first) return zero();
      // Both maps are sorted, so appending at the end is constant time.
      out.emplace_hint(out.end(), ia->first, meet(ia->second, ib->second));
    }
    return record(std::move(out));
  }
  if (a == b) return a;
  return zero();
}

SimpleType SimpleType::union_(SimpleType a, SimpleType b) {
  if (a.kind_ == Kind::Zero) return b;
  // Only the whole operands are compared, so folding int into int | str gives int | str | int; the
  // repeated member is kept.
  if (b.kind_ == Kind::Zero || a == b) return a;
  return union_of(std::move(a), std::move(b));
}

bool SimpleType::has_null(const SimpleType& t) {
  switch (t.kind_) {
    case Kind::Star:
    case Kind::Null:
      return true;
    case Kind::Union:
      for (const SimpleType* x : union_operands(t))
        if (has_null(*x)) return true;
      return false;
    case Kind::Group:
    case Kind::List:
      // Nesting counts: [str | null] reports true although the list itself is not null.
      return has_null(t.kids_[0]);
    case Kind::Record:
      for (const auto& [name, ty] : t.fields_)
        if (has_null(ty)) return true;
      return false;
    default:
      return false;
  }
}

bool SimpleType::is_empty(const SimpleType& t) {
  switch (t.kind_) {
    case Kind::Zero:
      return true;
    case Kind::Union:
      // A union needs all its members empty, whereas a record below is empty as soon as one field
      // is. A record without fields is not empty.
      for (const SimpleType* x : union_operands(t))
        if (!is_empty(*x)) return false;
      return true;
    case Kind::Group:
    case Kind::List:
      return is_empty(t.kids_[0]);
    case Kind::Record:
      for (const auto& [name, ty] : t.fields_)
        if (is_empty(ty)) return true;
      return false;
    default:
      return false;
  }
}

void append_text(std::string& out, const SimpleType& t) {
  switch (t.kind()) {
    case Kind::Z: out += "int"; return;
    case Kind::F: out += "float"; return;
    case Kind::B: out += "bool"; return;
    case Kind::S: out += "str"; return;
    case Kind::Star: out += "*"; return;
    case Kind::Null: out += "null"; return;
    case Kind::Zero: out += "⊥"; return;
    case Kind::Union: {
      bool first = true;
      // A union nested on the right prints without brackets, so Union(a, Union(b, c)) and
      // Union(Union(a, b), c) give the same text. Use the JSON form where the nesting matters.
      for (const SimpleType* x : union_operands(t)) {
        if (!first) out += " | ";
        first = false;
        append_text(out, *x);
      }
      return;
    }
    case Kind::Group:
      out += "group<";
      append_text(out, t.inner());
      out += ">";
      return;
    case Kind::List:
      out += "[";
      append_text(out, t.inner());
      out += "]";
      return;
    case Kind::Record: {
      out += "{";
      bool first = true;
      for (const auto& [name, ty] : t.fields()) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += ' ';
        append_text(out, ty);
      }
      out += "}";
      return;
    }
    case Kind::Node: out += "node"; return;
    case Kind::Edge: out += "edge"; return;
    case Kind::Path: out += "path"; return;
    case Kind::Date: out += "date"; return;
    case Kind::LocalDatetime: out += "local datetime"; return;
  }
  util::unreachable("SimpleType kind");
}

std::string to_string(const SimpleType& t) {
  std::string s;
  append_text(s, t);
  return s;
}

void write_json(util::JsonWriter& w, const SimpleType& t) {
  // The kind doubles as the index into `kVariants`, so the enum and the table must keep the same
  // order.
  const auto name = kVariants[static_cast<std::size_t>(t.kind())].name;
  switch (t.kind()) {
    case Kind::Union: {
      const auto ops = union_operands(t);
      // Each operand after the first needs one enclosing object, and all are opened up front. int
      // | str | null becomes {"Union":[{"Union":["Z","S"]},"Null"]}: two openings, then each later
      // operand closes one level.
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
    case Kind::Group:
    case Kind::List:
      w.begin_object();
      w.key(name);
      write_json(w, t.inner());
      w.end_object();
      return;
    case Kind::Record:
      w.begin_object();
      w.key(name);
      w.begin_object();
      for (const auto& [field, ty] : t.fields()) {
        w.key(field);
        write_json(w, ty);
      }
      w.end_object();
      w.end_object();
      return;
    default:
      w.string(name);
      return;
  }
}

std::string to_json(const SimpleType& t) {
  util::JsonWriter w;
  write_json(w, t);
  return w.take();
}

std::expected<SimpleType, std::string> SimpleType::from_json(const util::Json& j) {
  auto v = util::read_variant(j, "SimpleType", kVariants);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto kind = static_cast<Kind>(v->index);
  switch (kind) {
    case Kind::Union: {
      auto arr = util::read_tuple(*v->payload, 2, "an array of two simple types");
      if (!arr) return std::unexpected(std::move(arr.error()));
      // The left operand is parsed first and the first error is returned at once, so a fault in
      // both operands is reported for the left one.
      auto l = from_json((**arr)[0]);
      if (!l) return l;
      auto r = from_json((**arr)[1]);
      if (!r) return r;
      // Uses `union_of` rather than `union_`, which would drop Zero or equal operands and change
      // the tree that was read.
      return union_of(std::move(*l), std::move(*r));
    }
    case Kind::Group:
    case Kind::List: {
      auto inner = from_json(*v->payload);
      if (!inner) return inner;
      return kind == Kind::Group ? group(std::move(*inner)) : list(std::move(*inner));
    }
    case Kind::Record: {
      auto obj = util::read_object(*v->payload, "a map of field types");
      if (!obj) return std::unexpected(std::move(obj.error()));
      Fields fields;
      // A repeated name takes the last value.
      for (const auto& m : **obj) {
        auto ty = from_json(m.value);
        if (!ty) return ty;
        fields.insert_or_assign(m.name, std::move(*ty));
      }
      return record(std::move(fields));
    }
    default:
      return SimpleType(kind);
  }
}

}  // namespace torvel::typing
