// Destroying deep type trees allocates nothing: with memory exhausted, a type that held a long
// label list or a long union still goes away (a destructor that allocates would end the
// process), and trees far deeper than the stack could recurse are destroyed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "typing/label_type.h"
#include "typing/simple_type.h"
#include "typing/variable_type.h"

namespace {

using torvel::typing::LabelType;
using torvel::typing::SimpleType;
using torvel::typing::VariableType;

LabelType and_chain(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("L" + std::to_string(i));
  return LabelType::from_list(std::span<const std::string>(names));
}

LabelType or_left_chain(int n) {
  LabelType t = LabelType::label("x");
  for (int i = 0; i < n; ++i) t = LabelType::or_of(std::move(t), LabelType::neg(LabelType::label("y")));
  return t;
}

LabelType balanced(int depth) {
  if (depth == 0) return LabelType::label("leaf");
  return LabelType::and_of(balanced(depth - 1), LabelType::or_of(balanced(depth - 1), LabelType::top()));
}

LabelType neg_chain(int n) {
  LabelType t = LabelType::label("x");
  for (int i = 0; i < n; ++i) t = LabelType::neg(std::move(t));
  return t;
}

SimpleType union_chain(int n) {
  SimpleType t = SimpleType::z();
  for (int i = 0; i < n; ++i) {
    t = SimpleType::union_of(std::move(t), SimpleType::list(SimpleType::union_of(SimpleType::s(), SimpleType::f())));
  }
  return t;
}

VariableType variable_union_chain(int n) {
  VariableType t = VariableType::scalar(union_chain(2));
  for (int i = 0; i < n; ++i) {
    t = VariableType::union_of(std::move(t), VariableType::group(VariableType::null(), 1));
  }
  return t;
}

struct Shape {
  const char* name;
  std::function<void(int)> build_and_destroy;  // builds with all memory, destroys with none
};

template <class T>
std::function<void(int)> destroyed_without_memory(T (*make)(int)) {
  return [make](int n) {
    auto* t = new T(make(n));
    torvel::fuzz::fail_allocation(0);
    // Every allocation from here on would fail: the first one does, and the process would end.
    delete t;
    const bool allocated = torvel::fuzz::allocations_seen() != 0;
    torvel::fuzz::stop_allocation_faults();
    if (allocated) std::abort();
  };
}

TEST(TreeTeardown, AllocatesNothing) {
  const Shape shapes[] = {
      {"label and-chain", destroyed_without_memory(+[](int n) { return and_chain(n); })},
      {"label or-chain nested left", destroyed_without_memory(+[](int n) { return or_left_chain(n); })},
      {"label balanced", destroyed_without_memory(+[](int n) { return balanced(n > 10 ? 10 : n); })},
      {"label negations", destroyed_without_memory(+[](int n) { return neg_chain(n); })},
      {"simple union chain", destroyed_without_memory(+[](int n) { return union_chain(n); })},
      {"variable union chain", destroyed_without_memory(+[](int n) { return variable_union_chain(n); })},
  };
  for (const Shape& s : shapes) {
    for (int n : {2, 3, 50, 1000}) {
      SCOPED_TRACE(std::string(s.name) + " of " + std::to_string(n));
      EXPECT_EXIT({ s.build_and_destroy(n); std::exit(0); }, ::testing::ExitedWithCode(0), "");
    }
  }
}

TEST(TreeTeardown, FarDeeperThanTheStack) {
  // Built with moves only (no copy walks these), destroyed without recursion.
  { LabelType t = and_chain(100000); }
  { LabelType t = or_left_chain(100000); }
  { LabelType t = neg_chain(100000); }
  { SimpleType t = union_chain(100000); }
  { VariableType t = variable_union_chain(100000); }
  SUCCEED();
}

}  // namespace
