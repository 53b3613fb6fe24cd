// Index definitions: their JSON form, key parsing and names, the typed columns
// they want, their hash and the "materialized" record, the legacy index
// definitions of older manifests, and listing, creating and dropping indexes
// with the type sampling that compaction runs first.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "engine/docquery/docquery.h"
#include "engine/docstore/internal.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"

namespace quorl::docstore {

namespace b = quorl::base;
namespace qj = quorl::json;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The JSON text without white space between tokens (strings untouched).
std::string compactText(std::string_view text) {
  std::string out;
  compactInto(out, text);
  return out;
}

// The canonical text of a JSON object given as text (members in byte
// order); empty when it is not JSON.
std::string canonicalText(std::string_view text) {
  // json keeps object members sorted by name at every depth, so {"b":1,"a":2} and {"a":2,"b":1}
  // come out as one text. That lets indexSpecJSON, and the hash taken over it, treat the two as
  // equal.
  json v = quorl::json::ParseOrDiscarded(text);
  if (v.is_discarded()) return {};
  // A value that cannot be written ends as the same empty text as one that cannot be parsed;
  // indexSpecJSON then leaves the member out.
  auto t = qj::Write(v);
  return t ? *t : std::string();
}

// Present, and not an empty object.
bool nonEmptyObjectText(std::string_view text) {
  json v = quorl::json::ParseOrDiscarded(text);
  // Null and {} count as nothing given. Other JSON passes, even [] or 0, so this is no check that
  // the text holds an object.
  return !v.is_discarded() && !v.is_null() && !(v.is_object() && v.empty());
}

// Reads the members of the top-level object of a key, keeping repeats,
// until the object ends or the text stops reading as JSON.
class keySax : public nlohmann::json_sax<json> {
 public:
  // In the order written, which is the field order of a compound index. Reading by events keeps a
  // repeated name as two parts, where a parsed object would hold one.
  std::vector<KeyPart> parts;

  // Values that can be no index kind give an empty kind instead of ending the read. The part stays
  // in the list, so DocCreateIndexes can refuse it by its field name.
  bool null() override { return value(""); }
  bool boolean(bool) override { return value(""); }
  // For numbers just the sign matters: 5 reads as "1", -3 as "-1", and 0 as "1".
  bool number_integer(number_integer_t v) override { return value(v < 0 ? "-1" : "1"); }
  bool number_unsigned(number_unsigned_t) override { return value("1"); }
  bool number_float(number_float_t v, const string_t&) override { return value(v < 0 ? "-1" : "1"); }
  // A string is taken as it stands, so "text" and "2dsphere" pass through, and the string "1"
  // gives the same kind as the number 1.
  bool string(string_t& v) override { return value(v); }
  bool binary(binary_t&) override { return value(""); }
  bool start_object(std::size_t) override {
    // The first object at the top is the key itself; a second one stops the read.
    if (depth_ == 0 && !started_) started_ = true;
    else if (depth_ == 0) return false;
    // An object given as a field's value is recorded as one part with an empty kind. What is
    // inside it lies at depth 2 or more and adds no parts.
    if (depth_ == 1) pending_kind("");
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Names inside a nested value are ignored; taking them would replace the field name the outer
    // part belongs to.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    // Leaving a nested object goes from depth 2 or more to at least 1 and reads on. Leaving the
    // key gives 0, and the false returned makes the parser stop, so text after the key is not
    // looked at.
    return depth_ > 0;  // the key's own end stops the read
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // a list is no key
    if (depth_ == 1) pending_kind("");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // The parts gathered before the error stay in the list, so a key cut short still yields its
  // leading fields.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // 0 outside the key, 1 among its own members, more inside nested values. Parts are added at
  // depth 1 alone.
  int depth_ = 0;
  bool started_ = false;
  std::string key_;
  bool value(const std::string& kind) {
    if (depth_ == 0) return false;  // a scalar is no key
    if (depth_ == 1) pending_kind(kind);
    return true;
  }
  void pending_kind(const std::string& kind) { parts.push_back({key_, kind}); }
};

// Absent and null both mean "not given" and leave `bad` alone; a value of another type sets it.
// The flag is not cleared here, so a caller reading several members resets it between them.
std::optional<std::string> stringMember(const ordered_json& o, const char* k, bool& bad) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// One index definition from a decoded object. `strict` refuses members of the
// wrong type with a message; otherwise such members are left at their defaults.
b::Result<IndexSpec> specFrom(const ordered_json& o, bool strict) {
  // This fails in the lenient mode too: there is nothing to take defaults from, and specsFromText
  // drops the element.
  if (!o.is_object())
    return b::Failf("index definition: %q must be %s", std::string("index"), std::string("an object"));
  IndexSpec s;
  // In the lenient mode this returns success, so each check below falls through and leaves its
  // member at the default.
  auto wrong = [&](const char* k, const char* what) -> b::Status {
    if (strict) return b::Failf("index definition: %q must be %s", std::string(k), std::string(what));
    return {};
  };
  bool bad = false;
  if (auto v = stringMember(o, "name", bad)) s.Name = *v;
  if (bad)
    if (auto st = wrong("name", "a string"); !st) return b::Fail(st.error());
  // The key is stored as text, from JSON that keeps member order, since {"a":1,"b":1} and
  // {"b":1,"a":1} are different indexes. Its shape is not checked here; a key that is no object
  // yields no parts later, and DocCreateIndexes refuses it.
  if (auto it = o.find("key"); it != o.end()) {
    auto t = qj::Write(*it);
    if (t) s.Key = *t;
  }
  for (auto [k, out] : {std::pair{"unique", &s.Unique}, std::pair{"sparse", &s.Sparse}}) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) continue;
    if (!it->is_boolean()) {
      if (auto st = wrong(k, "true or false"); !st) return b::Fail(st.error());
      continue;
    }
    *out = it->get<bool>();
  }
  if (auto it = o.find("partialFilterExpression"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) {
      if (auto st = wrong("partialFilterExpression", "an object"); !st) return b::Fail(st.error());
    } else if (auto t = qj::Write(*it)) {
      s.Partial = *t;
    }
  }
  if (auto it = o.find("expireAfterSeconds"); it != o.end() && !it->is_null()) {
    if (!it->is_number()) {
      if (auto st = wrong("expireAfterSeconds", "a number"); !st) return b::Fail(st.error());
    } else {
      // Presence is what makes an index expire, so 0 seconds is kept as a setting and differs from
      // no setting.
      s.Expire = it->get<double>();
    }
  }
  if (auto it = o.find("weights"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) {
      if (auto st = wrong("weights", "an object"); !st) return b::Fail(st.error());
    } else if (!it->empty()) {
      if (auto t = qj::Write(*it)) s.Weights = *t;
    }
  }
  // stringMember sets the flag but does not clear it, so the answer for "name" must not carry over
  // to "type".
  bad = false;
  if (auto v = stringMember(o, "type", bad)) s.Type = *v;
  if (bad)
    if (auto st = wrong("type", "a string"); !st) return b::Fail(st.error());
  return s;
}

