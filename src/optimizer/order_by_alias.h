// ORDER BY alias rewriting: when every ORDER BY key names a RETURN item that returns a property
// (RETURN n.name AS nm ORDER BY nm), the keys become those property references, so that the
// ordering reads the matched elements directly instead of projected columns. Queries that group
// or aggregate are left alone, and so is the whole ORDER BY when any key does not qualify.
#pragma once

#include "syntax/query.h"

namespace torvel::optimizer::order_by_alias {

// Rewrites q's ORDER BY keys in place when all of them qualify.
void optimize(syntax::Query& q);

}  // namespace torvel::optimizer::order_by_alias
