// Appending JSON text straight to a buffer, byte for byte as Write prints
// the same values: for documents too large to build as a value first.
// Light on purpose (no nlohmann-json): include it where the text is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorl::json {

// The string literal of `s` as QuoteString writes it (invalid UTF-8
// becomes U+FFFD; <, > and & escaped when `escapeHTML`).
void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML = true);
// An integer as Write prints it.
void AppendInt(std::string& out, int64_t v);

}  // namespace quorl::json
