// Content hashes of blobs: the SHA-256 merkle tree of BitTorrent v2
// (BEP 52) over 16 KiB blocks, its piece layer and its full list of layers.
// A blob is named by the lower-case hex of its pieces root, which does not
// depend on the piece length. Stateless; safe on any number of threads.
//
// Written by hand: no Debian library offers BEP 52 trees (libtorrent's are
// internal to its torrent machinery); SHA-256 itself comes from OpenSSL.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/base/base.h"

namespace quorl::merkle {

using Hash = base::Hash32;

inline constexpr int64_t BlockSize = 16384;

// The 32 zero bytes that fill missing leaves.
inline constexpr Hash ZeroHash{};

struct Tree {
  base::Bytes PiecesRoot;  // 32 bytes; empty for empty content
  base::Bytes PieceLayer;  // piece roots in order; empty when the content fits one piece
};

// SHA-256 of each 16 KiB block of `buf` (the last may be shorter).
std::vector<Hash> BlockHashes(std::span<const uint8_t> buf);

// SHA-256 of the two children, left then right.
Hash NodeHash(const Hash& left, const Hash& right);

// Root of `hashes` extended with `pad` to a power of two; `pad` for none.
Hash MerkleRoot(std::span<const Hash> hashes, const Hash& pad);
// MerkleRoot with the zero hash as pad.
Hash PlainRoot(std::span<const Hash> hashes);
// Root of a subtree of `leaves` zero-hash leaves (a power of two).
Hash ZeroSubtreeRoot(int64_t leaves);

// Root of one piece: its block digests padded with zero hashes to
// pieceLength/16384 leaves. Equals the piece's entry in the piece layer.
Hash PieceRootOf(std::span<const uint8_t> pieceData, int64_t pieceLength);

// The tree of a file of `fileLength` bytes whose block digests are given.
base::Result<Tree> FileTree(std::span<const Hash> blockHashes, int64_t fileLength, int64_t pieceLength);

// Every layer of the file's tree, the padded leaves first and the root last.
base::Result<std::vector<std::vector<Hash>>> Layers(std::span<const Hash> blockHashes, int64_t fileLength,
                                                    int64_t pieceLength);

struct FileBlocks {
  std::vector<Hash> Blocks;
  int64_t Length = 0;
};

// Lets work run beside a hashing join it once that work is done: the
// hashing's own threads run at a lowered priority, and the processor the
// work held would otherwise stand idle beneath them while the machine's
// other programs take theirs. It must outlive every call of Join and every
// hashing it is given to; safe from any thread.
class Assist {
 public:
  // Hashes the slices left beside the hashing's threads, on the calling
  // thread at its own priority, until none is left; returns at once when
  // no hashing is under way (not yet begun, or ended).
  void Join();

 private:
  friend class AssistOffer;
  std::mutex mu_;
  std::condition_variable left_;
  const std::function<void()>* work_ = nullptr;
  int inside_ = 0;
};

// Reads a file and digests its 16 KiB blocks: a file of 16 MiB or more on
// every processor this process may use, in slices read at their own
// offsets; a smaller one, and the tail, one block at a time. A file that
// shrinks while it is read is read again from the start, one block at a
// time; one that grows is digested up to where a read finds its end.
// `spare` processors are left to work the caller runs beside (at least one
// is used); with any spare, the hashing also runs beneath that work, on
// threads of its own at a lower scheduling priority, so that it never
// takes that work's processor while both want one. `keepOff`, when one of
// the processors this process may use, is the processor that work holds
// for itself (pinned there): the hashing's threads never run on it. Every
// thread the caller and its pools had is left at its priority and on its
// processors. `assist`, if given, is offered the slicing while it runs.
base::Result<FileBlocks> HashBlocksFile(const std::string& path, int spare = 0, int keepOff = -1,
                                        Assist* assist = nullptr);

// Piece length for a new blob: 1 MiB, doubled up to 16 MiB while the file
// would have more than 2048 pieces.
int64_t ChoosePieceLength(int64_t fileLength);

// True for a positive power-of-two multiple of BlockSize.
bool ValidPieceLength(int64_t pieceLength);

}  // namespace quorl::merkle
