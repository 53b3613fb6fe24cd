// The request and result JSON of the sink.
#include <limits>

#include "engine/ingest/internal.h"
#include "engine/json/json.h"

namespace quorl::ingest {

namespace b = quorl::base;
using nlohmann::json;

namespace {

// The error of a key of the wrong type or range.
struct badKey {
  std::string what;
};

// A missing key and a null both give an empty text, so callers cannot tell them from "". Any other
// type throws badKey, which decodeRequestWithin catches.
std::string textAt(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw badKey{b::Sprintf("%q must be a text", key)};
  return it->get<std::string>();
}

// An integer within [lo, hi]; JSON numbers with a fraction are refused.
int64_t intAt(const json& obj, const char* key, int64_t lo, int64_t hi) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // The parser stores non-negative integers as unsigned, so they are compared as uint64_t before
  // the cast; a value above the int64_t maximum would otherwise wrap to a negative one. Only hi is
  // tested here, which suffices while callers pass a lo of zero or less.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(hi)) return int64_t(it->get<uint64_t>());
  // is_number_integer also holds for unsigned values, so those that failed above are kept out
  // here. A partition of 2147483648 exceeds the int32_t maximum, skips this branch and is refused
  // below with its value in the message.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    const int64_t n = it->get<int64_t>();
    if (n >= lo && n <= hi) return n;
  }
  if (it->is_number()) throw badKey{b::Sprintf("%q is %s, not an integer in [%d, %d]", key, it->dump(), lo, hi)};
  throw badKey{b::Sprintf("%q must be a number", key)};
}

// The pointer refers into obj and holds only while obj lives unchanged; null stands for a missing
// or null key.
const json* listAt(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw badKey{b::Sprintf("%q must be a list", key)};
  return &*it;
}

}  // namespace

base::Result<IngestRequest> DecodeRequest(std::string_view body) { return decodeRequestWithin(body, kMaxRequestBody); }

base::Result<IngestRequest> decodeRequestWithin(std::string_view body, size_t limit) {
  // The size is tested before parsing, so an oversized body costs no parse.
  if (body.size() > limit) return b::Failf("request body is %d bytes, over the limit of %d bytes", body.size(), limit);
  json v = quorl::json::ParseOrDiscarded(body);
  if (v.is_discarded()) return b::Failf("decoding ingest request: %v", "not valid JSON");
  if (!v.is_object()) return b::Failf("decoding ingest request: %v", "not a JSON object");
  IngestRequest req;
  try {
    req.Group = textAt(v, "group");
    req.Topic = textAt(v, "topic");
    req.Target = textAt(v, "target");
    req.Mode = textAt(v, "mode");
    req.IDField = textAt(v, "idField");
    if (const json* cols = listAt(v, "schema"))
      for (const auto& c : *cols) {
        if (!c.is_object()) throw badKey{"\"schema\" entries must be objects"};
        // The type is kept here as sent; copyStatement tests it with plainType before it enters a
        // statement.
        req.Schema.push_back({textAt(c, "name"), textAt(c, "type")});
      }
    if (const json* recs = listAt(v, "records")) {
      req.Records.reserve(recs->size());
      for (auto& jr : *recs) {
        if (!jr.is_object()) throw badKey{"\"records\" entries must be objects"};
        IngestRecord rec;
        // The bounds given to intAt make the narrowing cast lossless.
        rec.Partition =
            int32_t(intAt(jr, "partition", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
        rec.Offset = intAt(jr, "offset", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
        // A missing timestamp becomes 0, which writeLines replaces with the batch's time, so an
        // explicit 0 is treated alike.
        rec.Timestamp =
            intAt(jr, "timestamp", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
        if (auto d = jr.find("doc"); d != jr.end() && !d->is_null()) {
          if (!d->is_object()) throw badKey{"\"doc\" must be a JSON object"};
          rec.Doc = std::move(*d);
        }
        req.Records.push_back(std::move(rec));
      }
    }
  } catch (const badKey& e) {
    // One bad key fails the whole request; the partly filled req is dropped.
    return b::Failf("decoding ingest request: %v", e.what);
  }
  return req;
}

namespace {

// Keys in the order the result's fields are declared.
nlohmann::ordered_json offsetsValue(const std::vector<PartitionOffset>& offsets) {
  // Starting from an explicit array makes an empty list print as [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& o : offsets)
    list.push_back(nlohmann::ordered_json{{"Topic", o.Topic}, {"Partition", o.Partition}, {"Next", o.Next}});
  return list;
}

// With the replace handler, invalid UTF-8 in a topic becomes U+FFFD; the default handler would
// throw.
std::string dump(const nlohmann::ordered_json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string ResultJSON(const IngestResult& res) {
  return dump(nlohmann::ordered_json{{"rows", res.Rows},
                                     {"records", res.Records},
                                     {"skipped", res.Skipped},
                                     {"applied", res.Applied},
                                     {"offsets", offsetsValue(res.Offsets)}});
}

std::string OffsetsJSON(const std::vector<PartitionOffset>& offsets) { return dump(offsetsValue(offsets)); }

}  // namespace quorl::ingest
