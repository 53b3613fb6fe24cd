// Mechanism shared by the photo component's own files (and its tests and
// benchmark): text helpers over utf8proc, the upright turn, and the steps of
// the voting and the field finding.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/photo/photo.h"

namespace brindlock::photo {

// ------------------------------------------------------------- text

// Code points of UTF-8 text; an invalid byte becomes U+FFFD.
Runes Decode(std::string_view s);
std::string Encode(std::u32string_view r);
size_t RuneCount(std::string_view s);
// The code point at index i, decoded in place; none past the end.
std::optional<char32_t> RuneAt(std::string_view s, size_t i);
// Zeroes the characters in a way the compiler keeps, then empties them.
void WipeRunes(Runes& r);

bool IsUpper(char32_t r);   // Lu
bool IsLower(char32_t r);   // Ll
bool IsDigit(char32_t r);   // Nd
bool IsLetter(char32_t r);  // any L
bool IsSpace(char32_t r);   // Unicode white space
char32_t ToLower(char32_t r);

// Unicode white space removed at both ends.
std::u32string_view TrimSpace(std::u32string_view s);
std::string_view TrimSpace(std::string_view s);

// ------------------------------------------------------------- images

// Turns `src` upright by `rotation` degrees clockwise (90 a quarter
// clockwise, 270 a quarter anticlockwise, 180 half a turn, any other value
// none) and keeps every step-th pixel of every step-th row (step ≥ 1).
// Reads pixel (j, i) at pix[step·i·stride + step·j], from the start of the
// buffer. A buffer too short for its bounds gives an empty image.
GreyImage upright(const GreyImage& src, int rotation, int step);
// The same over a raw buffer of width × height pixels at `stride`.
GreyImage upright(std::span<const uint8_t> pix, int width, int height, int stride, int rotation, int step);
// From this many pixels on, a quarter turn with 512-bit registers streams
// the upright image past the caches (when its height is a multiple of 8).
// Measured here, beside ordinary stores: a 12 MB frame turns a fifth to a
// third faster streamed, 6 to 8 MB about as fast, 4 MB up to a sixth and
// 1 MB a fifth slower. Below this size the source and the upright image
// stay in the caches together, so an ordinary store costs less than the
// shifts that line the runs up, and whatever reads a streamed image next
// fetches it from memory again; above it, ordinary stores would push out
// the source lines the next rows read and read each line before writing it.
inline constexpr size_t uprightStreamFrom = size_t(6) << 20;

// ------------------------------------------------------------- voting

// The 20 look-alike groups, and all of them joined.
extern const std::u32string_view lookalikes[20];
bool isConfusable(char32_t r);

// The ranking score of a candidate text.
int score(std::u32string_view t, bool labelled);
// The look-alike characters of t, each once, in order of first occurrence.
std::string confusables(std::u32string_view t);
// The reading without spaces and tabs; confidences and alternatives are
// kept only when one is left per kept character.
Reading withoutSpaces(const Reading& r);
// The confidences and alternatives of `keep` merged with `other`'s.
std::pair<std::vector<float>, std::vector<Runes>> merge(const Candidate& keep, const Candidate& other);
double meanConf(std::span<const float> conf);
// The ranking: score, then mean confidence, higher first; then text bytes.
void sortCandidates(std::vector<Candidate>& cs);
// How many readings gave each text.
using Counts = std::map<std::string_view, int, std::less<>>;
// The character-by-character consensus of the candidates of the winning
// length, or none.
std::optional<Candidate> consensus(const std::vector<Candidate>& ranked, const Counts& count);

// ------------------------------------------------------------- fields

// The field of a label text, and the value written after its colon or
// equals sign (NoField and an empty value when it is no label).
std::pair<Field, std::string> labelOf(std::string_view text);
// Has at least one letter or decimal digit.
bool hasValueChars(std::string_view s);

}  // namespace brindlock::photo
