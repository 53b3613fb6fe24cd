// The ".decision-head" file: indented JSON with the keys in a fixed order and
// shortest round-trip numbers, read back with every shape and count checked.
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/decisions/internal.h"
#include "engine/json/json.h"

namespace quorl::decisions {

namespace {

using json::Value;

// The words carry their article to fit messages such as "w is an object, not an array". The
// default case takes the signed, unsigned and floating kinds together.
const char* typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "an array";
    case Value::value_t::object: return "an object";
    default: return "a number";
  }
}

// Readers of one field: an absent or null value keeps the zero value, as a
// missing key does.
base::Status readInt(const Value& v, const std::string& where, int64_t& out) {
  if (v.is_null()) return {};
  // is_number_integer is true for unsigned values too, so the second test is needed: without it
  // 9223372036854775808 would be read as an int64_t and miss the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return base::Failf("json: %s is out of range for an integer", where);
    out = static_cast<int64_t>(u);
    return {};
  }
  // A number written with a fraction or exponent, such as 1.0, is held as a double and refused
  // here even when its value is whole.
  if (v.is_number()) return base::Failf("json: %s is %v, not an integer", where, v.get<double>());
  return base::Failf("json: %s is %s, not an integer", where, typeName(v));
}

base::Status readDouble(const Value& v, const std::string& where, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return base::Failf("json: %s is %s, not a number", where, typeName(v));
  const double d = v.get<double>();
  // out is written only after this check, so an infinity or a NaN never reaches a weight, bias or
  // temperature.
  if (!std::isfinite(d)) return base::Failf("json: %s is out of range for a double", where);
  out = d;
  return {};
}

base::Status readString(const Value& v, const std::string& where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Failf("json: %s is %s, not a string", where, typeName(v));
  out = v.get<std::string>();
  return {};
}

base::Status readArray(const Value& v, const std::string& where) {
  if (v.is_null() || v.is_array()) return {};
  return base::Failf("json: %s is %s, not an array", where, typeName(v));
}

base::Status readDoubles(const Value& v, const std::string& where, Vector& out) {
  if (auto st = readArray(v, where); !st) return st;
  if (v.is_null()) return {};
  // New entries start at 0 and a null element leaves its entry so. A failure names the element,
  // such as w[2][5], and leaves out partly filled.
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    if (auto st = readDouble(v[i], base::Sprintf("%s[%d]", where, i), out[i]); !st) return st;
  return {};
}

const Value& member(const Value& obj, const char* key) {
  // One shared null stands for an absent key, so the readers treat a missing key and an explicit
  // null alike. Being static, it outlives the call; a found member refers into obj and lasts only
  // as long as obj does.
  static const Value null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

base::Status readTrain(const Value& v, TrainInfo& t) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Failf("json: train is %s, not an object", typeName(v));
  if (auto st = readInt(member(v, "examples"), "train.examples", t.Examples); !st) return st;
  if (auto st = readInt(member(v, "calibration"), "train.calibration", t.Calibration); !st) return st;
  if (auto st = readString(member(v, "digest"), "train.digest", t.Digest); !st) return st;
  if (auto st = readInt(member(v, "steps"), "train.steps", t.Steps); !st) return st;
  if (auto st = readDouble(member(v, "lr"), "train.lr", t.LR); !st) return st;
  return readDouble(member(v, "weight_decay"), "train.weight_decay", t.WeightDecay);
}

// For each number of a JSON text, in order, whether it is written "-0".
// The parser reads such a number as the integer 0, but a weight of -0 must
// read back as -0 for the head to keep its bits.
std::vector<bool> negativeZeros(std::string_view text) {
  std::vector<bool> out;
  // The scan does not validate; it only has to find the numbers in the order the parser reports
  // them. For ["-0", -0, 7, -0.0] it gives true, false, false: -0.0 is not marked because the
  // parser already reads it as a double with its sign.
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      // Skipping the character after a backslash keeps an escaped quote from ending the string
      // early, which would let digits inside a label count as numbers and shift the flags after
      // them.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t start = i;
      while (i < text.size() && std::string_view("+-0123456789.eE").find(text[i]) != std::string_view::npos) ++i;
      out.push_back(text.substr(start, i - start) == "-0");
    } else {
      ++i;
    }
  }
  return out;
}

// The document tree, with "-0" kept as the double -0.
class Reader : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  Reader(Value& root, std::vector<bool> negZero)
      : json_sax_dom_parser(root, false), negZero_(std::move(negZero)) {}
  // Each number callback takes exactly one flag, even where it has no use for it; a callback that
  // took none would pair later numbers with the wrong flags.
  bool number_integer(Value::number_integer_t v) {
    const bool negative = next();
    if (v == 0 && negative) return json_sax_dom_parser::number_float(-0.0, "-0");
    return json_sax_dom_parser::number_integer(v);
  }
  bool number_unsigned(Value::number_unsigned_t v) {
    next();
    return json_sax_dom_parser::number_unsigned(v);
  }
  bool number_float(Value::number_float_t v, const std::string& s) {
    next();
    return json_sax_dom_parser::number_float(v, s);
  }

 private:
  // Once the flags run out the answer is false, so n_ never indexes past the end.
  bool next() { return n_ < negZero_.size() && negZero_[n_++]; }
  std::vector<bool> negZero_;
  size_t n_ = 0;
};

