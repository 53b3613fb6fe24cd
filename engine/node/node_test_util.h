// Test helpers of engine nodes on 127.0.0.1: a quiet configuration, peers
// that know each other, and waiting for what other tasks make true.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/node/node.h"

namespace quorl::node::testing {

// Polls until `done` holds; false after 60 s (a loaded machine is slow, a
// hung delivery is not).
template <class F>
bool eventually(F done) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A node of library "lib" listening on a port of the system's choice, with
// no console, sync loop or follow loop.
inline Config Plain(const std::string& dir, const std::string& name, const base::Log& log) {
  Config c;
  c.Dir = dir;
  c.Library = "lib";
  c.Name = name;
  c.Listen = Auto;
  c.API = Off;
  c.SyncEvery = base::Duration(-1);
  c.FollowEvery = base::Duration(-1);
  c.Log = log;
  return c;
}

// Records `other` as a known peer of `self` at its current port.
inline void Knows(Node& self, Node& other) {
  repo::PeerInfo p;
  p.NodeID = other.Repo()->Config.NodeID;
  p.Name = other.Repo()->Config.NodeName;
  p.Host = "127.0.0.1";
  p.Port = other.Port();
  p.WireTls = 1;
  auto st = self.Repo()->RememberPeer(p);
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace quorl::node::testing
