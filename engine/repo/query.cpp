// The catalogue's richer questions: meta values read as JSON and filtered
// with comparison operators, the relations and version chain around a file,
// who else holds a blob, files by tag, unfinished downloads, and one write:
// renaming a file.
//
// Reads go through the shared handle without a transaction or store lock;
// the walks (Related, Versions) and QueryMeta run one query per file they
// visit and are meant for one file or one key at a time.
#include <charconv>
#include <cmath>

#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

// Teardown recurses: destroying a value destroys its nested list elements and object members in
// turn, as deep as the value is nested.
MetaValue::~MetaValue() = default;

namespace b = quorl::base;

namespace {

// A link of this type runs from the newer file to the older one. RelationsOf leaves such links
// out; Versions and PrevVersionLinks follow them.
constexpr const char* kPrevVersion = "prev-version";
// One statement binds this many hashes, plus this node's id.
constexpr size_t kHolderChunk = 400;

// Returns a view into the caller's text, valid only as long as that text is. Text of whitespace
// alone gives an empty view; " 2.5\n" has a = 1 and z = 3, so three characters remain.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  size_t z = s.find_last_not_of(kSpace);
  return s.substr(a, z - a + 1);
}

// A cheap look at the first character before the parser is tried; expects trimmed text. It may let
// through what the parser then refuses ("5abc"), but whatever it stops stays text: "+5", ".5" and
// "True" never become JSON values.
bool jsonish(std::string_view t) {
  if (t.empty()) return false;
  const char c = t[0];
  if (c == '[' || c == '{' || c == '"' || c == '-' || (c >= '0' && c <= '9')) return true;
  return t == "true" || t == "false" || t == "null";
}

// False when the document holds something a meta value cannot be (a number
// beyond the range of a 64-bit float).
bool fromJSON(const json::Value& j, MetaValue& out) {
  using T = json::Value::value_t;
  switch (j.type()) {
    // A stored null counts as no value at all, so "has" is false for it.
    case T::null: out.kind = MetaValue::Kind::Absent; return true;
    case T::boolean:
      out.kind = MetaValue::Kind::Bool;
      out.boolean = j.get<bool>();
      return true;
    // Integers become floats too, so those past 2^53 may lose their low digits.
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      out.kind = MetaValue::Kind::Number;
      out.number = j.get<double>();
      return std::isfinite(out.number);
    case T::string:
      out.kind = MetaValue::Kind::Text;
      out.text = j.get<std::string>();
      return true;
    case T::array:
      out.kind = MetaValue::Kind::List;
      // Sized up front so that each element is decoded in place. When one fails, out is left half
      // filled and the caller has to drop it.
      out.list.resize(j.size());
      for (size_t i = 0; i < j.size(); ++i)
        if (!fromJSON(j[i], out.list[i])) return false;
      return true;
    case T::object:
      out.kind = MetaValue::Kind::Object;
      // The parsed object keeps its keys in byte order, each once.
      for (const auto& [k, v] : j.items()) {
        // The entry goes in first, with an absent value, and the recursion then writes straight
        // into the stored member.
        out.object.emplace_back(k, MetaValue{});
        if (!fromJSON(v, out.object.back().second)) return false;
      }
      return true;
    default: return false;
  }
}

// The way back from fromJSON. Each number goes out as a float whatever its source spelling was, so
// 2.50 comes back as 2.5.
json::Value toJSON(const MetaValue& v) {
  switch (v.kind) {
    case MetaValue::Kind::Absent: return nullptr;
    case MetaValue::Kind::Bool: return v.boolean;
    case MetaValue::Kind::Number: return v.number;
    case MetaValue::Kind::Text: return v.text;
    case MetaValue::Kind::List: {
      json::Value out = json::Value::array();
      for (const auto& e : v.list) out.push_back(toJSON(e));
      return out;
    }
    case MetaValue::Kind::Object: {
      json::Value out = json::Value::object();
      for (const auto& [k, m] : v.object) out[k] = toJSON(m);
      return out;
    }
  }
  return nullptr;
}

