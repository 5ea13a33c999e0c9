/*
 * Checks that a label set gives back its names byte for byte and in the order given, and that
 * equality compares that sequence. The tests hold the set against plain string vectors, reading it
 * by iteration, names() and append_to(). Building a set keeps duplicates, whereas add() skips a
 * name already present and remove() drops each occurrence.
 */
#include "model/label_set.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace torvel::model {
namespace {

using Names = std::vector<std::string>;

// Reads the set through its iterators alone, so that iteration is tested apart from names().
std::vector<std::string> listed(const LabelSet& s) {
  std::vector<std::string> out;
  for (std::string_view n : s) out.emplace_back(n);
  return out;
}

// Names of every size the length bytes take one, two and three bytes for, and bytes a
// separator-based form would trip over, come back as given.
TEST(LabelSet, KeepsNamesAndOrderAsGiven) {
  // Lengths 127 and 128 sit on either side of the step from one length byte to two, 16383 and
  // 16384 of the step to three.
  const Names cases[] = {
      {},
      {"Person"},
      {"Q", "P"},
      {"A", "A"},
      {""},
      {"", "B", ""},
      {std::string(127, 'a'), std::string(128, 'b'), "c"},
      {std::string(16383, 'x'), std::string(16384, 'y')},
      {std::string("a\0b", 3), "\x80\xff", "Zürich"},
  };
  for (const Names& names : cases) {
    SCOPED_TRACE(names.size());
    const LabelSet s = LabelSet::of(names);
    EXPECT_EQ(s.size(), names.size());
    EXPECT_EQ(s.empty(), names.empty());
    EXPECT_EQ(listed(s), names);
    EXPECT_EQ(s.names(), names);
    // The entry already there must survive, which is why names[i] is expected at views[i + 1].
    std::vector<std::string_view> views{"kept"};
    s.append_to(views);
    EXPECT_EQ(views.size(), names.size() + 1);
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(views[i + 1], names[i]);
    std::vector<std::string_view> as_views(names.begin(), names.end());
    EXPECT_EQ(LabelSet::of(as_views), s);
    for (const std::string& n : names) EXPECT_TRUE(s.contains(n));
    EXPECT_FALSE(s.contains("absent"));
  }
}

TEST(LabelSet, AddAndRemove) {
  struct Case {
    LabelSet before;
    bool add;  // else remove
    std::string_view name;
    Names after;
  };
  const Case cases[] = {
      {{}, true, "A", {"A"}},
      {{"B"}, true, "A", {"B", "A"}},
      {{"A", "B"}, true, "A", {"A", "B"}},
      {{"A"}, false, "A", {}},
      {{"A", "B", "C"}, false, "B", {"A", "C"}},
      {{"A", "B", "A"}, false, "A", {"B"}},
      {{}, false, "A", {}},
      {{"A"}, false, "", {"A"}},
      {{"A"}, true, "", {"A", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.add ? "add " : "remove ") + std::string(c.name));
    LabelSet s = c.before;
    if (c.add) {
      s.add(c.name);
    } else {
      s.remove(c.name);
    }
    EXPECT_EQ(s.names(), c.after);
    EXPECT_EQ(s.size(), c.after.size());
    // An edited set must equal one built afresh from the same names, so editing may leave no trace
    // that equality sees.
    EXPECT_EQ(s, LabelSet::of(c.after));
  }
}

// A name read from the set itself may be passed back to it.
TEST(LabelSet, NameOfTheSetItself) {
  LabelSet s{"Alpha", std::string(200, 'b')};
  s.add(*s.begin());
  EXPECT_EQ(s.names(), (Names{"Alpha", std::string(200, 'b')}));
  // The argument views the bytes of the very name being erased, so remove() must be done reading
  // it before it moves or overwrites them.
  s.remove(*s.begin());
  EXPECT_EQ(s.names(), (Names{std::string(200, 'b')}));
}

TEST(LabelSet, EqualityFollowsOrder) {
  EXPECT_EQ((LabelSet{"A", "B"}), (LabelSet{"A", "B"}));
  EXPECT_NE((LabelSet{"A", "B"}), (LabelSet{"B", "A"}));
  EXPECT_NE((LabelSet{"A"}), (LabelSet{"A", "A"}));
  EXPECT_NE((LabelSet{"AB"}), (LabelSet{"A", "B"}));
  EXPECT_EQ(LabelSet(), LabelSet::of(Names{}));
}

}  // namespace
}  // namespace torvel::model
