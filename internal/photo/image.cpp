// Grey images and the upright turn. The turn runs once per frame handed
// out (up to 4000 × 3000 pixels, several times a second for the live
// reading), so the quarter turns go through 16 × 16 tiles transposed in
// registers rather than one scattered byte write per pixel. Where the
// processor has 512-bit registers, four stacked tiles go at once, each
// store writing 64 pixels of an upright row, and the upright image is
// written in its own row order; a large one in whole lines past the caches.
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal/photo/internal.h"
#include "internal/vault/vault.h"

namespace brindlock::photo {

GreyImage GreyImage::Make(int w, int h) {
  GreyImage img;
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  img.pix.assign(size_t(w) * size_t(h), 0);
  img.stride = w;
  img.bounds = MakeRect(0, 0, w, h);
  return img;
}

void Wipe(GreyImage& img) {
  vault::Wipe(std::span<uint8_t>(img.pix));
  img.pix.clear();
  img.pix.shrink_to_fit();
  img.stride = 0;
  img.bounds = Rect{};
}

namespace {

// Where source pixel (row i, column j) of a w × h source lands in the
// upright image (of width dw).
inline size_t target(int rotation, int w, int h, int dw, int i, int j) {
  int x, y;
  switch (rotation) {
    case 90: x = h - 1 - i, y = j; break;
    case 180: x = w - 1 - j, y = h - 1 - i; break;
    case 270: x = i, y = w - 1 - j; break;
    default: x = j, y = i; break;
  }
  return size_t(y) * size_t(dw) + size_t(x);
}

// The plain per-pixel turn of source rows [i0, i1) and columns [j0, j1).
void turnScalar(const uint8_t* src, size_t stride, int step, int rotation, int w, int h, uint8_t* dst, int dw,
                int i0, int i1, int j0, int j1) {
  for (int i = i0; i < i1; ++i) {
    const uint8_t* row = src + size_t(step) * size_t(i) * stride;
    for (int j = j0; j < j1; ++j) dst[target(rotation, w, h, dw, i, j)] = row[size_t(step) * size_t(j)];
  }
}

#if defined(__SSE2__)
// Transposes a 16 × 16 byte tile held as 16 rows. Each round interleaves
// row k with row k + 8, which rotates the 8 bits of a byte's (row, column)
// address left by one; four rounds swap row and column.
inline void transpose16(__m128i r[16]) {
  __m128i t[16];
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < 8; ++k) {
      t[2 * k] = _mm_unpacklo_epi8(r[k], r[k + 8]);
      t[2 * k + 1] = _mm_unpackhi_epi8(r[k], r[k + 8]);
    }
    for (int k = 0; k < 16; ++k) r[k] = t[k];
  }
}

// One 16 × 16 tile of a quarter turn, its top-left source pixel at (j0, i0).
inline void quarterTile(const uint8_t* src, size_t stride, int rotation, int w, int h, uint8_t* dst, int i0, int j0) {
  const size_t dw = size_t(h);
  __m128i r[16];
  if (rotation == 90) {
    // Source rows bottom to top, so each transposed row reads upward.
    for (int k = 0; k < 16; ++k)
      r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(i0 + 15 - k) * stride + size_t(j0)));
    transpose16(r);
    const size_t x = size_t(h - 1 - (i0 + 15));
    for (int c = 0; c < 16; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(j0 + c) * dw + x), r[c]);
  } else {
    for (int k = 0; k < 16; ++k)
      r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(i0 + k) * stride + size_t(j0)));
    transpose16(r);
    for (int c = 0; c < 16; ++c)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(w - 1 - (j0 + c)) * dw + size_t(i0)), r[c]);
  }
}

// A quarter turn (90 or 270) of source rows [from, to) (16-aligned) and
// the 16-aligned columns, in blocks of 256 × 256: within a block each band
// of 16 target rows is written a few cache lines at a stretch while the
// block's source lines stay at hand. (Measured here: 64 was a third
// slower, a whole frame's width three times slower.)
void quarterTiles(const uint8_t* src, size_t stride, int rotation, int w, int h, uint8_t* dst, int from, int to,
                  int w16) {
  constexpr int kBlock = 256;
  for (int bi = from; bi < to; bi += kBlock) {
    const int ei = std::min(bi + kBlock, to);
    for (int bj = 0; bj < w16; bj += kBlock) {
      const int ej = std::min(bj + kBlock, w16);
      for (int j0 = bj; j0 < ej; j0 += 16)
        for (int i0 = bi; i0 < ei; i0 += 16) quarterTile(src, stride, rotation, w, h, dst, i0, j0);
    }
  }
}
#endif

