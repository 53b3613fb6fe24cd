#include <algorithm>
#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/json/json.h"
#include "engine/staticembed/internal.h"

namespace quorl::staticembed {

namespace b = quorl::base;
using json = nlohmann::json;

namespace {

// The median of the line lengths; of an even count, the mean of the two
// middle values rounded down.
int64_t median(std::vector<int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2;
}

b::Status readVocab(const std::string& dir, Model::Data& m, std::vector<int64_t>& lengths) {
  auto file = b::ReadFile(dir + "/vocab.txt");
  if (!file) return b::Fail(file.error());
  std::string_view rest = *file;
  int32_t id = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxVocabLine)
      return b::Failf("%s: vocab.txt line %d is longer than %d bytes", dir, int64_t(id) + 1, kMaxVocabLine);
    if (id == INT32_MAX) return b::Failf("%s: vocab.txt has too many lines", dir);
    lengths.push_back(static_cast<int64_t>(runeCount(line)));
    if (line == "[UNK]") m.unk = id;
    m.vocab.insert_or_assign(std::string(line), id);
    ++id;
  }
  return b::Ok();
}

// The tensor description of "embeddings": a text, a list of integers and a
// pair of integers; anything else is a decoding error.
struct Tensor {
  std::string dtype;
  std::vector<int64_t> shape;
  int64_t begin = 0, end = 0;
};

b::Result<std::vector<int64_t>> intList(const json& v, const char* field) {
  if (v.is_null()) return std::vector<int64_t>{};
  if (!v.is_array()) return b::Failf("%s is %s, not a list of integers", field, v.type_name());
  std::vector<int64_t> out;
  for (const auto& x : v) {
    if (x.is_number_integer() && !(x.is_number_unsigned() && x.get<uint64_t>() > uint64_t(INT64_MAX)))
      out.push_back(x.get<int64_t>());
    else
      return b::Failf("%s holds %s, not a 64-bit integer", field, x.dump());
  }
  return out;
}

b::Result<Tensor> decodeTensor(const json& e) {
  if (!e.is_object()) return b::Failf("%s, not an object", e.type_name());
  Tensor t;
  if (auto it = e.find("dtype"); it != e.end() && !it->is_null()) {
    if (!it->is_string()) return b::Failf("dtype is %s, not a text", it->type_name());
    t.dtype = it->get<std::string>();
  }
  if (auto it = e.find("shape"); it != e.end()) {
    auto s = intList(*it, "shape");
    if (!s) return b::Fail(s.error());
    t.shape = std::move(*s);
  }
  if (auto it = e.find("data_offsets"); it != e.end()) {
    auto o = intList(*it, "data_offsets");
    if (!o) return b::Fail(o.error());
    if (o->size() != 2) return b::Failf("data_offsets has %d numbers, want 2", o->size());
    t.begin = (*o)[0];
    t.end = (*o)[1];
  }
  return t;
}

}  // namespace

// Fills table, rows and dims from the "embeddings" tensor of a safetensors
// file.
static b::Status loadTable(Model::Data& m, const std::string& path) {
  auto file = b::ReadFile(path);
  if (!file) return b::Fail(file.error());
  const std::string& f = *file;
  if (f.size() < 8) return b::Failf("%s: too short", path);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(f[size_t(i)]);
  if (n > f.size() - 8) return b::Failf("%s: header length %d", path, n);

  auto parsed = quorl::json::Parse(std::string_view(f).substr(8, size_t(n)));
  if (!parsed) return b::Failf("%s: header: %w", path, parsed.error());
  json header = std::move(*parsed);
  if (!header.is_object())
    return b::Failf("%s: header: %w", path, b::Errorf("the header is %s, not an object", header.type_name()));
  auto emb = header.find("embeddings");
  if (emb == header.end()) return b::Failf("%s: no \"embeddings\" tensor", path);
  auto t = decodeTensor(*emb);
  if (!t) return b::Failf("%s: embeddings: %s", path, t.error().Message());
  if (header.contains("weights")) return b::Failf("%s: token weights are not supported", path);
  if (t->dtype != "F32" || t->shape.size() != 2)
    return b::Failf("%s: embeddings are %s %v, want F32 [rows dims]", path, t->dtype, t->shape);

  const int64_t rows = t->shape[0], dims = t->shape[1];
  const uint64_t dataLen = f.size() - 8 - n;
  // rows × dims × 4 is worked out without wrapping: a product that wraps
  // could match a small data range and then size a huge table.
  int64_t bytes = 0;
  const bool sized = rows >= 0 && dims >= 0 && dims <= INT32_MAX && !__builtin_mul_overflow(rows, dims, &bytes) &&
                     !__builtin_mul_overflow(bytes, int64_t(4), &bytes);
  if (!sized || t->begin < 0 || t->end < t->begin || uint64_t(t->end) > dataLen || t->end - t->begin != bytes)
    return b::Failf("%s: data offsets %d..%d for shape %v", path, t->begin, t->end, t->shape);

  const char* data = f.data() + 8 + n + t->begin;
  m.table.resize(static_cast<size_t>(rows * dims));
  for (size_t i = 0; i < m.table.size(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(data + i * 4);
    const uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    m.table[i] = std::bit_cast<float>(bits);
  }
  m.rows = rows;
  m.dims = static_cast<int>(dims);
  return b::Ok();
}

b::Result<Model> Model::Load(const std::string& dir) {
  auto m = std::make_shared<Data>();
  std::vector<int64_t> lengths;
  if (auto st = readVocab(dir, *m, lengths); !st) return b::Fail(st.error());
  if (m->unk < 0) return b::Failf("%s: vocab.txt has no [UNK]", dir);
  const int64_t lines = static_cast<int64_t>(lengths.size());
  m->maxCut = median(std::move(lengths)) * MaxTokens;
  if (auto st = loadTable(*m, dir + "/model.safetensors"); !st) return b::Fail(st.error());
  if (static_cast<int64_t>(m->vocab.size()) != m->rows)
    return b::Failf("%s: %d table rows for %d tokens (a quantized or mapped model; not supported)", dir, m->rows,
                    m->vocab.size());
  // Ids are line numbers: with a token listed twice, the lines outnumber the
  // distinct tokens, and the last ids would point past the table.
  if (lines > m->rows)
    return b::Failf("%s: %d table rows for %d vocabulary lines (a token is listed twice)", dir, m->rows, lines);
  return Model(std::move(m));
}

int Model::Dims() const { return d_->dims; }

}  // namespace quorl::staticembed