// The index definitions of a stored value; what does not decode is skipped.
std::vector<IndexSpec> specsFromText(std::string_view text) {
  std::vector<IndexSpec> out;
  // Text that is not a JSON list gives no definitions and no error, unlike ParseIndexSpecs, which
  // reports what it cannot read.
  auto v = qj::ParseOrdered(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (auto s = specFrom(e, false)) out.push_back(std::move(*s));
  return out;
}

// The form in which the list is stored under the "indexes" policy; specsFromText reads it back. No
// definitions give "[]", not an empty text.
std::string specsText(const std::vector<IndexSpec>& specs) {
  std::string out = "[";
  for (size_t i = 0; i < specs.size(); ++i) {
    if (i) out += ',';
    out += indexSpecJSON(specs[i]);
  }
  return out + "]";
}

std::string stringListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += qj::QuoteString(v[i]);
  }
  return out + "]";
}

// A definition on a single field, as legacyIndexSpecs builds them. An empty type on an ordinary,
// non-expiring 1 or -1 key means resolveKeyTypes still has to sample it.
IndexSpec fieldSpec(const std::string& field, const std::string& kind, std::string name, std::string type) {
  IndexSpec s;
  s.Key = keyOf({{field, kind}});
  s.Name = std::move(name);
  s.Type = std::move(type);
  return s;
}