#if defined(__x86_64__)
#define BRINDLOCK_WIDE __attribute__((target("avx512f,avx512bw")))

// Source rows i0 … i0 + 63 of columns j0 … j0 + 15 (four 16 × 16 tiles
// stacked down the source) transposed at once: each 128-bit lane of a
// 512-bit register holds one tile's row, and the same rounds of
// interleaving transpose every lane. r[c] then holds column j0 + c, its 64
// pixels in the order an upright row takes them: bottom up when `up`.
// The loops are unrolled on request: left to itself the compiler keeps the
// rows in memory between rounds, and the turn of a frame already in the
// caches took about a sixth longer.
BRINDLOCK_WIDE inline void column64(const uint8_t* src, size_t stride, bool up, int i0, int j0, __m512i r[16]) {
  __m512i t[16];
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) {
    const uint8_t* at[4];
#pragma GCC unroll 4
    for (int lane = 0; lane < 4; ++lane)
      at[lane] = src + size_t(up ? i0 + 63 - 16 * lane - k : i0 + 16 * lane + k) * stride + size_t(j0);
    __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at[0])));
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at[1])), 1);
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at[2])), 2);
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at[3])), 3);
    r[k] = v;
  }
#pragma GCC unroll 4
  for (int round = 0; round < 4; ++round) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      t[2 * k] = _mm512_unpacklo_epi8(r[k], r[k + 8]);
      t[2 * k + 1] = _mm512_unpackhi_epi8(r[k], r[k + 8]);
    }
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) r[k] = t[k];
  }
}

// The upright rows of source columns [j0, j0 + 16·groups) (up to four
// groups of 16) over the upright columns that source rows [0, h64) give,
// 64 source rows at a time, written along the rows: every source line read
// is used whole while it is at hand, and each upright row is written one
// line after the next.
//
// Streamed, the stores go past the caches in whole lines. That needs every
// row's first upright column on the same 8-byte grid: each run of 64
// pixels is then shifted by whole 8-byte words across a line boundary, so
// that each store fills exactly one line (memory takes a streamed part of
// a line only by reading the line first), the row's two ends written in
// part by ordinary stores.
template <bool Streamed>
BRINDLOCK_WIDE void band(const uint8_t* src, size_t stride, bool up, int w, int h, uint8_t* dst, int h64, int j0,
                         int groups) {
  const size_t dw = size_t(h);
  const int xa = up ? h - h64 : 0, n = h64 / 64, rows = 16 * groups;
  uint8_t* row[64];
  int o[64];  // pixels from a row's first tiled column to its first line boundary
  __m512i idx[64], prev[64];
  for (int c = 0; c < rows; ++c) {
    row[c] = dst + size_t(up ? j0 + c : w - 1 - (j0 + c)) * dw + size_t(xa);
    if constexpr (Streamed) {
      o[c] = int(-reinterpret_cast<uintptr_t>(row[c]) & 63);
      idx[c] = _mm512_add_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), _mm512_set1_epi64(o[c] / 8));
    }
  }
  for (int k = 0; k < n; ++k) {
    const int i0 = up ? h64 - 64 * (k + 1) : 64 * k;
    if (k + 1 < n) {
      // The next run's source lines are asked for now, so that they are at
      // hand when it starts rather than each read waiting on memory.
      const uint8_t* next = src + size_t(up ? i0 - 64 : i0 + 64) * stride + size_t(j0);
      for (int q = 0; q < 64; ++q) {
        _mm_prefetch(reinterpret_cast<const char*>(next + size_t(q) * stride), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(next + size_t(q) * stride + size_t(rows - 1)), _MM_HINT_T0);
      }
    }
    for (int g = 0; g < groups; ++g) {
      __m512i r[16];
      column64(src, stride, up, i0, j0 + 16 * g, r);
#pragma GCC unroll 16
      for (int c = 0; c < 16; ++c) {
        const int y = 16 * g + c;
        if constexpr (!Streamed) {
          _mm512_storeu_si512(row[y] + 64 * size_t(k), r[c]);
        } else {
          if (k == 0) {
            if (o[y] != 0) _mm512_mask_storeu_epi8(row[y], (uint64_t(1) << o[y]) - 1, r[c]);
          } else {
            // The line from the last run's o-th pixel: the rest of that run
            // and the start of this one.
            const __m512i line = _mm512_permutex2var_epi64(prev[y], idx[y], r[c]);
            _mm512_stream_si512(reinterpret_cast<__m512i*>(row[y] + 64 * size_t(k - 1) + size_t(o[y])), line);
          }
          prev[y] = r[c];
        }
      }
    }
  }
  if constexpr (Streamed) {
    for (int c = 0; c < rows; ++c) {
      const __m512i line = _mm512_permutex2var_epi64(prev[c], idx[c], _mm512_setzero_si512());
      const uint64_t keep = o[c] == 0 ? ~uint64_t(0) : (uint64_t(1) << (64 - o[c])) - 1;
      _mm512_mask_storeu_epi8(row[c] + 64 * size_t(n - 1) + size_t(o[c]), keep, line);
    }
  }
}

