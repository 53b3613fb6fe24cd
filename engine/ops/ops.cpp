#include "engine/ops/ops.h"

#include <algorithm>
#include <memory>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "engine/json/json.h"
#include "engine/keys/keys.h"

namespace quorl::ops {

namespace b = quorl::base;

namespace {

// What an op's public key text stands for, worked out once per author: its
// node id and its parsed key. A library has few authors and a sync batch
// carries thousands of ops of each, so the hex decoding, the fingerprint
// and the key set-up are not repeated per op.
struct Author {
  std::string nodeID;
  std::shared_ptr<const keys::PublicKey> key;
};

// Shared by every thread that checks ops. Bounded: a peer sending ops of
// ever new keys only makes the cache start over, never grow.
class Authors {
 public:
  static constexpr size_t kMax = 1024;

  // The author of a public key text, or null when it is no 32-byte key.
  std::shared_ptr<const Author> Of(const std::string& pubHex) {
    {
      std::shared_lock lk(mu_);
      if (auto it = known_.find(pubHex); it != known_.end()) return it->second;
    }
    auto pub = b::HexDecode(pubHex);
    if (!pub || pub->size() != keys::kPublicKeySize) return nullptr;
    auto key = keys::PublicKey::Parse(*pub);
    if (!key) return nullptr;
    auto a = std::make_shared<const Author>(Author{keys::Fingerprint(*pub), std::move(key)});
    std::unique_lock lk(mu_);
    if (known_.size() >= kMax) known_.clear();
    known_.emplace(pubHex, a);
    return a;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Author>> known_;
};

Authors& authors() {
  static Authors* a = new Authors;  // never destroyed: checks may run while the process ends
  return *a;
}

}  // namespace

bool Valid(const Op& op) {
  // The public key's text is the cache key as it came (either hex case):
  // each text maps to one key, so the steps and their answer are those of
  // decoding it afresh.
  auto author = authors().Of(op.Pubkey);
  if (!author) return false;
  if (author->nodeID != op.NodeID) return false;
  auto sig = b::HexDecode(op.Sig);
  if (!sig) return false;
  return author->key->Verify(keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body), *sig);
}

namespace {

void appendOp(std::string& out, const Op& op) {
  out += "{\"node_id\":";
  out += json::QuoteString(op.NodeID);
  out += ",\"seq\":";
  out += std::to_string(op.Seq);
  out += ",\"ts\":";
  out += std::to_string(op.TS);
  out += ",\"type\":";
  out += json::QuoteString(op.Type);
  out += ",\"body\":";
  out += json::QuoteString(op.Body);
  out += ",\"sig\":";
  out += json::QuoteString(op.Sig);
  out += ",\"pubkey\":";
  out += json::QuoteString(op.Pubkey);
  out += '}';
}

b::Result<std::string> textField(const json::Value& v, const char* key, bool required) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) {
    if (required) return b::Failf("op: missing %q", key);
    return std::string();
  }
  if (!it->is_string()) return b::Failf("op: %q is not a string", key);
  return it->get<std::string>();
}

b::Result<int64_t> intField(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return b::Failf("op: missing %q", key);
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(it->get<uint64_t>());
  return b::Failf("op: %q is not a 64-bit integer", key);
}

b::Result<Op> fromValue(const json::Value& v) {
  if (!v.is_object()) return b::Failf("op: not a JSON object");
  Op op;
  auto node = textField(v, "node_id", true);
  if (!node) return b::Fail(node.error());
  auto seq = intField(v, "seq");
  if (!seq) return b::Fail(seq.error());
  auto ts = intField(v, "ts");
  if (!ts) return b::Fail(ts.error());
  auto type = textField(v, "type", true);
  if (!type) return b::Fail(type.error());
  auto body = textField(v, "body", true);
  if (!body) return b::Fail(body.error());
  auto sig = textField(v, "sig", false);
  if (!sig) return b::Fail(sig.error());
  auto pub = textField(v, "pubkey", false);
  if (!pub) return b::Fail(pub.error());
  op.NodeID = std::move(*node);
  op.Seq = *seq;
  op.TS = *ts;
  op.Type = std::move(*type);
  op.Body = std::move(*body);
  op.Sig = std::move(*sig);
  op.Pubkey = std::move(*pub);
  return op;
}

}  // namespace

