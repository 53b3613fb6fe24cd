// Test helpers of the decisions service: a deterministic embedder under the
// real embedders' labels, specifications and labelled examples.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "engine/decisions/decisions.h"
#include "engine/decisions/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/json/json.h"

namespace quorl::decisions::testing {

namespace b = quorl::base;
using nlohmann::json;

// A hashed bag of words in 16 single-precision numbers, normalised: texts
// that share words get close vectors. Counts its calls.
struct FakeEmbedder {
  std::atomic<int> calls{0};
  std::atomic<int> texts{0};
  static constexpr size_t kDims = 16;

  static Vector vectorFor(std::string_view text) {
    Vector v(kDims, 0.0);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) {
        uint32_t h = 2166136261u;
        for (char c : text.substr(start, end - start)) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
        v[h % kDims] += 1;
      }
      start = end + 1;
    }
    double norm = 0;
    for (double x : v) norm += x * x;
    if (norm == 0) v[0] = 1, norm = 1;
    for (double& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  }

  // Under the label and field of `real` (bge-small unless told).
  Embedder as(const Embedder& real) {
    Embedder e;
    e.Model = real.Model;
    e.Build = "fake";
    e.Field = real.Field;
    e.Batch = [this](const std::vector<std::string>& in) -> b::Result<std::vector<Vector>> {
      ++calls;
      texts += static_cast<int>(in.size());
      std::vector<Vector> out;
      for (const auto& t : in) out.push_back(vectorFor(t));
      return out;
    };
    return e;
  }
  Embedder bge() { return as(BgeSmall()); }
};

inline Spec noul(const std::string& name) {
  Spec s;
  s.ID = name;
  s.Type = "noul";
  return s;
}

// `n` labelled examples: every other one spam (label true), the rest not.
inline std::vector<json> spamExamples(int n, int from = 0) {
  std::vector<json> out;
  for (int i = from; i < from + n; ++i) {
    const bool spam = i % 2 == 0;
    out.push_back({{"_id", "ex" + std::to_string(i)},
                   {"label", spam},
                   {"text", spam ? "win cash prize now free offer " + std::to_string(i % 7)
                                 : "meeting agenda project notes team " + std::to_string(i % 5)}});
  }
  return out;
}

// A choice between spam and ham.
inline Spec choice(const std::string& name) {
  Spec s;
  s.ID = name;
  s.Type = "choice";
  s.Options = {"spam", "ham"};
  return s;
}

// Stores the decision and a head over the fake embedder's vectors that
// ignores them: it answers the label `favour` with p 0.525 for two labels
// (under the default threshold: every text abstains), or near 1 when `sure`.
inline void storeHead(repo::Repo& r, const Spec& spec, size_t favour = 1, bool sure = false) {
  Head h;
  h.Decision = spec.ID;
  h.Type = spec.Type;
  h.Kind = "logistic";
  h.Embedder = BgeSmall().Model;
  h.Labels = spec.Labels();
  h.Dims = FakeEmbedder::kDims;
  h.W.assign(h.Labels.size(), Vector(FakeEmbedder::kDims, 0.0));
  h.B.assign(h.Labels.size(), 0.0);
  h.B[favour] = sure ? 20 : 0.1;
  h.T = 1;
  ASSERT_TRUE(Put(r, spec));
  auto hash = saveHead(r, spec.ID, h);
  ASSERT_TRUE(hash) << hash.error().Message();
}

inline void putDocs(repo::Repo& r, const std::string& coll, std::vector<json> docs) {
  auto res = docstore::DocPutTS(r, coll, std::move(docs));
  ASSERT_TRUE(res) << res.error().Message();
}

}  // namespace quorl::decisions::testing