// The quarter turn of source rows [0, h64) (64-aligned) and the 16-aligned
// columns, in bands of 64 upright rows.
BRINDLOCK_WIDE void quarterBands(const uint8_t* src, size_t stride, int rotation, int w, int h, uint8_t* dst, int h64,
                                 int w16) {
  const bool up = rotation == 90;
  const bool streamed =
      size_t(w) * size_t(h) >= uprightStreamFrom && (reinterpret_cast<uintptr_t>(dst) | uintptr_t(h)) % 8 == 0;
  for (int j0 = 0; j0 < w16; j0 += 64) {
    const int groups = std::min(4, (w16 - j0) / 16);
    if (streamed)
      band<true>(src, stride, up, w, h, dst, h64, j0, groups);
    else
      band<false>(src, stride, up, w, h, dst, h64, j0, groups);
  }
  // Streamed stores are weakly ordered: the image is whole before it is
  // handed out.
  if (streamed) _mm_sfence();
}

bool wideRegisters() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}
#undef BRINDLOCK_WIDE
#endif

void halfTurn(const uint8_t* src, size_t stride, int w, int h, uint8_t* dst) {
  for (int i = 0; i < h; ++i) {
    const uint8_t* row = src + size_t(i) * stride;
    uint8_t* out = dst + size_t(h - 1 - i) * size_t(w);
    int j = 0;
    for (; j + 8 <= w; j += 8) {
      uint64_t v;
      std::memcpy(&v, row + j, 8);
      v = __builtin_bswap64(v);
      std::memcpy(out + (w - j - 8), &v, 8);
    }
    for (; j < w; ++j) out[w - 1 - j] = row[j];
  }
}

}  // namespace

GreyImage upright(const GreyImage& src, int rotation, int step) {
  return upright(src.pix, src.Width(), src.Height(), src.stride, rotation, step);
}

GreyImage upright(std::span<const uint8_t> pix, int width, int height, int srcStride, int rotation, int step) {
  if (step < 1) step = 1;
  const int w = width / step, h = height / step;
  if (w <= 0 || h <= 0 || srcStride < 0) return GreyImage{};
  // The last pixel read must lie inside the buffer: a short frame gives
  // nothing rather than a read past its end.
  const uint64_t last = uint64_t(step) * uint64_t(h - 1) * uint64_t(srcStride) + uint64_t(step) * uint64_t(w - 1);
  if (last >= pix.size()) return GreyImage{};

  const bool quarter = rotation == 90 || rotation == 270;
  GreyImage out = quarter ? GreyImage::Make(h, w) : GreyImage::Make(w, h);
  const uint8_t* s = pix.data();
  uint8_t* d = out.pix.data();
  const size_t stride = size_t(srcStride);

  if (step != 1) {
    turnScalar(s, stride, step, rotation, w, h, d, out.stride, 0, h, 0, w);
    return out;
  }
  if (quarter) {
#if defined(__SSE2__)
    const int h16 = h & ~15, w16 = w & ~15;
    int tiled = 0;  // source rows the wide tiles turned
#if defined(__x86_64__)
    if (wideRegisters() && w16 > 0) {
      tiled = h & ~63;
      if (tiled > 0) quarterBands(s, stride, rotation, w, h, d, tiled, w16);
    }
#endif
    quarterTiles(s, stride, rotation, w, h, d, tiled, h16, w16);
    // The strips the tiles left: the right columns of the tiled rows and
    // every column of the last rows.
    turnScalar(s, stride, 1, rotation, w, h, d, out.stride, 0, h16, w16, w);
    turnScalar(s, stride, 1, rotation, w, h, d, out.stride, h16, h, 0, w);
#else
    turnScalar(s, stride, 1, rotation, w, h, d, out.stride, 0, h, 0, w);
#endif
    return out;
  }
  if (rotation == 180) {
    halfTurn(s, stride, w, h, d);
    return out;
  }
  for (int i = 0; i < h; ++i) std::memcpy(d + size_t(i) * size_t(w), s + size_t(i) * stride, size_t(w));
  return out;
}

}  // namespace brindlock::photo