std::string ToJSON(const Op& op) {
  std::string out;
  appendOp(out, op);
  return out;
}

std::string ListToJSON(const std::vector<Op>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    appendOp(out, list[i]);
  }
  return out + "]";
}

b::Result<Op> FromJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return b::Fail(v.error());
  return fromValue(*v);
}

namespace {

// Reads a list of ops as it parses, one element at a time: each element
// becomes an Op as soon as it ends and leaves the document, so a list costs
// about what its ops hold, whatever shape a peer gives it. Containers inside
// an op (which no field may be) are kept only as a placeholder that fails
// the same field check, unknown fields are dropped, and after the first
// element that is not an op nothing more is kept: it is the error.
constexpr size_t kBlockOverhead = 16;
size_t textCost(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 + kBlockOverhead : 0; }
// What one op holds once read: its record and every field's own block.
size_t opCost(const Op& op) {
  return textCost(op.NodeID) + textCost(op.Type) + textCost(op.Body) + textCost(op.Sig) + textCost(op.Pubkey);
}

struct ListReader {
  explicit ListReader(b::Allowance& a) : allow(a) {}
  b::Allowance& allow;
  std::vector<Op> out;
  b::Error bad;
  std::string key;

  // Counts the op about to be kept, and the list's array as it doubles:
  // the new array whole, as the old one is held beside it while it moves.
  bool spend(const Op& op) {
    size_t n = opCost(op);
    if (out.size() == out.capacity()) n += std::max<size_t>(4, 2 * out.capacity()) * sizeof(Op);
    if (allow.Spend(n)) return true;
    bad = b::Error::New(b::Sprintf("ops: list over its budget (%d bytes built after %d op(s))",
                                   int64_t(allow.Spent()), int64_t(out.size())));
    return false;
  }

  bool operator()(int depth, json::Value::parse_event_t ev, json::Value& parsed) {
    using E = json::Value::parse_event_t;
    if (depth == 0) return true;
    if (bad) return false;
    if (depth >= 3) return false;  // inside a field's container
    if (ev == E::key) {
      if (depth == 2) key = parsed.get<std::string>();
      return true;
    }
    if (ev == E::object_start || ev == E::array_start) return true;
    if (depth == 1) {
      auto op = fromValue(parsed);
      if (!op) {
        bad = op.error();
        return false;
      }
      if (!spend(*op)) return false;
      if (out.size() == out.capacity()) out.reserve(std::max<size_t>(4, 2 * out.capacity()));
      out.push_back(std::move(*op));
      return false;
    }
    static const std::set<std::string, std::less<>> kFields = {"node_id", "seq",  "ts",    "type",
                                                               "body",    "sig", "pubkey"};
    if (!kFields.contains(key)) return false;
    if (ev != E::value) parsed = false;  // a container: wrong for every field alike
    return true;
  }
};

}  // namespace

b::Result<std::vector<Op>> ListFromJSON(std::string_view text) {
  b::Allowance unlimited;
  return ListFromJSON(text, unlimited);
}

b::Result<std::vector<Op>> ListFromJSON(std::string_view text, b::Allowance& allow) {
  ListReader rd(allow);
  auto cb = [&rd](int depth, json::Value::parse_event_t ev, json::Value& parsed) { return rd(depth, ev, parsed); };
  auto parsed = json::ParseFiltered(text, cb);
  if (!parsed) return b::Fail(parsed.error());
  const json::Value& v = *parsed;
  if (v.is_null()) return std::vector<Op>{};
  if (!v.is_array()) return b::Failf("ops: not a JSON list");
  if (rd.bad) return b::Fail(rd.bad);
  return std::move(rd.out);
}

}  // namespace quorl::ops
