#include "engine/merkle/merkle.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/base/proc_test_util.h"
#include "engine/base/processors.h"

namespace quorl::merkle {
namespace {

namespace b = quorl::base;

b::Bytes content(size_t n, uint8_t seed = 1) {
  b::Bytes out(n);
  uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

Hash sha(std::span<const uint8_t> d) { return b::Sha256(d); }

Hash rootOf(const b::Bytes& data, int64_t pieceLength) {
  auto t = FileTree(BlockHashes(data), static_cast<int64_t>(data.size()), pieceLength);
  EXPECT_TRUE(t);
  Hash h{};
  std::copy(t->PiecesRoot.begin(), t->PiecesRoot.end(), h.begin());
  return h;
}

TEST(Merkle, RootsOfSmallContentFollowTheTreeShape) {
  // At most one block: the root is the digest of the content itself.
  for (size_t n : {size_t(1), size_t(100), size_t(16384)}) {
    b::Bytes d = content(n);
    EXPECT_EQ(rootOf(d, 16384), sha(d)) << n;
    EXPECT_EQ(rootOf(d, 1 << 20), sha(d)) << n;
  }
  // 16385 bytes: two leaves.
  b::Bytes two = content(16385);
  Hash b1 = sha(std::span(two).first(16384)), b2 = sha(std::span(two).subspan(16384));
  EXPECT_EQ(rootOf(two, 1 << 20), NodeHash(b1, b2));
  // Three blocks: the fourth leaf is the zero hash.
  b::Bytes three = content(2 * 16384 + 10);
  Hash c1 = sha(std::span(three).first(16384)), c2 = sha(std::span(three).subspan(16384, 16384)),
       c3 = sha(std::span(three).subspan(32768));
  EXPECT_EQ(rootOf(three, 1 << 20), NodeHash(NodeHash(c1, c2), NodeHash(c3, ZeroHash)));
  // Empty content has an empty tree.
  auto empty = FileTree({}, 0, 16384);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->PiecesRoot.empty());
  EXPECT_TRUE(empty->PieceLayer.empty());
}

TEST(Merkle, RootDoesNotDependOnPieceLength) {
  b::Bytes d = content(5 * 16384 + 777, 9);  // six blocks, three or more pieces at small lengths
  std::vector<Hash> blocks = BlockHashes(d);
  Hash want = PlainRoot(blocks);
  for (int64_t pl : {16384, 32768, 65536, 131072, 1 << 20}) {
    auto t = FileTree(blocks, static_cast<int64_t>(d.size()), pl);
    ASSERT_TRUE(t) << pl;
    EXPECT_EQ(b::HexEncode(t->PiecesRoot), b::HexEncode(want)) << pl;
    size_t pieces = (d.size() + pl - 1) / pl;
    EXPECT_EQ(t->PieceLayer.size(), pieces > 1 ? pieces * 32 : 0u) << pl;
    // Each piece-layer entry is the root of that piece, the short last one too.
    for (size_t i = 0; pieces > 1 && i < pieces; ++i) {
      auto piece = std::span(d).subspan(i * pl, std::min<size_t>(pl, d.size() - i * pl));
      Hash pr = PieceRootOf(piece, pl);
      EXPECT_TRUE(std::equal(pr.begin(), pr.end(), t->PieceLayer.begin() + i * 32)) << pl << " piece " << i;
    }
    // The last layer of Layers is the root.
    auto layers = Layers(blocks, static_cast<int64_t>(d.size()), pl);
    ASSERT_TRUE(layers);
    ASSERT_EQ(layers->back().size(), 1u);
    EXPECT_EQ(layers->back()[0], want);
  }
}

TEST(Merkle, PieceLayerAppearsOneByteAfterOnePiece) {
  b::Bytes exact = content(32768);
  auto t = FileTree(BlockHashes(exact), 32768, 32768);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->PieceLayer.empty());
  b::Bytes more = content(32769);
  auto t2 = FileTree(BlockHashes(more), 32769, 32768);
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->PieceLayer.size(), 64u);
}

TEST(Merkle, MerkleRootEdges) {
  Hash pad = sha(b::AsBytes("pad")), one = sha(b::AsBytes("one"));
  EXPECT_EQ(MerkleRoot({}, pad), pad);
  EXPECT_EQ(MerkleRoot(std::vector<Hash>{one}, pad), one);
  EXPECT_EQ(MerkleRoot(std::vector<Hash>{one, one, one}, pad), NodeHash(NodeHash(one, one), NodeHash(one, pad)));
  EXPECT_EQ(ZeroSubtreeRoot(1), ZeroHash);
  EXPECT_EQ(ZeroSubtreeRoot(4), NodeHash(NodeHash(ZeroHash, ZeroHash), NodeHash(ZeroHash, ZeroHash)));
}

TEST(Merkle, RefusedPieceLengths) {
  std::vector<Hash> blocks = BlockHashes(content(100));
  EXPECT_TRUE(FileTree(blocks, 100, 16384));
  for (int64_t pl : {int64_t(0), int64_t(49152), int64_t(8192), int64_t(-16384)}) {
    auto t = FileTree(blocks, 100, pl);
    ASSERT_FALSE(t) << pl;
    EXPECT_EQ(t.error().Message(), b::Sprintf("piece length %d must be a power-of-two multiple of 16384", pl));
    EXPECT_EQ(Layers(blocks, 100, pl).error().Message(), t.error().Message());
  }
  EXPECT_EQ(Layers({}, 0, 16384).error().Message(), "no blocks to build a tree from");
}

