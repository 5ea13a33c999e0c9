/*
 * Combines maps from variable name to type when patterns are matched together, alternated, made
 * optional or repeated. Each operation walks its operands' maps in name order and fills a fresh
 * one, taking over the pointer where a binding is unchanged and otherwise wrapping the new type
 * with `share`. `meet` is the one that can fail; `outer_join` narrows in a similar way but accepts
 * whatever results.
 */
#include "typing/type_environment.h"

namespace torvel::typing {

namespace {

TypeEnvironment::Binding share(VariableType t) {
  return std::make_shared<const VariableType>(std::move(t));
}

}  // namespace

TypeEnvironment TypeEnvironment::create_context(const std::optional<std::string>& var,
                                                VariableType t) {
  TypeEnvironment env;
  // Without a variable the type is dropped and the environment stays empty.
  if (var) env.set(*var, std::move(t));
  return env;
}

void TypeEnvironment::set(std::string name, VariableType t) {
  // Swaps the pointer and leaves the old type object alone, so environments that share it still
  // see the earlier type.
  map_.insert_or_assign(std::move(name), share(std::move(t)));
}

std::expected<TypeEnvironment, std::string> TypeEnvironment::meet(const Schema& schema,
                                                                  const TypeEnvironment& left,
                                                                  const TypeEnvironment& right) {
  // Copies pointers, not types. Inserting into this separate map also keeps the iteration over
  // `right` valid.
  TypeEnvironment out = left;
  // `right` iterates in name order, so the first conflict met is the smallest name.
  for (const auto& [name, t2] : right.map_) {
    auto it = out.map_.find(name);
    if (it == out.map_.end()) {
      out.map_.emplace(name, t2);
      continue;
    }
    // `t1` points into the object held by `it->second`, so that binding may be replaced only after
    // the last use of `t1`.
    const VariableType& t1 = *it->second;
    VariableType m = VariableType::meet(t1, *t2);
    // A Zero result is an error only if both inputs were non-empty; a variable that was already
    // empty carries on without a message.
    if (m.is(VariableType::Kind::Zero) && !VariableType::is_empty(t1) &&
        !VariableType::is_empty(*t2)) {
      return std::unexpected("Cannot reconcile types for variable " + name + ": " +
                             to_string(t1) + " and " + to_string(*t2));
    }
    it->second = share(VariableType::refine(schema, m));
  }
  return out;
}

TypeEnvironment TypeEnvironment::union_(const TypeEnvironment& left,
                                        const TypeEnvironment& right) {
  TypeEnvironment out;
  for (const auto& [name, t1] : left.map_) {
    const Binding* t2 = right.binding(name);
    VariableType other = t2 ? **t2 : VariableType::null();
    // The left type stays the first operand of the join, so a name found only on the right is
    // joined below as Null first, then its type.
    out.map_.emplace(name, share(VariableType::join(*t1, std::move(other))));
  }
  for (const auto& [name, t2] : right.map_) {
    if (left.map_.contains(name)) continue;
    out.map_.emplace(name, share(VariableType::join(VariableType::null(), *t2)));
  }
  return out;
}

TypeEnvironment TypeEnvironment::outer_join(const Schema& schema, const TypeEnvironment& left,
                                            const TypeEnvironment& right) {
  TypeEnvironment out;
  for (const auto& [name, t1] : left.map_) {
    if (const Binding* t2 = right.binding(name)) {
      // A meet of Zero is not reported here; it goes through `refine` and is joined to the left
      // type.
      VariableType refined = VariableType::refine(schema, VariableType::meet(*t1, **t2));
      out.map_.emplace(name, share(VariableType::join(*t1, std::move(refined))));
    } else {
      out.map_.emplace(name, t1);
    }
  }
  for (const auto& [name, t2] : right.map_) {
    if (left.map_.contains(name)) continue;
    out.map_.emplace(name, share(VariableType::join(*t2, VariableType::null())));
  }
  return out;
}

TypeEnvironment TypeEnvironment::to_group(const TypeEnvironment& env, std::uint64_t count) {
  TypeEnvironment out;
  for (const auto& [name, t] : env.map_) {
    out.map_.emplace(name, share(VariableType::group(*t, count)));
  }
  return out;
}

const VariableType* TypeEnvironment::get(std::string_view name) const {
  const Binding* b = binding(name);
  return b ? b->get() : nullptr;
}

const TypeEnvironment::Binding* TypeEnvironment::binding(std::string_view name) const {
  // The result points into the map's own storage, which inserting or erasing may move, so do not
  // keep it across `set`. The pointer from `get` targets the shared type object and lasts while
  // some binding holds it.
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace torvel::typing
