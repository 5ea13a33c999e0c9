// Texts of the string table told apart by their bytes, whatever their ids: a table read from a
// damaged or foreign file may hold one text twice.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pager/pager.h"
#include "runtime/column_condition.h"
#include "store/string_table.h"
#include "support/temp_dir.h"

using torvel::pager::PageType;
using torvel::pager::Pager;
using torvel::runtime::TextIdentity;
using torvel::store::StringTable;
using torvel::testing::TempDir;

TEST(TextIdentity, SameBytesSameIdentityWhateverTheId) {
  TempDir dir;
  Pager pager = Pager::create_with_cache(dir.file("t"), 200).value();
  StringTable table = StringTable::create(pager, PageType::StringTable).value();
  // Appended without a look-up, as a file may hold them: "x" under ids 0 and 2, "" under 3 and 5.
  for (const std::string text : {"x", "y", "x", "", "xy", ""}) ASSERT_TRUE(table.append_new(text, pager));
  struct Case {
    std::uint32_t a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {0, 2, true}, {2, 0, true}, {0, 1, false}, {0, 4, false}, {3, 5, true}, {5, 3, true}, {1, 1, true}, {4, 3, false},
  };
  // Each pair met first by a fresh identity, then by one that has met every id before.
  TextIdentity kept;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      TextIdentity fresh;
      TextIdentity& ids = round == 0 ? fresh : kept;
      const std::optional<std::uint32_t> a = ids.of(table, c.a);
      const std::optional<std::uint32_t> b = ids.of(table, c.b);
      ASSERT_TRUE(a && b) << c.a << " " << c.b;
      EXPECT_EQ(*a == *b, c.same) << round << ": " << c.a << " " << c.b;
      if (round == 0) {
        ASSERT_TRUE(kept.of(table, c.a) && kept.of(table, c.b));
      }
    }
  }
  TextIdentity identity;
  EXPECT_EQ(identity.of(table, 6), std::nullopt);
  EXPECT_EQ(identity.of(table, UINT32_MAX), std::nullopt);
}