base::Result<Value> parse(std::string_view bytes) {
  Value v;
  Reader reader(v, negativeZeros(bytes));
  auto st = json::ParseEvents(bytes, reader);
  if (st && !v.is_discarded()) return v;
  // Too deep a nesting is passed on as it stands, so callers can still match ErrTooDeep and the
  // text is not parsed a second time.
  if (!st && base::Is(st.error(), json::ErrTooDeep)) return base::Fail(st.error());
  // Parse again only to learn why it failed.
  auto plain = json::Parse(bytes);
  if (!plain) return base::Fail(plain.error());
  return base::Failf("json: invalid document");
}

// The head's fields as the JSON gives them, before any check of counts.
base::Status readHead(std::string_view bytes, Head& h) {
  auto doc = parse(bytes);
  if (!doc) return base::Fail(doc.error());
  const Value& v = *doc;
  // A document that is just null leaves h as the caller set it; ParseHead then refuses its format
  // of 0.
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Failf("json: the head is %s, not an object", typeName(v));

  if (auto st = readInt(member(v, "format"), "format", h.Format); !st) return st;
  if (auto st = readString(member(v, "decision"), "decision", h.Decision); !st) return st;
  if (auto st = readString(member(v, "type"), "type", h.Type); !st) return st;
  if (auto st = readString(member(v, "kind"), "kind", h.Kind); !st) return st;
  if (auto st = readString(member(v, "embedder"), "embedder", h.Embedder); !st) return st;

  const Value& labels = member(v, "labels");
  if (auto st = readArray(labels, "labels"); !st) return st;
  if (labels.is_array()) {
    h.Labels.resize(labels.size());
    for (size_t i = 0; i < labels.size(); ++i)
      if (auto st = readString(labels[i], base::Sprintf("labels[%d]", i), h.Labels[i]); !st) return st;
  }

  if (auto st = readInt(member(v, "dims"), "dims", h.Dims); !st) return st;

  const Value& w = member(v, "w");
  if (auto st = readArray(w, "w"); !st) return st;
  if (w.is_array()) {
    h.W.resize(w.size());
    for (size_t r = 0; r < w.size(); ++r)
      if (auto st = readDoubles(w[r], base::Sprintf("w[%d]", r), h.W[r]); !st) return st;
  }

  if (auto st = readDoubles(member(v, "b"), "b", h.B); !st) return st;
  if (auto st = readDouble(member(v, "temperature"), "temperature", h.T); !st) return st;
  return readTrain(member(v, "train"), h.Train);
}

}  // namespace

base::Result<Head> ParseHead(std::string_view bytes) {
  // Absent keys read as zeros, so a file without a format or a temperature
  // is refused by the checks below rather than given the defaults.
  Head h;
  h.Format = 0;
  h.T = 0;
  if (auto st = readHead(bytes, h); !st) return base::Failf("head file: %w", st.error());
  // The format comes before the counts, so a file in another format is reported as that and not as
  // a mismatch of shapes.
  if (h.Format != 1) return base::Failf("head file format %d; this build reads format 1", h.Format);
  // probs indexes weight rows, biases, scores and probabilities by the same label number, so the
  // three lists must be equally long.
  if (h.Labels.size() < 2 || h.W.size() != h.Labels.size() || h.B.size() != h.Labels.size())
    return base::Failf("head file: %d labels, %d weight rows, %d biases", h.Labels.size(), h.W.size(), h.B.size());
  for (const auto& row : h.W)
    if (static_cast<int64_t>(row.size()) != h.Dims)
      return base::Failf("head file: a weight row of %d, dims %d", row.size(), h.Dims);
  // The negated test refuses 0, negative values and NaN alike. Scores are divided by T, and a
  // negative one would reverse their order.
  if (!(h.T > 0)) return base::Failf("head file: temperature %v", h.T);
  return h;
}

// Ordered keeps keys as inserted, so the sequence of assignments here is the sequence in the file;
// moving one changes the bytes written.
base::Result<std::string> Head::Marshal() const {
  using json::Ordered;
  Ordered o = Ordered::object();
  o["format"] = Format;
  o["decision"] = Decision;
  o["type"] = Type;
  o["kind"] = Kind;
  o["embedder"] = Embedder;
  o["labels"] = Labels;
  o["dims"] = Dims;
  Ordered w = Ordered::array();
  for (const auto& row : W) w.push_back(row);
  o["w"] = std::move(w);
  o["b"] = B;
  o["temperature"] = T;
  Ordered t = Ordered::object();
  t["examples"] = Train.Examples;
  t["calibration"] = Train.Calibration;
  t["digest"] = Train.Digest;
  // Zero steps, lr and weight_decay are left out; readTrain takes their absence as zero, so they
  // read back the same.
  if (Train.Steps != 0) t["steps"] = Train.Steps;
  if (Train.LR != 0) t["lr"] = Train.LR;
  if (Train.WeightDecay != 0) t["weight_decay"] = Train.WeightDecay;
  o["train"] = std::move(t);
  return json::Write(o, json::Style{.indent = " "});
}

}  // namespace quorl::decisions
