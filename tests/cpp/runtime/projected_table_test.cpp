#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace torvel::runtime {
namespace {

using model::Value;

constexpr std::string_view kText = "stored text";

// The value of cell j of row i, of a kind that depends on where it is.
Value cell_value(std::size_t i, std::size_t j) {
  const std::size_t k = i * 31 + j;
  switch (k % 6) {
    case 0: return Value(static_cast<std::int64_t>(k) - 1000);
    case 1: return Value(static_cast<double>(k) / 3);
    case 2: return Value(k % 4 == 1);
    case 3: return Value(std::string(kText));
    case 4: return Value();
    default: return Value(model::ValueList{Value(static_cast<std::int64_t>(k)), Value("x")});
  }
}

ProjectedTable filled(std::size_t width, std::size_t rows) {
  ProjectedTable t(width);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      Value v = cell_value(i, j);
      if (v.kind() == model::ValueKind::Str) {
        t.push_text(kText);
      } else {
        t.push_value(std::move(v));
      }
    }
  }
  return t;
}

void expect_rows(const ProjectedTable& t, std::size_t from, std::size_t rows, std::size_t width) {
  ASSERT_EQ(t.size(), rows);
  for (std::size_t i = from; i < rows; ++i) {
    const auto row = t.row(i);
    ASSERT_EQ(row.size(), width);
    for (std::size_t j = 0; j < width; ++j) ASSERT_EQ(t.value(row[j]), cell_value(i, j)) << i << "," << j;
  }
}

// Rows spread over blocks of whole rows: a row never straddles two, whatever the width.
TEST(ProjectedTable, RowsAcrossBlocksTruncatedAndTaken) {
  struct Case {
    std::size_t width;
    std::size_t rows;
    std::size_t keep;  // truncate(keep)
  };
  const std::vector<Case> cases = {
      {1, 0, 0},          {1, 16385, 16384},  {1, 16385, 16383}, {3, 5462, 5461},  {3, 5462, 5460},
      {3, 12000, 10922},  {3, 12000, 10923},  {3, 12000, 0},     {3, 12000, 20000}, {7, 2341, 2341},
      {16384, 3, 2},      {20000, 3, 1},      {20000, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width << " rows " << c.rows << " keep " << c.keep);
    ProjectedTable t = filled(c.width, c.rows);
    EXPECT_EQ(t.width(), c.width);
    expect_rows(t, 0, c.rows, c.width);
    t.truncate(c.keep);
    const std::size_t kept = std::min(c.keep, c.rows);
    expect_rows(t, 0, kept, c.width);
    const std::vector<ProjectedRow> taken = t.take_rows();
    ASSERT_EQ(taken.size(), kept);
    for (std::size_t i = 0; i < kept; ++i) {
      for (std::size_t j = 0; j < c.width; ++j) ASSERT_EQ(taken[i][j], cell_value(i, j)) << i << "," << j;
    }
    EXPECT_EQ(t.size(), 0U);
  }
}

TEST(ProjectedTable, RowsAfterReleasedBlocksStayReadable) {
  ProjectedTable t = filled(3, 20000);
  // Blocks of 5461 rows: positions inside the first, at and around the ends of blocks.
  for (const std::size_t i : {0, 64, 5460, 5461, 5462, 10922, 19999}) {
    t.release_before(i);
    expect_rows(t, i, 20000, 3);
  }
}

// Blocks a table frees are handed to the tables made after it, holding the old cells: every
// cell a later table reads is one it wrote, whatever the widths, and after a truncate too.
TEST(ProjectedTable, BlocksOfAnEarlierTableHoldOnlyTheLaterTablesRows) {
  {
    ProjectedTable first(1);
    for (std::size_t i = 0; i < 100000; ++i) first.push_int(-1);
    first.release_before(50000);
  }
  struct Case {
    std::size_t width;
    std::size_t rows;
    std::size_t keep;  // truncate(keep), then filled again to `rows`
  };
  const std::vector<Case> cases = {{3, 20000, 7000}, {1, 40000, 16384}, {5, 9000, 0}, {2, 30000, 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width << " rows " << c.rows << " keep " << c.keep);
    ProjectedTable t = filled(c.width, c.rows);
    t.truncate(c.keep);
    for (std::size_t i = c.keep; i < c.rows; ++i) {
      for (std::size_t j = 0; j < c.width; ++j) {
        Value v = cell_value(i, j);
        if (v.kind() == model::ValueKind::Str) {
          t.push_text(kText);
        } else {
          t.push_value(std::move(v));
        }
      }
    }
    expect_rows(t, 0, c.rows, c.width);
  }
}

