// Which label and property names a statement can write. The language has no quoted names: a
// name is a word of ASCII letters, digits and "_" that does not start with a digit, and a word
// the lexer reads as a keyword stands for a name only where the grammar takes that keyword so.
// Data can hold any name (an import takes names from files), so these answer whether such a
// name can be reached from a query at all.
#pragma once

#include <string_view>

namespace torvel::parser {

// Whether `(x:NAME)` names the label NAME.
bool label_writable(std::string_view name);
// Whether `x.NAME` names the property NAME.
bool property_writable(std::string_view name);

}  // namespace torvel::parser
