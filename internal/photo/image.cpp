// Grey images and the upright turn. The turn runs once per frame handed
// out (up to 4000 × 3000 pixels, several times a second for the live
// reading), so the quarter turns go through 16 × 16 tiles transposed in
// registers rather than one scattered byte write per pixel; where the
// processor has 512-bit registers, four tiles stacked in one go, so that
// each store fills a whole cache line of the upright image.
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
// Four 16 × 16 tiles stacked down the source (64 rows × 16 columns) turned
// at once: each 128-bit lane of a 512-bit register holds one tile's row,
// and the same rounds of interleaving transpose every lane. A target row
// then takes its 64 bytes in one store.
__attribute__((target("avx512f,avx512bw"))) inline void quarterTile64(const uint8_t* src, size_t stride,
                                                                        int rotation, int w, int h, uint8_t* dst,
                                                                        int i0, int j0) {
  const size_t dw = size_t(h);
  __m512i r[16], t[16];
  for (int k = 0; k < 16; ++k) {
    // Lane L holds tile L's row k: for 90 the tiles from the bottom up,
    // each read upward; for 270 from the top down.
    const uint8_t* at[4];
    for (int lane = 0; lane < 4; ++lane)
      at[lane] = src + size_t(rotation == 90 ? i0 + 63 - 16 * lane - k : i0 + 16 * lane + k) * stride + size_t(j0);
    __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at[0])));
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at[1])), 1);
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at[2])), 2);
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at[3])), 3);
    r[k] = v;
  }
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < 8; ++k) {
      t[2 * k] = _mm512_unpacklo_epi8(r[k], r[k + 8]);
      t[2 * k + 1] = _mm512_unpackhi_epi8(r[k], r[k + 8]);
    }
    for (int k = 0; k < 16; ++k) r[k] = t[k];
  }
  if (rotation == 90) {
    const size_t x = size_t(h - 64 - i0);
    for (int c = 0; c < 16; ++c) _mm512_storeu_si512(dst + size_t(j0 + c) * dw + x, r[c]);
  } else {
    for (int c = 0; c < 16; ++c) _mm512_storeu_si512(dst + size_t(w - 1 - (j0 + c)) * dw + size_t(i0), r[c]);
  }
}

// The quarter turn of rows [0, h64) (64-aligned) and the 16-aligned
// columns, in the blocks quarterTiles uses.
__attribute__((target("avx512f,avx512bw"))) void quarterTiles64(const uint8_t* src, size_t stride, int rotation,
                                                                 int w, int h, uint8_t* dst, int h64, int w16) {
  constexpr int kBlock = 256;
  for (int bi = 0; bi < h64; bi += kBlock) {
    const int ei = std::min(bi + kBlock, h64);
    for (int bj = 0; bj < w16; bj += kBlock) {
      const int ej = std::min(bj + kBlock, w16);
      for (int j0 = bj; j0 < ej; j0 += 16)
        for (int i0 = bi; i0 < ei; i0 += 64) quarterTile64(src, stride, rotation, w, h, dst, i0, j0);
    }
  }
}

bool wideRegisters() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}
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
      quarterTiles64(s, stride, rotation, w, h, d, tiled, w16);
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
