// Model-bundle metadata: "bundle.json" at the top of a zip archive, read
// through libzip. The entry's declared size is checked before anything is
// inflated, and the read itself stops at the limit whatever the archive
// claims.
#include <zip.h>

#include <cstring>
#include <memory>

#include "engine/json/json.h"
#include "engine/pyhost/pyhost.h"

namespace quorl::pyhost {

namespace b = quorl::base;
using nlohmann::json;

namespace {

// Discards instead of closing: the archive is opened for reading, so there is nothing to write
// back, and zip_close can fail and leave the handle open.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
// zip_fclose must run while the archive is still open; ReadBundleMeta declares the entry after the
// archive, so the entry is destroyed first.
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Copies the text at once, since it belongs to the zip_error_t and goes when that is finalised.
b::Error zipError(zip_error_t* e) { return b::Errorf("%s", std::string(zip_error_strerror(e))); }

// A missing or null key leaves out as it was, so the default stands; a value of another type is an
// error.
b::Status readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return b::Ok();
  if (!it->is_string()) return b::Failf("%s: not a string", key);
  out = it->get<std::string>();
  return b::Ok();
}

// Appends as it checks: for ["a", 1] the a is already in out when the error comes back, and decode
// then drops the whole BundleMeta.
b::Status readTexts(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return b::Ok();
  if (!it->is_array()) return b::Failf("%s: not a list", key);
  for (const auto& v : *it) {
    if (!v.is_string()) return b::Failf("%s: not a list of strings", key);
    out.push_back(v.get<std::string>());
  }
  return b::Ok();
}

b::Result<BundleMeta> decode(std::string_view text) {
  auto decoded = quorl::json::Parse(text);
  if (!decoded) return b::Fail(decoded.error());
  const json& parsed = *decoded;
  if (!parsed.is_object()) return b::Failf("not a JSON object");
  BundleMeta m;
  if (auto it = parsed.find("format"); it != parsed.end() && !it->is_null()) {
    if (!it->is_number_integer()) return b::Failf("format: not an integer");
    m.format = it->get<int64_t>();
  }
  if (auto it = parsed.find("checked"); it != parsed.end() && !it->is_null()) {
    if (!it->is_boolean()) return b::Failf("checked: not a bool");
    m.checked = it->get<bool>();
  }
  for (auto [key, field] : {std::pair{"name", &m.name}, std::pair{"gpu", &m.gpu}, std::pair{"python", &m.python},
                            std::pair{"created", &m.created}}) {
    if (auto st = readText(parsed, key, *field); !st) return b::Fail(st.error());
  }
  if (auto st = readTexts(parsed, "inputs", m.inputs); !st) return b::Fail(st.error());
  if (auto st = readTexts(parsed, "requires", m.requires_); !st) return b::Fail(st.error());
  if (auto it = parsed.find("outputs"); it != parsed.end() && !it->is_null()) {
    if (!it->is_array()) return b::Failf("outputs: not a list");
    for (const auto& o : *it) {
      if (!o.is_object()) return b::Failf("outputs: not a list of objects");
      BundleOutput out;
      // The list name is put in front, giving for instance "outputs: name: not a string". A
      // missing name or type is no error.
      if (auto st = readText(o, "name", out.name); !st) return b::Failf("outputs: %w", st.error());
      if (auto st = readText(o, "type", out.type); !st) return b::Failf("outputs: %w", st.error());
      m.outputs.push_back(std::move(out));
    }
  }
  if (auto it = parsed.find("versions"); it != parsed.end() && !it->is_null()) {
    if (!it->is_object()) return b::Failf("versions: not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return b::Failf("versions: %q is not a string", k);
      m.versions[k] = v.get<std::string>();
    }
  }
  return m;
}

}  // namespace

// Finds the entry, checks its size, reads it and decodes it, in that order, and returns at the
// first failure; handles already open are closed by their owners on each of those returns.
b::Result<BundleMeta> ReadBundleMeta(const std::string& path) {
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    b::Error err = zipError(&e);
    zip_error_fini(&e);
    return b::Failf("not a model bundle: %v", err);
  }
  // The first entry of that exact name: an archive may carry the name twice,
  // and one in a sub-folder does not count.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  zip_int64_t index = -1;
  for (zip_int64_t i = 0; i < count && index < 0; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name && std::strcmp(name, "bundle.json") == 0) index = i;
  }
  if (index < 0) return b::Failf("not a model bundle: no bundle.json");

  zip_stat_t st;
  zip_stat_init(&st);
  // A size that is missing or cannot be read is no error here; the bounded read below covers that
  // case. A size of exactly the limit passes.
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > BundleMetaLimit)
    return b::Failf("bundle.json: %d bytes, more than the %d allowed", int64_t(st.size), int64_t(BundleMetaLimit));

  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) return b::Fail(b::Errorf("open bundle.json: %v", zipError(zip_get_error(archive.get()))));
  std::string text(BundleMetaLimit, '\0');
  size_t got = 0;
  // zip_fread may return less than asked, so it is repeated until the end of the entry (0), an
  // error (below 0, tested before the cast to an unsigned type) or a full buffer.
  while (got < text.size()) {
    const zip_int64_t n = zip_fread(entry.get(), text.data() + got, text.size() - got);
    if (n < 0) return b::Failf("read bundle.json: %s", std::string(zip_file_strerror(entry.get())));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts the unused zero bytes, which would otherwise reach the JSON parser behind the document.
  text.resize(got);

  auto meta = decode(text);
  if (!meta) return b::Failf("bundle.json: %v", meta.error());
  // Catches a missing, null or empty list alike, since decode adds nothing to inputs in all three
  // cases.
  if (meta->inputs.empty()) return b::Failf("bundle.json declares no inputs");
  return meta;
}

const std::vector<std::string>& AdvertisedModules() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The entries are import names, not package names: sklearn, cv2 and PIL.
  static const std::vector<std::string> modules = {
      "tensorflow", "torch",       "jax",        "keras",       "sklearn",  "xgboost", "lightgbm",
      "catboost",   "onnxruntime", "transformers", "sentence_transformers", "spacy", "statsmodels",
      "scipy",      "numpy",       "pandas",     "pyarrow",     "cv2",      "PIL"};
  return modules;
}

}  // namespace quorl::pyhost