// Equal objects encode to equal text because their keys are in byte order: {"b":1,"a":2} and
// {"a":2,"b":1} both give {"a":2,"b":1}. The "=" of metaCompare depends on this.
std::string encodeJSON(const MetaValue& v) {
  // Values decoded from JSON hold only finite numbers, which always encode.
  return json::Write(toJSON(v)).value_or(std::string());
}

bool isContainer(const MetaValue& v) {
  return v.kind == MetaValue::Kind::List || v.kind == MetaValue::Kind::Object;
}

// Values of different kinds are never the same here, and neither are two lists or two objects;
// metaCompare compares containers by their JSON text instead.
bool sameScalar(const MetaValue& a, const MetaValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case MetaValue::Kind::Absent: return true;
    case MetaValue::Kind::Bool: return a.boolean == b.boolean;
    case MetaValue::Kind::Number: return a.number == b.number;
    case MetaValue::Kind::Text: return a.text == b.text;
    default: return false;
  }
}

// Only A to Z change. The bytes of a multi-byte UTF-8 character lie outside that range and pass
// through, so "É" and "é" stay different.
std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A whole text read as a decimal 64-bit float (an optional sign, "inf" and
// "nan" included); nullopt when it does not read or is out of range.
std::optional<double> readFloat(std::string_view s) {
  // from_chars takes no leading plus, so one is dropped. With a second sign behind it the plus
  // stays and the read fails; otherwise "+-5" would pass as -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // The number has to reach the end of the text: "10 MB" stops after "10" and is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

// Plain decimal digits without exponent, from the fewest significant digits
// that read back to the same float (1e21 is a one and 21 zeros).
std::string plainDecimal(double v) { return b::FormatFloat(v, 'f', -1); }

// cmp is negative, zero or positive, as from a three-way comparison. Any operator not tested by
// name is taken as ">=", so callers check isOrderOp first.
bool ordered(std::string_view op, int cmp) {
  if (op == "<") return cmp < 0;
  if (op == ">") return cmp > 0;
  if (op == "<=") return cmp <= 0;
  return cmp >= 0;  // ">="
}

bool isOrderOp(std::string_view op) { return op == "<" || op == ">" || op == "<=" || op == ">="; }

b::Error unknownOp(std::string_view op) {
  return b::Errorf("unknown operator %q (use = != > >= < <= has contains)", op);
}

// Walks the value depth first. An object member extends the path with a dot, while a list element
// repeats the path unchanged: under "k", {"b":2,"a":{"c":null}} gives "k.a.c" and "k.b 2", and
// ["x",["y"]] gives "k x" and "k y". An empty list or object adds nothing.
void flattenInto(const MetaValue& v, const std::string& path, std::vector<std::string>& pieces) {
  switch (v.kind) {
    case MetaValue::Kind::Absent: pieces.push_back(path); return;
    case MetaValue::Kind::Object:
      for (const auto& [k, m] : v.object) flattenInto(m, path + "." + k, pieces);
      return;
    case MetaValue::Kind::List:
      for (const auto& e : v.list) flattenInto(e, path, pieces);
      return;
    case MetaValue::Kind::Number: {
      // The bounds are tested before the cast to int64_t, which is undefined for a float outside
      // that range. Fractions and larger numbers take the float format, so 1234567.5 becomes
      // 1.2345675e+06.
      const double n = v.number;
      // -2^63 <= n < 2^63: the whole number prints in plain digits however long.
      if (std::trunc(n) == n && n >= -9223372036854775808.0 && n < 9223372036854775808.0)
        pieces.push_back(path + " " + std::to_string(static_cast<int64_t>(n)));
      else
        pieces.push_back(path + " " + b::FormatFloat(n));
      return;
    }
    case MetaValue::Kind::Bool: pieces.push_back(path + (v.boolean ? " true" : " false")); return;
    case MetaValue::Kind::Text: pieces.push_back(path + " " + v.text); return;
  }
}

// The first column of every row; nullopt on a query error.
std::optional<std::vector<std::string>> column(Dbq& q, std::string_view sql, std::initializer_list<Arg> args) {
  // Rows gathered before an error are dropped with it: the caller gets the whole column or
  // nullopt, never a part of it.
  std::vector<std::string> out;
  auto st = q.Each(sql, args, [&](const Row& r) -> b::Status {
    out.push_back(r.Text(0));
    return {};
  });
  if (!st) return std::nullopt;
  return out;
}

// Every row of `sql`, each made an entry of the list by `add`; storage
// errors as they come.
template <class T, class Add>
b::Result<std::vector<T>> listOf(Dbq& q, std::string_view sql, std::initializer_list<Arg> args, Add add) {
  // `add` may leave a row out by appending nothing, as VersionHashes does for an empty hash. After
  // an error the rows read so far are discarded.
  std::vector<T> out;
  auto st = q.Each(sql, args, [&](const Row& r) -> b::Status {
    add(r, out);
    return {};
  });
  if (!st) return b::Fail(st.error());
  return out;
}

}  // namespace

// ------------------------------------------------------------ meta values

MetaValue tryParseJSON(std::string_view s) {
  // The fallback is made first, from the untrimmed input. Each step that can refuse (the first
  // look, the parser, the conversion) returns it, so this function has no error to report.
  MetaValue text;
  text.kind = MetaValue::Kind::Text;
  text.text = std::string(s);
  const std::string_view t = trimSpace(s);
  if (!jsonish(t)) return text;
  auto j = json::Parse(t);
  if (!j) return text;
  // Decoded into a value of its own, because a failed conversion leaves it half filled and the
  // fallback must stay intact.
  MetaValue v;
  if (!fromJSON(*j, v)) return text;
  return v;
}

// The text form that metaCompare works with. A text on its own comes out bare, but inside a list
// or object it is quoted and escaped as JSON: "a" gives a, ["a"] gives ["a"].
std::string jsToString(const MetaValue& v) {
  switch (v.kind) {
    case MetaValue::Kind::Absent: return "null";
    case MetaValue::Kind::Bool: return v.boolean ? "true" : "false";
    case MetaValue::Kind::Number: return plainDecimal(v.number);
    case MetaValue::Kind::Text: return v.text;
    case MetaValue::Kind::List:
    case MetaValue::Kind::Object: return encodeJSON(v);
  }
  return {};
}

// The order of the tests is part of the result. "has" is answered first; after that an absent
// value matches nothing, not even "!=", and no operator is questioned for it. An unknown operator
// is reported only when a present value gets as far as the ordering tests.
b::Result<bool> metaCompare(const MetaValue& v, std::string_view op, const MetaValue& want) {
  if (op == "has") return v.kind != MetaValue::Kind::Absent;
  if (v.kind == MetaValue::Kind::Absent) return false;
  if (op == "contains") {
    // A list matches when one whole element has the wanted text form, so the number 2 and the text
    // "2" are alike. Any other value is searched as text without regard to ASCII case; for an
    // object that is its JSON text, keys included. An empty want is found in every value that is
    // not a list.
    const std::string w = jsToString(want);
    if (v.kind == MetaValue::Kind::List) {
      for (const auto& e : v.list)
        if (jsToString(e) == w) return true;
      return false;
    }
    return lowerASCII(jsToString(v)).find(lowerASCII(w)) != std::string::npos;
  }
  if (op == "=" || op == "!=") {
    // A list or object equals only a value with the same JSON text, so {"a":2} is not equal to 2.
    // Scalars of different kinds may still be equal through their text forms, as the number 3 and
    // the text "3" are.
    bool eq;
    if (isContainer(v)) eq = encodeJSON(v) == encodeJSON(want);
    else eq = sameScalar(v, want) || jsToString(v) == jsToString(want);
    return op == "=" ? eq : !eq;
  }
  // The kind of the wanted value decides how to order: a number asks for numeric order, anything
  // else for text order further down.
  if (want.kind == MetaValue::Kind::Number) {
    double n;
    if (v.kind == MetaValue::Kind::Number) {
      n = v.number;
    } else if (v.kind == MetaValue::Kind::Text) {
      const std::string_view t = trimSpace(v.text);
      auto got = t.empty() ? std::nullopt : readFloat(t);
      if (!got) return false;
      n = *got;
    } else {
      return false;
    }
    // Tested only once a number is in hand, so a value without one has already given false, even
    // for an unknown operator.
    if (!isOrderOp(op)) return b::Fail(unknownOp(op));
    return ordered(op, n < want.number ? -1 : n > want.number ? 1 : 0);
  }
  if (!isOrderOp(op)) return b::Fail(unknownOp(op));
  // Byte order of the text forms. Against the quoted want "9" the number 10 sorts first, because
  // '1' comes before '9'; against the bare want 9 it would be the larger.
  return ordered(op, jsToString(v).compare(jsToString(want)));
}

// Turns one meta entry into searchable text: flattenInto makes the pieces and single spaces join
// them. The value {} has no pieces and gives an empty string.
std::string flattenMetaForFts(std::string_view key, std::string_view raw) {
  std::vector<std::string> pieces;
  flattenInto(tryParseJSON(raw), std::string(key), pieces);
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ' ';
    out += pieces[i];
  }
  return out;
}

