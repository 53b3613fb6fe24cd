// The template behind sync::WrapPeer and sync::PeerOf (declared in
// sync.h, which includes this file at its end): the forwarding members and
// the concepts that decide which optional replica interfaces a store
// adapter offers. Not a header to include on its own.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/sync/sync.h"

namespace quorl::sync {

namespace detail {

// Asks only that both calls compile and leaves their results open, so a P whose Shape returns
// something without an error() passes here and fails to compile inside PeerOf::Shape. A P with
// just one of the two counts as having neither.
template <class P>
concept HasSnapshotSource = requires(P& p) {
  p.Shape();
  p.Snapshot();
};
template <class P>
concept HasSnapshotter = requires(P& p, const base::Bytes& b) {
  p.ApplySnapshot(b);
  { p.NeedsSnapshot() } -> std::convertible_to<bool>;
};
// The expressions are never run: int64_t{} and size_t{} only stand for the argument types that
// PeerOf passes on.
template <class P>
concept HasAuthorReader = requires(P& p, const std::string& n, const std::function<bool(const ops::Op&)>& f) {
  p.EachOpOf(n, int64_t{}, size_t{}, f);
  { p.CountOpsOf(n, int64_t{}) } -> std::convertible_to<int64_t>;
};
template <class P>
concept HasPeerBlobDigest = requires(P& p, const std::string& id) {
  { p.PeerBlobDigest(id) } -> std::convertible_to<std::string>;
};

// Takes the first form that fits: fields Added and Rejected, then Accepted and Rejected, else a
// pair or tuple read by position. A std::pair of 3 and 1 gives {3, 1}; a type with both Added and
// Accepted is read by Added.
template <class R>
Ingested ToIngested(const R& r) {
  if constexpr (requires { r.Added; r.Rejected; })
    return {static_cast<int64_t>(r.Added), static_cast<int64_t>(r.Rejected)};
  else if constexpr (requires { r.Accepted; r.Rejected; })
    return {static_cast<int64_t>(r.Accepted), static_cast<int64_t>(r.Rejected)};
  else
    return {static_cast<int64_t>(std::get<0>(r)), static_cast<int64_t>(std::get<1>(r))};
}

base::Error NotOffered(std::string_view what);

}  // namespace detail

// Vector to P's members of those names, and offers the optional interfaces
// exactly when P has the members they need.
template <class P>
class PeerOf final : public Peer,
                     public AuthorReader,
                     public SnapshotSource,
                     public Snapshotter,
                     public PeerBlobDigester {
 public:
  explicit PeerOf(P p) : p_(std::move(p)) {}
  P& Inner() { return p_; }

  Ingested Ingest(const std::vector<ops::Op>& list) override { return detail::ToIngested(p_.Ingest(list)); }
  // Tested on its own and not through a concept, so a P with only Ingest still takes ops that a
  // waiting pull depends on.
  Ingested IngestBeforeFetch(const std::vector<ops::Op>& list) override {
    if constexpr (requires { p_.IngestBeforeFetch(list); })
      return detail::ToIngested(p_.IngestBeforeFetch(list));
    else
      return Ingest(list);
  }
  std::vector<ops::Op> OpsSince(const VersionVector& theirs) override { return p_.OpsSince(theirs); }
  // Rebuilt entry by entry, so P may use its own map type and integer width for the sequences.
  VersionVector Vector() override {
    VersionVector out;
    for (const auto& [k, v] : p_.Vector()) out.emplace(k, static_cast<int64_t>(v));
    return out;
  }

  // PeerOf inherits each optional interface whatever P has, so a dynamic_cast would succeed even
  // for a P that lacks the members. Callers must ask here and check for null; the pointer is this
  // object itself and lives no longer than it.
  AuthorReader* AsAuthorReader() override {
    if constexpr (detail::HasAuthorReader<P>) return this;
    return nullptr;
  }
  SnapshotSource* AsSnapshotSource() override {
    if constexpr (detail::HasSnapshotSource<P>) return this;
    return nullptr;
  }
  Snapshotter* AsSnapshotter() override {
    if constexpr (detail::HasSnapshotter<P>) return this;
    return nullptr;
  }
  PeerBlobDigester* AsPeerBlobDigester() override {
    if constexpr (detail::HasPeerBlobDigest<P>) return this;
    return nullptr;
  }

  base::Result<bencode::Dict> Shape() override {
    // The call has to stay inside if constexpr: the discarded branch is not instantiated, which is
    // what lets a P without Shape compile.
    if constexpr (detail::HasSnapshotSource<P>) {
      auto r = p_.Shape();
      if (!r) return base::Fail(r.error());
      bencode::Dict d;
      for (const auto& [k, v] : *r) d.insert_or_assign(std::string(k), bencode::Value(v));
      return d;
    } else {
      return base::Fail(detail::NotOffered("shape"));
    }
  }
  base::Result<base::Bytes> Snapshot() override {
    if constexpr (detail::HasSnapshotSource<P>) {
      auto r = p_.Snapshot();
      if (!r) return base::Fail(r.error());
      // Copies the image, so P may return another byte container; both copies are in memory until
      // the return.
      return base::Bytes(r->begin(), r->end());
    } else {
      return base::Fail(detail::NotOffered("snapshot"));
    }
  }
  base::Result<int64_t> ApplySnapshot(const base::Bytes& gz) override {
    if constexpr (detail::HasSnapshotter<P>) {
      auto r = p_.ApplySnapshot(gz);
      if (!r) return base::Fail(r.error());
      return static_cast<int64_t>(*r);
    } else {
      return base::Fail(detail::NotOffered("apply snapshot"));
    }
  }
  // False means either that no snapshot is needed or that P cannot take one; AsSnapshotter tells
  // the two apart.
  bool NeedsSnapshot() override {
    if constexpr (detail::HasSnapshotter<P>) return p_.NeedsSnapshot();
    return false;
  }
  void EachOpOf(const std::string& node, int64_t after, size_t most,
                const std::function<bool(const ops::Op&)>& take) override {
    // Without the members, take is never called, which looks the same as an author with no ops.
    if constexpr (detail::HasAuthorReader<P>) p_.EachOpOf(node, after, most, take);
  }
  int64_t CountOpsOf(const std::string& node, int64_t after) override {
    if constexpr (detail::HasAuthorReader<P>) return static_cast<int64_t>(p_.CountOpsOf(node, after));
    return 0;
  }
  std::string PeerBlobDigest(const std::string& nodeID) override {
    if constexpr (detail::HasPeerBlobDigest<P>) return p_.PeerBlobDigest(nodeID);
    return {};
  }

 private:
  P p_;
};

// Takes P by value: an lvalue argument is copied, and the peer then works on that copy, not on the
// caller's object. Inner reaches the one held.
template <class P>
PeerPtr WrapPeer(P p) {
  return std::make_shared<PeerOf<P>>(std::move(p));
}

}  // namespace quorl::sync