TEST(ProjectedTable, KnowsWhetherItHoldsElements) {
  struct Case {
    Value v;
    bool elements;
  };
  const std::vector<Case> cases = {
      {Value(1), false},
      {Value("t"), false},
      {Value::node(3), true},
      {Value::edge(3), true},
      {Value(model::ValueList{Value(1)}), true},  // a list, a record or a path may hold elements
      {Value(model::ValueRecord{{"a", Value(1)}}), true},
      {Value::path({Value::node(1)}), true},
  };
  for (const Case& c : cases) {
    ProjectedTable t(1);
    t.push_value(c.v);
    EXPECT_EQ(t.has_elements(), c.elements) << model::debug_text(c.v);
    EXPECT_EQ(t.value(t.row(0)[0]), c.v);
  }
}

// Texts the table copies stay whole and where they are as more come (past one piece of copied
// text, and one longer than a piece) and as the table moves; the source is gone by then.
TEST(ProjectedTable, CopiedTextsOutliveTheirSourceAndTheTablesGrowth) {
  std::vector<std::string> want;
  for (std::size_t i = 0; i < 3000; ++i) want.push_back(std::string(i % 97, static_cast<char>('a' + i % 26)) + std::to_string(i));
  want[1000] = std::string(200000, 'L');
  want[1001] = "";
  ProjectedTable t(2);
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::string source = want[i];
    t.push_int(static_cast<std::int64_t>(i));
    t.push_value(Value(std::move(source)));
  }
  ProjectedTable moved = std::move(t);
  ASSERT_EQ(moved.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const ProjectedCell& c = moved.row(i)[1];
    ASSERT_EQ(c.kind, ProjectedCell::Kind::Text) << i;
    ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(c.word), c.size), want[i]) << i;
  }
  EXPECT_FALSE(moved.has_elements());
}

// Rows of values become a table when every row is as wide as asked and holds no element (rows of
// elements are converted as values, in element order); otherwise the rows stay as they were.
TEST(ProjectedTable, RowsOfValuesHeldFlat) {
  struct Case {
    std::vector<ProjectedRow> rows;
    std::size_t width;
    bool flat;
  };
  std::vector<Case> cases;
  cases.push_back({{}, 2, true});
  cases.push_back({{{Value(1), Value("a")}, {Value(), Value(2.5)}, {Value(true), Value("")}}, 2, true});
  cases.push_back({{{Value(1), Value("a")}, {Value(2)}}, 2, false});
  cases.push_back({{{Value(1), Value("a")}}, 3, false});
  cases.push_back({{{Value(1), Value("a")}, {Value(2), Value::node(4)}}, 2, false});
  cases.push_back({{{Value(model::ValueList{Value(1)}), Value(1)}}, 2, false});
  cases.push_back({{{Value(model::ValueRecord{{"a", Value(1)}})}}, 1, false});
  for (Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rows " << c.rows.size() << " width " << c.width);
    const std::vector<ProjectedRow> before = c.rows;
    std::optional<ProjectedTable> t = ProjectedTable::of_rows(c.rows, c.width);
    ASSERT_EQ(t.has_value(), c.flat);
    if (!c.flat) {
      EXPECT_EQ(c.rows, before);
      continue;
    }
    EXPECT_TRUE(c.rows.empty());
    EXPECT_EQ(t->take_rows(), before);
  }
}

}  // namespace
}  // namespace torvel::runtime