// ------------------------------------------------------------ meta queries

std::map<std::string, MetaValue> Repo::GetMetaTyped(std::string_view hash) {
  std::map<std::string, MetaValue> out;
  for (const auto& [k, v] : GetMeta(hash)) out[k] = tryParseJSON(v);
  return out;
}

b::Result<std::vector<FileRec>> Repo::QueryMeta(std::string_view keyPath, std::string_view op,
                                                std::string_view rawValue, bool allVersions) {
  // The part before the first dot is the meta key and the rest name nested members:
  // "doc.owner.name" looks in key "doc" for member "owner", then "name". Empty parts are kept, so
  // "a..b" has three.
  std::vector<std::string> path;
  for (size_t at = 0;;) {
    size_t dot = keyPath.find('.', at);
    path.emplace_back(keyPath.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }

  // Rows are collected before they are judged, so the IsHead queries below start only after this
  // query has finished.
  struct Candidate {
    FileRec file;
    std::string value;
  };
  std::vector<Candidate> cands;
  auto st = DB->Each(
      "SELECT f.hash, f.name, f.length, f.piece_length, f.mime, COALESCE(f.ts, 0), m.value "
      "FROM meta m JOIN files f ON f.hash = m.hash WHERE m.key = ? AND m.deleted = 0 AND f.deleted = 0",
      {path[0]}, [&](const Row& r) -> b::Status {
        // The stored value is column 6, right behind the six file columns; a change to the select
        // list has to keep these positions.
        cands.push_back({detail::fileFromRow(r), r.Text(6)});
        return {};
      });
  if (!st) return b::Fail(st.error());

  const MetaValue want = tryParseJSON(rawValue);
  std::vector<FileRec> out;
  for (auto& c : cands) {
    MetaValue v = tryParseJSON(c.value);
    for (size_t i = 1; i < path.size(); ++i) {
      MetaValue next;  // absent unless v is an object with that member
      if (v.kind == MetaValue::Kind::Object)
        for (auto& [k, m] : v.object)
          if (k == path[i]) {
            // Moved out into `next` first because v owns m: assigning m to v directly would tear
            // down the object that still holds it.
            next = std::move(m);
            break;
          }
      v = std::move(next);
    }
    auto ok = metaCompare(v, op, want);
    // One refused comparison ends the whole query. With no candidates nothing is compared, so an
    // unknown operator then gives an empty list and no error.
    if (!ok) return b::Fail(ok.error());
    // IsHead comes last because it costs a query; files that do not match, and calls that want all
    // versions, skip it.
    if (*ok && (allVersions || IsHead(c.file.Hash))) out.push_back(std::move(c.file));
  }
  return out;
}

// ------------------------------------------------------------ relations and versions

std::pair<std::vector<Relation>, std::vector<Relation>> Repo::RelationsOf(std::string_view hash) {
  std::vector<Relation> out, in;
  // Rows are staged here and handed over only when their query succeeds. The two directions are
  // independent: if one query fails, that side is empty and the other is still returned.
  std::vector<Relation> got;
  auto st = DB->Each("SELECT to_hash, type FROM relations WHERE from_hash = ? AND deleted = 0 AND type != ?",
                     {hash, kPrevVersion}, [&](const Row& r) -> b::Status {
                       got.push_back({std::string(hash), r.Text(0), r.Text(1)});
                       return {};
                     });
  if (st) out = std::move(got);
  // Needed on both paths: after a move the contents are unspecified, and after a failure the rows
  // read so far are still there.
  got.clear();
  st = DB->Each("SELECT from_hash, type FROM relations WHERE to_hash = ? AND deleted = 0 AND type != ?",
                {hash, kPrevVersion}, [&](const Row& r) -> b::Status {
                  got.push_back({r.Text(0), std::string(hash), r.Text(1)});
                  return {};
                });
  if (st) in = std::move(got);
  return {std::move(out), std::move(in)};
}

// A breadth-first walk in which d is the distance from the start. `seen` keeps a file from being
// expanded twice but does not filter edges, so an edge whose two ends are both expanded is listed
// once from each end, as "out" and as "in".
std::vector<RelEdge> Repo::Related(std::string_view hash, int64_t depth) {
  const int64_t limit = depth > 0 ? depth : 1;
  std::set<std::string, std::less<>> seen{std::string(hash)};
  std::vector<std::string> frontier{std::string(hash)};
  std::vector<RelEdge> edges;
  for (int64_t d = 1; d <= limit && !frontier.empty(); ++d) {
    std::vector<std::string> next;
    // Queues a file for the next level only the first time it is met, which also ends the walk on
    // loops.
    auto reach = [&](const std::string& far) {
      if (seen.insert(far).second) next.push_back(far);
    };
    for (const auto& f : frontier) {
      auto [out, in] = RelationsOf(f);
      for (auto& r : out) {
        edges.push_back({f, r.ToHash, r.Type, "out", d});
        reach(r.ToHash);
      }
      for (auto& r : in) {
        // From and To keep the stored direction of the link; "in" only says that it was followed
        // backwards.
        edges.push_back({r.FromHash, f, r.Type, "in", d});
        reach(r.FromHash);
      }
    }
    frontier = std::move(next);
  }
  return edges;
}

// Works from any member of a chain: first up to the newest versions, then down from them. With
// links v3 to v2 to v1, asking for v2 climbs to v3 and lists v3, v2, v1. A failed query at any
// point gives an empty list.
std::vector<VersionRec> Repo::Versions(std::string_view hash) {
  // Up: every newest version reachable through "newer than" links.
  std::vector<std::string> heads;
  // Keeps the climb from visiting a version twice, so chains that fork, join or loop come to an
  // end.
  std::set<std::string, std::less<>> visited{std::string(hash)};
  std::vector<std::string> stack{std::string(hash)};
  while (!stack.empty()) {
    std::string h = std::move(stack.back());
    stack.pop_back();
    auto newer = column(*DB, "SELECT from_hash FROM relations WHERE to_hash = ? AND type = ? AND deleted = 0",
                        {h, kPrevVersion});
    if (!newer) return {};
    if (newer->empty()) heads.push_back(h);
    for (auto& n : *newer)
      if (visited.insert(n).second) stack.push_back(std::move(n));
  }

  // Down, level by level, from the heads.
  std::vector<std::string> order;
  // A fresh set, since the climb has already visited files that still have to be listed here. A
  // version reached from two heads is listed once, at the first level that meets it.
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> frontier = heads;
  while (!frontier.empty()) {
    std::vector<std::string> next;
    for (const auto& h : frontier) {
      if (!seen.insert(h).second) continue;
      order.push_back(h);
      auto older = column(*DB, "SELECT to_hash FROM relations WHERE from_hash = ? AND type = ? AND deleted = 0",
                          {h, kPrevVersion});
      if (!older) return {};
      for (auto& o : *older) next.push_back(std::move(o));
    }
    frontier = std::move(next);
  }

  const std::set<std::string, std::less<>> headSet(heads.begin(), heads.end());
  std::vector<VersionRec> out;
  for (const auto& h : order) {
    auto row = DB->QueryRow("SELECT hash, name, length, piece_length, mime, COALESCE(ts, 0), deleted FROM files "
                            "WHERE hash = ?",
                            {h});
    if (!row) {
      // Links may name a file that has no row in the catalogue; it is left out and the rest of the
      // chain is kept.
      if (b::Is(row.error(), ErrNoRows)) continue;
      return {};
    }
    VersionRec v;
    // Fills only the FileRec part of the record; the two flags below are set separately.
    static_cast<FileRec&>(v) = detail::fileFromRow(*row);
    v.Deleted = row->Int(6) != 0;
    v.Head = headSet.contains(h);
    out.push_back(std::move(v));
  }
  return out;
}

b::Result<std::vector<Relation>> Repo::LiveRelations() {
  return listOf<Relation>(*DB, "SELECT from_hash, to_hash, type FROM relations WHERE deleted = 0", {},
                          [](const Row& r, auto& out) { out.push_back({r.Text(0), r.Text(1), r.Text(2)}); });
}

// The inner select does not look at files.deleted, so links leaving a removed version are
// included. The type is not selected because the filter already fixes it.
b::Result<std::vector<Relation>> Repo::PrevVersionLinks(std::string_view name) {
  return listOf<Relation>(
      *DB,
      "SELECT r.from_hash, r.to_hash FROM relations r WHERE r.type = ? AND r.deleted = 0 AND "
      "r.from_hash IN (SELECT hash FROM files WHERE name = ?)",
      {kPrevVersion, name}, [](const Row& r, auto& out) { out.push_back({r.Text(0), r.Text(1), kPrevVersion}); });
}

// rowid settles the order of versions with the same ts, so the result does not change from call to
// call.
b::Result<std::vector<std::string>> Repo::VersionHashes(std::string_view name) {
  return listOf<std::string>(*DB, "SELECT hash FROM files WHERE name = ? AND deleted = 0 ORDER BY ts, rowid", {name},
                             [](const Row& r, auto& out) {
                               if (std::string h = r.Text(0); !h.empty()) out.push_back(std::move(h));
                             });
}

b::Result<std::vector<std::string>> Repo::HashesWithMeta(std::string_view key) {
  return listOf<std::string>(*DB, "SELECT DISTINCT hash FROM meta WHERE key = ?", {key}, [](const Row& r, auto& out) {
    if (!r.IsNull(0)) out.push_back(r.Text(0));
  });
}

// ------------------------------------------------------------ holders

b::Status Repo::EachPeerBlob(const std::function<void(const std::string& nodeID, const std::string& hash)>& take) {
  // `take` runs while the query is still stepping and returns nothing, so it cannot end the walk
  // early.
  return DB->Each("SELECT node_id, hash FROM peer_blobs", {}, [&](const Row& r) -> b::Status {
    take(r.Text(0), r.Text(1));
    return {};
  });
}

// MAX over no rows is null, which COALESCE turns into 0. A failed query gives 0 as well, so
// callers cannot tell the two apart.
int64_t Repo::NewestPeerBlob(std::string_view nodeID) {
  auto row = DB->QueryRow("SELECT COALESCE(MAX(ts), 0) FROM peer_blobs WHERE node_id = ?", {nodeID});
  return row ? row->Int(0) : 0;
}

std::vector<Holder> Repo::BlobHolders(std::string_view hash) {
  std::vector<Holder> out;
  // kHolderColumns has to bring its own FROM part with the alias pb, since the WHERE follows it
  // directly.
  auto st = DB->Each("SELECT " + std::string(detail::kHolderColumns) + " WHERE pb.hash = ? AND pb.node_id != ? ORDER BY pb.ts DESC",
                     {hash, Config.NodeID}, [&](const Row& r) -> b::Status {
                       out.push_back(detail::readHolder(r, 0));
                       return {};
                     });
  if (!st) return {};
  return out;
}

// A hash that no other node holds has no entry in the map. Pass each hash once: one repeated in a
// later chunk would have its nodes listed twice. If a statement fails, the chunks read before it
// are still returned.
std::map<std::string, std::vector<std::string>> Repo::HolderNodesOf(const std::vector<std::string>& hashes) {
  std::map<std::string, std::vector<std::string>> out;
  for (size_t at = 0; at < hashes.size(); at += kHolderChunk) {
    const size_t end = std::min(hashes.size(), at + kHolderChunk);
    std::string sql = "SELECT hash, node_id FROM peer_blobs WHERE node_id != ? AND hash IN (";
    // The node id comes first because its placeholder stands before the list of hashes.
    std::vector<Arg> args{Arg(Config.NodeID)};
    for (size_t i = at; i < end; ++i) {
      sql += i == at ? "?" : ",?";
      args.emplace_back(hashes[i]);
    }
    sql += ")";
    auto st = DB->Each(sql, args, [&](const Row& r) -> b::Status {
      out[r.Text(0)].push_back(r.Text(1));
      return {};
    });
    if (!st) break;
  }
  return out;
}

// ------------------------------------------------------------ tags, downloads, renames

b::Result<std::vector<FileRec>> Repo::FilesByTag(std::string_view tag) {
  std::vector<FileRec> out;
  auto st = DB->Each(
      "SELECT f.hash, f.name, f.length, f.piece_length, f.mime, COALESCE(f.ts, 0) FROM tags t "
      "JOIN files f ON f.hash = t.hash WHERE t.tag = ? AND t.deleted = 0 AND f.deleted = 0 ORDER BY f.name",
      {tag}, [&](const Row& r) -> b::Status {
        out.push_back(detail::fileFromRow(r));
        return {};
      });
  if (!st) return b::Fail(st.error());
  return out;
}

// Gives 0 both for no noted pieces and for a failed query; PartialPieces reports the error
// instead.
int64_t Repo::PartialPieceCount(std::string_view hash) {
  auto row = DB->QueryRow("SELECT COUNT(*) FROM partial_pieces WHERE hash = ?", {hash});
  return row ? row->Int(0) : 0;
}

// The statement sets no order, so a caller that needs ascending pieces has to sort them.
b::Result<std::vector<int64_t>> Repo::PartialPieces(std::string_view hash) {
  return listOf<int64_t>(*DB, "SELECT idx FROM partial_pieces WHERE hash = ?", {hash},
                         [](const Row& r, auto& out) { out.push_back(r.Int(0)); });
}

// All pieces go into one transaction, and Commit is reached only if each insert succeeded. OR
// IGNORE lets a piece that is already noted pass without an error.
b::Status Repo::NotePartialPieces(std::string_view hash, std::span<const int64_t> pieces, Durability d) {
  auto tx = DB->Begin(d);
  if (!tx) return b::Fail(tx.error());
  for (int64_t i : pieces)
    if (auto ins = (*tx)->Exec("INSERT OR IGNORE INTO partial_pieces (hash, idx) VALUES (?, ?)", {hash, i}); !ins)
      return b::Fail(ins.error());
  return (*tx)->Commit();
}

// A rename is a new file_add operation for the same hash. It carries the length and piece length
// of the current record along with the new name.
b::Status Repo::RenameFile(std::string_view hash, std::string_view name) {
  auto rec = FileRecord(hash);
  // A removed file stays removed: a newer add under another name would
  // bring it back on every node.
  if (!rec || rec->Deleted) return b::Failf("unknown file %s", hash);
  // Returning here keeps a rename to the current name from adding an operation to the log.
  if (rec->Name == name) return {};
  // The mime type is guessed again from the new name, so renaming zeta.txt to report.json also
  // changes the type to application/json.
  auto op = AppendOp("file_add", json::Value{{"hash", std::string(hash)},
                                            {"name", std::string(name)},
                                            {"length", rec->Length},
                                            {"piece_length", rec->PieceLength},
                                            {"mime", guessMime(name)}});
  if (!op) return b::Fail(op.error());
  return {};
}

}  // namespace quorl::repo
