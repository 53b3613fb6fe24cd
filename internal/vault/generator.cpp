// The password generator.
#include "internal/vault/internal.h"
#include "internal/vault/vault.h"

namespace brindlock::vault {

namespace b = quorl::base;

namespace internal {

uint32_t randN(uint32_t n) {
  // Draws at or above the largest multiple of n would favour small values.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v;
    mustRand(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
    if (v < limit) return v % n;
  }
}

std::vector<int> perm(int n) {
  std::vector<int> p(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) p[size_t(i)] = i;
  for (int i = n - 1; i >= 1; --i) std::swap(p[size_t(i)], p[randN(uint32_t(i + 1))]);
  return p;
}

}  // namespace internal

b::Result<std::string> Generator::Generate() const {
  std::vector<std::string_view> classes;
  if (Upper) classes.push_back(kUpperAlphabet);
  if (Lower) classes.push_back(kLowerAlphabet);
  if (Digits) classes.push_back(kDigitAlphabet);
  if (Symbols) classes.push_back(kSymbolAlphabet);
  if (classes.empty()) return b::Failf("pick at least one kind of character");
  if (Length < 8 || size_t(Length) < classes.size())
    return b::Failf("a generated password needs at least 8 characters");

  std::string pool;
  for (auto c : classes) pool += c;
  std::string out(size_t(Length), '\0');
  for (auto& ch : out) ch = pool[internal::randN(uint32_t(pool.size()))];
  // One position per chosen class, at random, holds a character of it.
  std::vector<int> at = internal::perm(Length);
  for (size_t k = 0; k < classes.size(); ++k)
    out[size_t(at[k])] = classes[k][internal::randN(uint32_t(classes[k].size()))];
  return out;
}

}  // namespace brindlock::vault
