#include "parser/names.h"

#include <gtest/gtest.h>

namespace torvel::parser {
namespace {

// Whether a name that data may hold can be written in a query, as a label and as a property.
TEST(WritableNames, AsLabelAndAsProperty) {
  struct Case {
    const char* name;
    bool label, property;
  };
  const Case cases[] = {
      {"Person", true, true},
      {"_", true, true},
      {"_x1", true, true},
      {"x1", true, true},
      {"Match", true, true},    // keywords have exact forms: this is a name
      {"count", true, true},    // a keyword only before "("
      {"value", true, true},    // a keyword only before "{"
      {"order", true, true},    // a keyword only before "by"
      {"ANY", true, false},     // a keyword the label grammar takes as a name
      {"MATCH", false, false},
      {"desc", false, false},
      {"in", false, false},
      {"true", false, false},
      {"1x", false, false},     // no name starts with a digit
      {"", false, false},
      {"Persön", false, false},
      {"größe", false, false},
      {"first name", false, false},
      {"a-b", false, false},
      {"a.b", false, false},
      {"x)", false, false},
      {"`x`", false, false},    // there are no quoted names
  };
  for (const Case& c : cases) {
    EXPECT_EQ(label_writable(c.name), c.label) << c.name;
    EXPECT_EQ(property_writable(c.name), c.property) << c.name;
  }
}

}  // namespace
}  // namespace torvel::parser
