// Words of a text for the literal cache's query: the whole text lower-cased with the
// full Unicode mapping (final sigma included), then split at every White_Space
// character and at each of . , : ; ( ) [ ] { } _ / \ ; empty pieces dropped.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace ombrix {

using TokenSet = std::set<std::string, std::less<>>;

TokenSet tokenize_query(std::string_view text);

// Whether some word of `text` is in `tokens`; stops at the first one found.
bool shares_token(const TokenSet& tokens, std::string_view text);

}  // namespace ombrix
