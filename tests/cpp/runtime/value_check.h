// Exact comparison of values for tests: the kind, then the payload, floats by their bits (so
// -0.0 differs from 0.0) except that any NaN matches any NaN.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "model/value.h"
#include "model/value_print.h"
#include "runtime/group_value.h"

namespace torvel::testing {

inline ::testing::AssertionResult identical(const model::Value& got, const model::Value& want) {
  bool same = got.kind() == want.kind();
  if (same && got.kind() == model::ValueKind::Float) {
    const double a = got.as_float();
    const double b = want.as_float();
    same = (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  } else if (same) {
    same = runtime::eq_value(got, want);
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << model::to_string(got) << " (kind "
                                       << static_cast<int>(got.kind()) << "), want "
                                       << model::to_string(want) << " (kind "
                                       << static_cast<int>(want.kind()) << ")";
}

}  // namespace torvel::testing
