#include "engine/ops/ops.h"

#include "engine/json/json.h"
#include "engine/keys/keys.h"

namespace quorl::ops {

namespace b = quorl::base;

bool Valid(const Op& op) {
  auto pub = b::HexDecode(op.Pubkey);
  if (!pub || pub->size() != keys::kPublicKeySize) return false;
  if (keys::Fingerprint(*pub) != op.NodeID) return false;
  auto sig = b::HexDecode(op.Sig);
  if (!sig) return false;
  return keys::VerifyOp(*pub, keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body), *sig);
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

b::Result<std::vector<Op>> ListFromJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return b::Fail(v.error());
  if (v->is_null()) return std::vector<Op>{};
  if (!v->is_array()) return b::Failf("ops: not a JSON list");
  std::vector<Op> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    auto op = fromValue(item);
    if (!op) return b::Fail(op.error());
    out.push_back(std::move(*op));
  }
  return out;
}

}  // namespace quorl::ops