TEST(Merkle, LayersPadToWholePieces) {
  // Five blocks in pieces of two blocks: three pieces, padded to four, eight leaves.
  b::Bytes d = content(4 * 16384 + 5);
  auto layers = Layers(BlockHashes(d), static_cast<int64_t>(d.size()), 32768);
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->size(), 4u);
  EXPECT_EQ((*layers)[0].size(), 8u);
  EXPECT_EQ((*layers)[0][5], ZeroHash);
  auto t = FileTree(BlockHashes(d), static_cast<int64_t>(d.size()), 32768).value();
  // The piece layer is the layer one level above the leaves, without padding pieces.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(std::equal((*layers)[1][i].begin(), (*layers)[1][i].end(), t.PieceLayer.begin() + i * 32));
  EXPECT_EQ((*layers)[1][3], ZeroSubtreeRoot(2));
}

TEST(Merkle, ChoosePieceLength) {
  const int64_t MiB = 1 << 20, GiB = int64_t(1) << 30;
  EXPECT_EQ(ChoosePieceLength(0), MiB);
  EXPECT_EQ(ChoosePieceLength(2 * GiB), MiB);
  EXPECT_EQ(ChoosePieceLength(2 * GiB + 1), 2 * MiB);
  EXPECT_EQ(ChoosePieceLength(64 * GiB), 16 * MiB);
  EXPECT_EQ(ChoosePieceLength(1024 * GiB), 16 * MiB);
}

TEST(Merkle, HashBlocksFileMatchesInMemoryDigests) {
  // Small files are read one block at a time; from 16 MiB on in slices on
  // every processor, with the tail after the last whole slice read on.
  const size_t slice = size_t(4) << 20;
  for (size_t n : {size_t(0), size_t(16384), size_t(3 * 16384 + 1), 4 * slice - 1, 4 * slice, 5 * slice + 16383,
                   6 * slice + 3 * 16384}) {
    std::string path = "blocks-" + std::to_string(n);
    b::Bytes d = content(n, 3);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(n));
    // Processors left to other work: none, one, and more than there are
    // (one thread reads the whole file on).
    for (int spare : {0, 1, 1 << 20}) {
      auto fb = HashBlocksFile(path, spare);
      ASSERT_TRUE(fb) << n << " bytes, " << spare << " spare";
      EXPECT_EQ(fb->Length, static_cast<int64_t>(n)) << spare << " spare";
      EXPECT_EQ(fb->Blocks, BlockHashes(d)) << n << " bytes, " << spare << " spare";
    }
  }
  auto missing = HashBlocksFile("no-such-file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(b::IsNotExist(missing.error()));
}

TEST(Merkle, HashingBesideOtherWorkLeavesEveryThreadAtItsPriorityAndOnItsProcessors) {
  // Hashing beside other work runs on threads that lower their own
  // priority and keep off the processor that work holds; neither the
  // caller nor the shared pool that later work runs on may be left beneath
  // or pinned, or everything after an import runs slowed or crowded.
  const std::string path = "beneath.bin";
  b::Bytes d = content(size_t(20) << 20, 5);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = -1, last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &mine)) last = cpu, first = first < 0 ? cpu : first;
  struct Case {
    const char* name;
    int spare, keepOff;
  } cases[] = {
      {"nothing beside", 0, -1},
      {"one spare", 1, -1},
      {"one spare, its processor kept off", 1, first},
      {"the last processor kept off, none spare", 0, last},
      {"a processor this process may not use", 1, CPU_SETSIZE - 1},
      {"a processor past any set", 1, 1 << 20},
  };
  for (const Case& c : cases) {
    // The pool's workers, woken all at once, then every thread as it was.
    b::ParallelFor(64, 64, [](size_t) {});
    const auto before = b::testing::ThreadPlaces();
    auto fb = HashBlocksFile(path, c.spare, c.keepOff);
    ASSERT_TRUE(fb) << c.name;
    EXPECT_EQ(fb->Blocks, BlockHashes(d)) << c.name;
    b::ParallelFor(64, 64, [](size_t) {});
    EXPECT_EQ(b::testing::ThreadsMoved(before), "") << c.name;
  }
}

TEST(Merkle, ThreadsJoiningAHashingFindTheSameBlocks) {
  // Work beside a hashing joins it whenever it ends: before the hashing
  // begins, while it runs, or after it ended. However many join, and
  // whenever, the blocks are the same, and the hashing returns only once
  // each has left the state it shares with them.
  const std::string path = "assisted.bin";
  b::Bytes d = content(size_t(48) << 20, 9);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
  const auto want = BlockHashes(d);
  for (int spare : {0, 1}) {
    Assist assist;
    assist.Join();  // nothing under way: returns at once
    std::atomic<bool> hashed{false};
    std::vector<std::thread> joiners;
    for (int t = 0; t < 4; ++t)
      joiners.emplace_back([&] {
        while (!hashed.load()) assist.Join();
      });
    for (int again = 0; again < 3; ++again) {
      auto fb = HashBlocksFile(path, spare, -1, &assist);
      ASSERT_TRUE(fb) << spare << " spare";
      EXPECT_EQ(fb->Blocks, want) << spare << " spare, hashing " << again;
    }
    hashed = true;
    for (auto& j : joiners) j.join();
    assist.Join();
  }
}

}  // namespace
}  // namespace quorl::merkle
