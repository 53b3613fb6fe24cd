// Mechanism the memory-note files share; not part of the surface.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorl::memnotes {

// The longest prefix of at most n bytes that does not end inside a UTF-8
// sequence, followed by "…", when s is longer than n bytes; else s.
std::string cutWithEllipsis(std::string_view s, size_t n);

// The text with every regular-expression metacharacter escaped by a
// backslash, so the pattern matches the text literally.
std::string quoteMeta(std::string_view s);

// The names of [[name]] links in a text, left to right (repeats kept).
std::vector<std::string> wikiLinks(std::string_view text);

}  // namespace quorl::memnotes
