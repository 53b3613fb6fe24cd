// The vault as the program keeps it, for the vault and screen benchmarks: a
// library on disk under an application node, filled with sealed logins
// through the node's own writes (one library file and one signed op each),
// as a person's saves leave it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/base.h"
#include "internal/node/node.h"
#include "internal/vault/vault.h"

namespace bench {

// Starts the application node on the library in `dir` (made when missing),
// listening on a port the system chooses; aborts on failure.
inline std::shared_ptr<brindlock::node::Node> StartAppNode(const std::string& dir) {
  brindlock::node::Config c;
  c.Dir = dir;
  c.Device = "bench";
  c.Port = brindlock::node::AnyPort;
  auto n = brindlock::node::Start(std::move(c));
  if (!n) {
    std::fprintf(stderr, "the application node did not start: %s\n", n.error().Message().c_str());
    std::abort();
  }
  return *n;
}

// Login `i` of a benchmark's vault, sealed under `key`: its record name and
// sealed bytes.
inline std::pair<std::string, quorl::base::Bytes> SealedLogin(const brindlock::vault::Secret& key, int i) {
  namespace v = brindlock::vault;
  namespace b = quorl::base;
  v::Entry e;
  e.ID = v::NewID();
  e.Title = "Login " + std::to_string(i);
  e.Username = "user" + std::to_string(i) + "@example.com";
  e.Password = v::DefaultGenerator.Generate().value();
  e.URL = "https://site" + std::to_string(i) + ".example/login";
  e.Notes = "notes for login " + std::to_string(i);
  e.Modified = b::NowMillis();
  e.Device = "bench";
  std::string name = v::EntryName(e.ID);
  std::string text = v::MarshalEntry(e);
  auto sealed = v::Seal(key.span(), v::EntryAAD(name), b::AsBytes(text));
  v::WipeEntry(e);
  v::Wipe(text);
  if (!sealed) std::abort();
  return {std::move(name), std::move(*sealed)};
}

// Makes a vault with `password` in a new library in `dir` and saves
// `logins` logins into it through the node, then stops the node.
inline void MakeVaultLibrary(const std::string& dir, int logins, std::string_view password) {
  namespace v = brindlock::vault;
  auto n = StartAppNode(dir);
  auto vault = v::New(n->Backend(), n->DeviceName());
  if (!vault->Create(password)) std::abort();
  v::Secret key = vault->Key();
  for (int i = 0; i < logins; ++i) {
    auto [name, sealed] = SealedLogin(key, i);
    if (!n->Put(name, sealed, {})) std::abort();
  }
  vault->Lock();
  n->Stop();
}

// Copies the library folder `from` (a Dir) into `to` for one run over it:
// the blobs, which the store never writes again once they have their name,
// as hard links of `from`'s files where both are on one file system, and
// everything else (the catalogue, the configuration) as copies of its own.
// A run's library removed after it then frees none of the blobs' blocks:
// on a disk with online discard each freed file is a wait (here ten
// thousand small files took 17 s to remove, their links half a second).
// Aborts on a failure.
inline void CopyLibraryLinkingBlobs(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(from), dest = to / rel;
    std::error_code ec;
    if (it->is_directory()) {
      fs::create_directories(dest, ec);
    } else {
      const bool blob = rel.begin() != rel.end() && *rel.begin() == ".quorl" &&
                        std::next(rel.begin()) != rel.end() && *std::next(rel.begin()) == "blobs";
      if (!blob || (fs::create_hard_link(it->path(), dest, ec), ec)) {
        ec.clear();
        fs::copy_file(it->path(), dest, ec);
      }
    }
    if (ec) {
      std::fprintf(stderr, "copying the library to %s: %s\n", dest.c_str(), ec.message().c_str());
      std::abort();
    }
  }
}

}  // namespace bench
