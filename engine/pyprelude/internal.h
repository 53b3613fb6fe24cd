// The Python texts as compiled in, and the UTF-8 walk the literal and the
// reply texts share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorl::pyprelude {

namespace texts {
// Each with its placeholder words still in it.
extern const std::string_view kPrelude;      // "__QUORL_API_LITERAL__", "__QUORL_BUNDLE_LIB__"
extern const std::string_view kBundleLib;    // none
// "__QUORL_API_LITERAL__", "__QUORL_PRELUDE_LITERAL__", "__QUORL_PRELUDE_DIGEST__"
extern const std::string_view kBoot;
extern const std::string_view kCellDriver;   // "__QUORL_SRC_LITERAL__"
extern const std::string_view kKernelDriver;  // "__QUORL_NONCE_LITERAL__"
}  // namespace texts

// The length of the valid UTF-8 sequence at the start of `s` and its code
// point; 0 when the first byte starts none (also for overlong forms,
// surrogates and code points beyond U+10FFFF).
size_t DecodeUTF8(std::string_view s, char32_t& cp);

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

}  // namespace quorl::pyprelude