// One text part is enough to make the whole definition a text index, whatever its other parts are.
bool hasTextPart(const IndexSpec& s) {
  for (const auto& p : keyParts(s.Key))
    if (p.Kind == "text") return true;
  return false;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Declarations of one collection's indexes in this process, one at a time:
// each reads the whole list and writes it back whole, so two at once would
// lose one. Keyed by the store's folder and the collection's file name;
// never shrunk.
std::mutex& declareLock(repo::Repo& r, std::string_view coll) {
  // This mutex guards the map alone and is released on return; the caller then locks the mutex it
  // was handed. Work on one collection therefore does not hold up another's.
  static std::mutex registryMu;
  static auto* locks = new std::map<std::pair<std::string, std::string>, std::unique_ptr<std::mutex>>;
  std::lock_guard lk(registryMu);
  // Held by pointer and not erased, so the reference returned stays valid for the life of the
  // process. Going through CollectionName lets different spellings of one collection share a lock.
  auto& m = (*locks)[{r.Root, CollectionName(coll)}];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

// ------------------------------------------------------------ JSON form

std::string indexSpecJSON(const IndexSpec& s) {
  // Members come in a fixed order and unset ones are left out, because specsHash hashes this text:
  // equal definitions must give equal bytes.
  std::string out = "{\"name\":" + qj::QuoteString(s.Name);
  out += ",\"key\":";
  // The key is only stripped of white space, not sorted as the filter and the weights are: its
  // member order is part of the index.
  const std::string key = compactText(s.Key);
  // An empty key would leave nothing after the colon and break the JSON.
  out += key.empty() ? "null" : key;
  if (s.Unique) out += ",\"unique\":true";
  if (s.Partial && nonEmptyObjectText(*s.Partial))
    if (auto t = canonicalText(*s.Partial); !t.empty()) out += ",\"partialFilterExpression\":" + t;
  // Tests whether a time is set, not its value, so an index that expires after 0 seconds does not
  // turn into an ordinary one.
  if (s.Expire) {
    const std::string n = qj::FormatNumber(*s.Expire);
    if (!n.empty()) out += ",\"expireAfterSeconds\":" + n;
  }
  if (s.Sparse) out += ",\"sparse\":true";
  if (!s.Weights.empty() && nonEmptyObjectText(s.Weights))
    if (auto t = canonicalText(s.Weights); !t.empty()) out += ",\"weights\":" + t;
  if (!s.Type.empty()) out += ",\"type\":" + qj::QuoteString(s.Type);
  return out + "}";
}

b::Result<std::vector<IndexSpec>> ParseIndexSpecs(std::string_view text) {
  // Takes a list of definitions or a single one without the brackets. The first bad element fails
  // the whole call, and an empty list is accepted as no definitions.
  auto v = qj::ParseOrdered(text);
  if (!v) return b::Failf("index definitions: %w", v.error());
  std::vector<IndexSpec> out;
  if (v->is_array()) {
    for (const auto& e : *v) {
      auto s = specFrom(e, true);
      if (!s) return b::Fail(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  }
  auto s = specFrom(*v, true);
  if (!s) return b::Fail(s.error());
  out.push_back(std::move(*s));
  return out;
}

// ------------------------------------------------------------ keys and names

std::vector<KeyPart> keyParts(std::string_view key) {
  // The result of the read is ignored on purpose: keySax stops the parser at the key's closing
  // brace by returning false, so a well-formed key also ends as a stopped read. Text that is no
  // object gives an empty list.
  keySax sax;
  (void)quorl::json::ParseEvents(key, sax, false);
  return sax.parts;
}

// The reverse of keyParts: the kinds 1 and -1 are written as numbers, others as strings. The parts
// (a, 1) and (loc, 2dsphere) give {"a":1,"loc":"2dsphere"}.
std::string keyOf(const std::vector<KeyPart>& parts) {
  std::string out = "{";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += qj::QuoteString(parts[i].Field);
    out += ':';
    const auto& k = parts[i].Kind;
    out += k == "1" || k == "-1" ? k : qj::QuoteString(k);
  }
  return out + "}";
}

// Joins field and kind of each part: {"a":1,"b":-1} gives a_1_b_-1. A key without parts gives an
// empty name.
std::string defaultIndexName(std::string_view key) {
  std::string out;
  for (const auto& p : keyParts(key)) {
    if (!out.empty()) out += '_';
    out += p.Field + "_" + p.Kind;
  }
  return out;
}

// The name is the identity of a definition. One that is already listed is replaced whole at its
// old position, with nothing merged from the old one; a new one goes to the end.
std::vector<IndexSpec> upsertSpec(std::vector<IndexSpec> specs, IndexSpec s) {
  if (s.Name.empty()) s.Name = defaultIndexName(s.Key);
  for (auto& have : specs)
    if (have.Name == s.Name) {
      have = std::move(s);
      return specs;
    }
  specs.push_back(std::move(s));
  return specs;
}

// ------------------------------------------------------------ columns

MemberCols wantedOf(const std::vector<IndexSpec>& specs) {
  MemberCols out;
  // Fields that already have a scalar column. The first index to place a field decides its type,
  // and later ones on the same field add nothing.
  std::set<std::string> placed;
  for (const auto& s : specs) {
    for (const auto& p : keyParts(s.Key)) {
      if (p.Kind == "1" || p.Kind == "-1") {
        // An expiring index asks for no column, and since it is passed over before its field is
        // marked as placed, another index on that field can still ask for one.
        if (s.Expire || placed.contains(p.Field) || p.Field.starts_with("_fts") || p.Field == "_id") continue;
        placed.insert(p.Field);
        // The type belongs to the whole definition, so all scalar fields of a compound key land in
        // the same list: {"x":1,"y":-1} typed "number" puts both in Num. An unset type counts as
        // text.
        if (s.Type == "array")
          out.Arr.push_back(p.Field);
        else if (s.Type == "number")
          out.Num.push_back(p.Field);
        else
          out.Text.push_back(p.Field);
      } else if (p.Kind == "text") {
        // With weights, the searched fields are the names in the weights and replace what was
        // gathered before. {"_fts":"text"} with weights {"title":1,"body":1} gives body and title.
        // Without weights, the key's own field names are used.
        json w = s.Weights.empty() ? json(nullptr) : quorl::json::ParseOrDiscarded(s.Weights);
        if (w.is_object() && !w.empty()) {
          out.Search.clear();
          for (const auto& [name, _] : w.items()) out.Search.push_back(name);  // byte order already
        } else if (p.Field != "_fts" && p.Field != "_ftsx") {
          out.Search.push_back(p.Field);
        }
      } else if (p.Kind == "2dsphere") {
        // There is room for one geo field; the first in list order wins.
        if (out.Geo.empty()) out.Geo = p.Field;
      }
    }
  }
  return out;
}

std::string specsHash(const std::vector<IndexSpec>& specs) {
  // No definitions give an empty hash, not the hash of an empty text.
  if (specs.empty()) return {};
  std::vector<IndexSpec> sorted = specs;
  // Sorted by name, so the order of declaration does not change the hash. The sort is stable,
  // which keeps the result settled if two entries share a name.
  std::stable_sort(sorted.begin(), sorted.end(), [](const IndexSpec& a, const IndexSpec& c) { return a.Name < c.Name; });
  std::string text;
  for (const auto& s : sorted) text += indexSpecJSON(s) + "\n";
  return b::Sha256Hex(text);
}

// Empty lists and an empty geo field are left out; materializedOf reads their absence as empty, so
// the record survives the round trip.
std::string materializedJSON(const MaterializedRec& m) {
  std::string out = "{\"from\":" + qj::QuoteString(m.From);
  auto list = [&](const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) out += std::string(",\"") + k + "\":" + stringListText(v);
  };
  list("num", m.Cols.Num);
  list("text", m.Cols.Text);
  list("arr", m.Cols.Arr);
  list("search", m.Cols.Search);
  if (!m.Cols.Geo.empty()) out += ",\"geo\":" + qj::QuoteString(m.Cols.Geo);
  return out + "}";
}

std::optional<MaterializedRec> materializedOf(const std::optional<RawManifest>& raw) {
  json v = rawValue(raw, "materialized");
  if (!v.is_object()) return std::nullopt;
  MaterializedRec m;
  // Both helpers accept an absent or null member and leave the default; false means a member of
  // the wrong type.
  auto str = [&](const char* k, std::string& out) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto list = [&](const char* k, std::vector<std::string>& out) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& e : *it) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  // One member of the wrong type voids the whole record. The caller then sees no record, and
  // carries() answers false, rather than trusting half of it.
  if (!str("from", m.From) || !str("geo", m.Cols.Geo) || !list("num", m.Cols.Num) || !list("text", m.Cols.Text) ||
      !list("arr", m.Cols.Arr) || !list("search", m.Cols.Search))
    return std::nullopt;
  return m;
}

// Whether members written with the recorded columns can serve the wanted ones. Extra scalar
// columns do no harm; a missing one does.
bool carries(const std::optional<MaterializedRec>& rec, const MemberCols& want) {
  if (!rec) return false;
  const MemberCols& have = rec->Cols;
  for (const auto& f : want.Num)
    if (!contains(have.Num, f)) return false;
  // A numeric column also satisfies a wish for text, but not the other way round: a wanted number
  // needs a numeric column.
  for (const auto& f : want.Text)
    if (!contains(have.Text, f) && !contains(have.Num, f)) return false;
  for (const auto& f : want.Arr)
    if (!contains(have.Arr, f)) return false;
  if (!want.Search.empty()) {
    // The searched fields must match exactly, apart from order: having body and title does not
    // serve a wish for title alone. Sorted copies are compared so that neither record is changed.
    auto a = want.Search, c = have.Search;
    std::sort(a.begin(), a.end());
    std::sort(c.begin(), c.end());
    if (a != c) return false;
  }
  if (!want.Geo.empty() && have.Geo != want.Geo) return false;
  return true;
}

// ------------------------------------------- index definitions of a collection

std::vector<IndexSpec> collectionIndexSpecs(repo::Repo& r, std::string_view coll) {
  auto p = policyValue(r, coll, "indexes");
  // Three cases: no "indexes" policy found falls back to the older manifest entries, one found
  // without a value means no indexes, and one with a value is read as the list. An empty stored
  // list therefore keeps the older entries from coming back.
  if (!p.found) return legacyIndexSpecs(r, coll);
  if (!p.value) return {};
  return specsFromText(*p.value);
}

std::vector<IndexSpec> legacyIndexSpecs(repo::Repo& r, std::string_view coll) {
  const auto raw = latestManifestRaw(r, coll);
  std::vector<IndexSpec> specs;
  // The three lists share the name pattern f_1, so a field found in two of them ends as one
  // definition and the later list decides: "tags" in both indexes and ixArr becomes tags_1 of type
  // array.
  for (const auto& [key, type] : {std::pair{"indexes", "number"}, std::pair{"ixText", "string"},
                                  std::pair{"ixArr", "array"}})
    for (const auto& f : rawTextList(raw, key)) specs = upsertSpec(std::move(specs), fieldSpec(f, "1", f + "_1", type));
  if (auto fields = rawTextList(raw, "textIndex"); !fields.empty()) {
    IndexSpec s;
    s.Name = "text";
    s.Key = keyOf({{"_fts", "text"}});
    // The old form has no weights, so the fields count alike at 1; wantedOf then takes the
    // searched fields from these names.
    json w = json::object();
    for (const auto& f : fields) w[f] = 1;
    s.Weights = w.dump();
    specs = upsertSpec(std::move(specs), std::move(s));
  }
  if (auto geo = policyString(r, coll, "geoIndex"); !geo.empty())
    specs = upsertSpec(std::move(specs), fieldSpec(geo, "2dsphere", geo + "_2dsphere", ""));
  for (const auto& f : policyStrings(r, coll, "unique")) {
    // The suffix keeps this apart from a plain f_1 on the same field; under one name, upsertSpec
    // would drop the first.
    IndexSpec s = fieldSpec(f, "1", f + "_1_unique", "string");
    s.Unique = true;
    specs = upsertSpec(std::move(specs), std::move(s));
  }
  if (auto ttl = policyObject(r, coll, "ttl"); ttl && ttl->is_object()) {
    auto f = ttl->find("field");
    auto sec = ttl->find("seconds");
    // A missing or null member passes this test, while one of the wrong type discards the whole
    // setting. The field must still turn out to be a non-empty string below; missing seconds
    // become 0.
    const bool fieldOK = f == ttl->end() || f->is_null() || f->is_string();
    const bool secOK = sec == ttl->end() || sec->is_null() || sec->is_number();
    if (fieldOK && secOK && f != ttl->end() && f->is_string() && !f->get<std::string>().empty()) {
      const std::string field = f->get<std::string>();
      IndexSpec s = fieldSpec(field, "1", field + "_1_ttl", "");
      s.Expire = sec != ttl->end() && sec->is_number() ? sec->get<double>() : 0.0;
      specs = upsertSpec(std::move(specs), std::move(s));
    }
  }
  return specs;
}

// ------------------------------------------------------------ listing

std::string indexListingJSON(const IndexListing& l) {
  // An empty list of definitions is written as null, not [].
  std::string out = "{\"indexes\":";
  out += l.Specs.empty() ? "null" : specsText(l.Specs);
  out += std::string(",\"materialized\":") + (l.Materialized ? "true" : "false");
  out += std::string(",\"pendingRewrite\":") + (l.Pending ? "true" : "false");
  out += ",\"members\":" + std::to_string(l.Members);
  out += ",\"bytes\":" + std::to_string(l.Bytes);
  if (!l.NotEnforced.empty()) out += ",\"notEnforced\":" + stringListText(l.NotEnforced);
  return out + "}";
}

b::Result<IndexListing> DocIndexes(repo::Repo& r, std::string_view coll) {
  auto cm = collectionMembers(r, coll, false);
  std::optional<CollMembers> members;
  if (!cm) {
    // An unknown collection is no failure yet, since indexes can be declared before the first
    // document is stored. The case is recognised by the words of the message, so changing them
    // there changes the behaviour here.
    if (cm.error().Message().find("unknown collection") == std::string::npos) return b::Fail(cm.error());
  } else {
    members = *cm;
  }
  IndexListing l;
  l.Specs = collectionIndexSpecs(r, coll);
  if (members) {
    const auto& ms = members->Members;
    l.Members = static_cast<int64_t>(ms.size());
    // The size is a best effort: if the listing fails it stays as it was, and a member not listed
    // adds nothing.
    if (auto files = r.ListFiles(false)) {
      std::map<std::string, int64_t> lengths;
      for (const auto& f : *files) lengths.emplace(f.Hash, f.Length);
      for (const auto& m : ms)
        if (auto it = lengths.find(m); it != lengths.end()) l.Bytes += it->second;
    }
    const MemberCols want = wantedOf(l.Specs);
    const auto rec = materializedOf(latestManifestRaw(r, coll));
    // With a record, its columns must cover the wanted ones, and several members must also pass
    // deltaAware. Without one, a collection counts as materialized if it has a single member and
    // its definitions come from the older manifest entries.
    if (rec)
      l.Materialized = carries(rec, want) && (ms.size() == 1 || deltaAware(r, coll, ms));
    else
      l.Materialized = ms.size() == 1 && !policyValue(r, coll, "indexes").found;
    // With no columns wanted there is nothing to rewrite for: a collection whose one index is
    // expiring is not pending, even if not materialized.
    l.Pending = !l.Materialized && !want.empty();
    // Matches DocCreateIndexes, which adds the field to the "unique" policy just for single-field
    // indexes.
    for (const auto& s : l.Specs)
      if (s.Unique && keyParts(s.Key).size() > 1) l.NotEnforced.push_back(s.Name + ": compound unique is recorded, not enforced");
    return l;
  }
  // No collection yet, but declared indexes: the listing reports them as waiting instead of
  // failing.
  if (!l.Specs.empty()) {
    l.Pending = true;
    return l;
  }
  return b::Failf("unknown collection %q", std::string(coll));
}

// ------------------------------------------------------------ create and drop

b::Result<std::vector<IndexSpec>> DocCreateIndexes(repo::Repo& r, std::string_view coll, std::vector<IndexSpec> given) {
  if (auto st = assertWritable(r, coll); !st) return b::Fail(st.error());
  // Held to the end, so that reading the list, checking against it and writing it back are one
  // step for this process.
  std::lock_guard serial(declareLock(r, coll));
  auto cm = collectionMembers(r, coll, true);
  // An unknown collection may still declare indexes; other errors end the call before anything is
  // written.
  if (!cm && cm.error().Message().find("unknown collection") == std::string::npos) return b::Fail(cm.error());
  const bool exists = cm && *cm;
  const std::vector<std::string> held = exists ? (**cm).Members : std::vector<std::string>{};

  std::vector<IndexSpec> specs = collectionIndexSpecs(r, coll);
  std::vector<std::string> unique = policyStrings(r, coll, "unique");
  // An accepted definition joins specs before the next is checked, so definitions given together
  // are held to the same rules as stored ones: two expiring indexes of different names in one call
  // are refused.
  for (auto& s : given) {
    const auto parts = keyParts(s.Key);
    // Also reached by a missing key, {} and a key that is no object, since keyParts gives no parts
    // for them.
    if (parts.empty()) return b::Failf("index needs a key, e.g. {\"status\": 1}");
    // Refused just for _id alone; a compound key may contain it, and wantedOf skips that part.
    if (parts.size() == 1 && parts[0].Field == "_id") return b::Failf("_id is always indexed");
    for (const auto& p : parts)
      if (p.Kind != "1" && p.Kind != "-1" && p.Kind != "text" && p.Kind != "2dsphere")
        return b::Failf("index kind %q on %q is not supported (1, -1, 2dsphere, text)", p.Kind, p.Field);
    if (!s.Type.empty() && s.Type != "number" && s.Type != "string" && s.Type != "array")
      return b::Failf("type must be number, string or array, not %q", s.Type);
    // A partial filter is compiled into every later unique check: one that
    // cannot be would refuse every put of the collection.
    if (s.Partial) {
      json f = quorl::json::ParseOrDiscarded(*s.Partial);
      if (!f.is_object()) return b::Failf("partialFilterExpression must be an object");
      if (auto c = docquery::CompileFilter(f, nullptr); !c)
        return b::Failf("partialFilterExpression: %w", c.error());
    }
    if (!s.Weights.empty() && !quorl::json::ParseOrDiscarded(s.Weights).is_object())
      return b::Failf("weights must be an object");
    // Must come before the checks below, which compare names to tell a redefinition from a second
    // index.
    if (s.Name.empty()) s.Name = defaultIndexName(s.Key);

    if (std::any_of(parts.begin(), parts.end(), [](const KeyPart& p) { return p.Kind == "text"; })) {
      if (s.Unique || s.Expire) return b::Failf("a text index is neither unique nor expiring");
      // A collection has one text index, so a new one pushes out those under other names. One
      // under the same name is left for upsertSpec to replace in place.
      std::erase_if(specs, [&](const IndexSpec& o) { return o.Name != s.Name && hasTextPart(o); });
    }
    if (s.Unique) {
      if (parts[0].Kind == "2dsphere" || parts[0].Kind == "text") return b::Failf("a unique index is on scalar fields");
      if (parts.size() == 1) {
        // Stored documents are checked before the rule is declared. With a partial filter this
        // check is skipped, as it looks at the field across all the members.
        if (!s.Partial && !held.empty())
          if (auto st = uniqueDuplicates(r, coll, held, parts[0].Field); !st) return b::Fail(st.error());
        // Added once per field, so the list grows exactly when there is a new field to declare;
        // the size test after the loop relies on that.
        if (!contains(unique, parts[0].Field)) unique.push_back(parts[0].Field);
      }
    }
    if (s.Expire) {
      if (parts.size() != 1 || (parts[0].Kind != "1" && parts[0].Kind != "-1"))
        return b::Failf("an expiring index is on one date field");
      // An index of the same name is let through, which is how its expiry time can be changed.
      for (const auto& o : specs)
        if (o.Expire && o.Name != s.Name) return b::Failf("one expiring index per collection (%s already expires)", o.Name);
      json ttl = json::object({{"field", parts[0].Field}, {"seconds", *s.Expire}});
      auto text = qj::Write(ttl);
      if (!text) return b::Fail(text.error());
      if (auto st = setPolicy(r, coll, "ttl", *text); !st) return b::Fail(st.error());
    }
    specs = upsertSpec(std::move(specs), std::move(s));
  }

  // The list started as a copy of the policy and was only added to, so a larger size means new
  // fields. Without new fields the policy is not written again.
  if (unique.size() > policyStrings(r, coll, "unique").size()) {
    const std::string text = stringListText(unique);
    b::Status st = exists ? declareCollectionPolicy(r, coll, {{"unique", text}}) : setPolicy(r, coll, "unique", text);
    if (!st) return b::Fail(st.error());
  }
  // Written after the policies it goes with, so a failure further up leaves the stored list of
  // definitions as it was.
  if (auto st = setPolicy(r, coll, "indexes", specsText(specs)); !st) return b::Fail(st.error());
  return specs;
}

b::Result<std::vector<IndexSpec>> DocDropIndex(repo::Repo& r, std::string_view coll, std::string_view name) {
  if (auto st = assertWritable(r, coll); !st) return b::Fail(st.error());
  std::lock_guard serial(declareLock(r, coll));
  // May come from the older manifest entries. Those can be dropped too: the rest is then stored as
  // the collection's own list, which is read in place of the old entries from then on.
  std::vector<IndexSpec> specs = collectionIndexSpecs(r, coll);
  std::optional<IndexSpec> dropped;
  for (const auto& s : specs)
    if (s.Name == name) dropped = s;
  if (!dropped) return b::Failf("no index named %q on %s", std::string(name), std::string(coll));
  std::vector<IndexSpec> rest;
  for (auto& s : specs)
    if (s.Name != name) rest.push_back(std::move(s));

  if (dropped->Unique) {
    std::vector<std::string> unique = policyStrings(r, coll, "unique");
    if (auto parts = keyParts(dropped->Key); !parts.empty()) {
      const std::string field = parts[0].Field;
      // Another single-field unique index on the field still asks for it.
      const bool stillNamed = std::any_of(rest.begin(), rest.end(), [&](const IndexSpec& s) {
        auto p = keyParts(s.Key);
        // Compound unique indexes do not count here, since they do not put their field into the
        // policy.
        return s.Unique && p.size() == 1 && p[0].Field == field;
      });
      if (!stillNamed) std::erase(unique, field);
    }
    if (auto st = declareCollectionPolicy(r, coll, {{"unique", stringListText(unique)}}); !st) return b::Fail(st.error());
  }
  // DocCreateIndexes allows one expiring index per collection, so the expiry setting goes with it.
  if (dropped->Expire)
    if (auto st = setPolicy(r, coll, "ttl", std::nullopt); !st) return b::Fail(st.error());
  // Dropping the last index stores "[]", an empty list that is still a list, so
  // collectionIndexSpecs does not fall back to the older entries.
  if (auto st = setPolicy(r, coll, "indexes", specsText(rest)); !st) return b::Fail(st.error());
  return rest;
}

// ------------------------------------------------------------ type sampling

b::Result<std::vector<IndexSpec>> resolveKeyTypes(repo::Repo& r, std::string_view coll,
                                                  const std::vector<std::string>& members) {
  // Held through the sampling query as well, so a declaration made meanwhile in this process waits
  // and is not overwritten by the list written at the end.
  std::lock_guard serial(declareLock(r, coll));
  std::vector<IndexSpec> specs = collectionIndexSpecs(r, coll);
  std::vector<std::string> fields;
  for (const auto& s : specs) {
    // A type given by the user or found earlier is kept, and an expiring index needs none because
    // wantedOf gives it no column.
    if (!s.Type.empty() || s.Expire) continue;
    for (const auto& p : keyParts(s.Key)) {
      if (p.Kind != "1" && p.Kind != "-1") continue;
      if (p.Field == "_id" || p.Field.starts_with("_fts") || contains(fields, p.Field)) continue;
      fields.push_back(p.Field);
    }
  }
  // Nothing to find out, or no documents to look at: the definitions go back untyped and no query
  // is run.
  if (fields.empty() || members.empty()) return specs;

  std::string items;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Three counts per field: n for numeric values, v for values present and not null, a for
    // arrays. The result columns are numbered by position (n0, v0, a0), so field names need not be
    // valid column names.
    const std::string t = b::Sprintf("json_type(doc, %s)", docquery::jpath(fields[i]));
    const int64_t n = static_cast<int64_t>(i);
    if (i) items += ", ";
    items += b::Sprintf(
        "count(*) FILTER (WHERE %s IN ('UBIGINT','BIGINT','DOUBLE')) AS n%d, count(*) FILTER (WHERE %s IS NOT NULL "
        "AND %s <> 'NULL') AS v%d, count(*) FILTER (WHERE %s = 'ARRAY') AS a%d",
        t, n, t, t, n, t, n);
  }
  const std::string view = lake::ViewNameOf(CollectionName(coll));
  // The sample is capped at 20,000 rows to bound the cost on large collections, so a rare value of
  // another type can be missed; smaller collections are read whole.
  const std::string q =
      b::Sprintf("SELECT %s FROM (SELECT doc FROM \"%s\" USING SAMPLE reservoir(20000 ROWS))", items, view);
  auto key = lake::collKey(r, coll);
  if (!key) return b::Fail(key.error());
  auto out = runWithViewsKeyedStmts(r, view, members, *key, {}, q, true);
  if (!out) return b::Failf("sampling key types: %v", out.error());
  const std::string text = lake::lastJSONResult(*out);
  // No output leaves this empty, and the fields then fall to "string" below.
  json rows = json::array();
  if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
    rows = quorl::json::ParseOrDiscarded(text);
    if (rows.is_discarded() || !rows.is_array())
      return b::Failf("bad duckdb output: %v", b::Errorf("not a JSON list of rows: %s", text.substr(0, 200)));
    for (const auto& row : rows)
      if (!row.is_object()) return b::Failf("bad duckdb output: %v", b::Errorf("a row is not an object"));
  }

  std::map<std::string, std::string> types;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string type = "string";
    if (rows.size() == 1) {
      // A count that is missing or not a number reads as 0.
      auto num = [&](const std::string& k) {
        auto it = rows[0].find(k);
        return it != rows[0].end() && it->is_number() ? it->get<double>() : 0.0;
      };
      const double n = num("n" + std::to_string(i)), v = num("v" + std::to_string(i)), a = num("a" + std::to_string(i));
      // A single array makes the field an array. "number" needs all non-null values to be numeric:
      // n=7 and v=7 gives number, n=6 and v=7 gives string, and a field with no values stays
      // string.
      if (a > 0)
        type = "array";
      else if (v > 0 && n == v)
        type = "number";
    }
    types[fields[i]] = type;
  }

  bool changed = false;
  for (auto& s : specs) {
    if (!s.Type.empty() || s.Expire) continue;
    auto parts = keyParts(s.Key);
    if (parts.empty() || hasTextPart(s)) continue;
    // A compound index takes the type of its first field. If that is _id, which is not sampled,
    // there is no entry and the type stays unset, which wantedOf treats as text.
    if (auto it = types.find(parts[0].Field); it != types.end()) {
      s.Type = it->second;
      changed = true;
    }
  }
  // Stored so that the next run finds the types set and need not sample again. Without a change
  // nothing is written.
  if (changed)
    if (auto st = setPolicy(r, coll, "indexes", specsText(specs)); !st) return b::Fail(st.error());
  return specs;
}

}  // namespace quorl::docstore
