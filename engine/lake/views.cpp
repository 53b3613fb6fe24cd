// View binding: the DuckDB view names of catalogue names and the statements
// that create the views of a set of tables over their local member files.
// Every identifier that reaches a statement has been reduced to ASCII
// letters, digits and "_", and every literal has its quotes doubled.
#include <re2/re2.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/settings.h"

namespace quorl::lake {

namespace b = quorl::base;

namespace {

constexpr std::string_view kCompatSchema = "quorl_compat";
constexpr std::string_view kPgCompatSchema = "pg_compat";

std::string identOnly(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, Patterns().nonIdent, "_");
  return out;
}

std::string_view dropSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// The name part of a catalogue name, as the view is called in its schema.
std::string viewPart(std::string_view name) { return identOnly(repo::SplitName(dropSuffix(name, ".table")).second); }

// A SQL string literal's content: every "'" doubled.
std::string literal(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace

std::string ViewNameOf(std::string_view name) { return identOnly(dropSuffix(name, ".table")); }

bool HasBindableName(std::string_view name) {
  const std::string part = repo::SplitName(dropSuffix(dropSuffix(name, ".collection"), ".table")).second;
  for (unsigned char c : part)
    if (std::isalnum(c) || c == '_') return true;
  return false;
}

std::string SchemaOf(std::string_view name) {
  const std::string db = repo::SplitName(name).first;
  if (db == "main") return {};
  return identOnly(db);
}

std::string ViewRefOf(std::string_view name) {
  const std::string schema = SchemaOf(name), part = viewPart(name);
  if (schema.empty()) return b::Sprintf("\"%s\"", part);
  return b::Sprintf("\"%s\".\"%s\"", schema, part);
}

std::string QualifiedAliasStmt(std::string_view name) {
  const std::string schema = SchemaOf(name);
  if (schema.empty()) return {};
  return b::Sprintf("CREATE OR REPLACE VIEW \"%s\".\"%s\" AS SELECT * FROM \"%s\".\"%s\";", kCompatSchema,
                    ViewNameOf(name), schema, viewPart(name));
}

std::vector<std::string> SchemaStmtsFor(const std::vector<std::string>& names) {
  std::set<std::string> schemas;
  for (const auto& n : names)
    if (std::string s = SchemaOf(n); !s.empty()) schemas.insert(std::move(s));
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(b::Sprintf("CREATE SCHEMA IF NOT EXISTS \"%s\";", s));
  return out;
}

namespace {

std::string lowerOf(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The statements binding `specs`; with `scans`, a table of "main" without a
// data key is named to the program by a ".table" line instead of its view,
// unless its name meets another table's in DuckDB's catalogue (its own view
// or another's flat alias, in any case): the scan is asked only for a name
// the catalogue lacks, so such a name keeps the view it would win or lose
// by order among the others.
ViewStmts bindStmts(repo::Repo& r, const std::vector<ViewSpec>& specs, bool scans) {
  ViewStmts out;
  std::vector<const ViewSpec*> kept;
  std::vector<std::string> keptNames;
  for (const auto& s : specs) {
    if (!HasBindableName(s.Name)) {
      out.Skipped.push_back(s.Name);
      continue;
    }
    kept.push_back(&s);
    keptNames.push_back(s.Name);
  }

  out.Stmts = SchemaStmtsFor(keptNames);
  if (!out.Stmts.empty()) {
    out.Stmts.push_back(b::Sprintf("CREATE SCHEMA IF NOT EXISTS \"%s\";", kCompatSchema));
    out.Stmts.push_back(b::Sprintf("CREATE SCHEMA IF NOT EXISTS \"%s\";", kPgCompatSchema));
    out.Stmts.push_back(b::Sprintf("SET search_path='%s';", b::Sprintf("main,%s,%s", kCompatSchema, kPgCompatSchema)));
  }

  // Each table's member paths; none for a table left out.
  std::vector<std::optional<std::vector<std::string>>> paths;
  std::map<std::string, int> unqualified;  // name as DuckDB finds it without a schema -> tables giving it
  for (const ViewSpec* s : kept) {
    auto& p = paths.emplace_back();
    if (s->Members.empty()) continue;
    std::vector<std::string> files;
    bool held = true;
    for (const auto& m : s->Members) {
      if (r.HasBlobLocal(m)) {
        files.push_back(r.BlobPath(m));
      } else if (r.HasBlob(m)) {
        files.push_back(r.BlobPathEnsured(m));  // brings a tiered member back
      } else {
        held = false;
        break;
      }
    }
    if (!held) {
      out.Skipped.push_back(s->Ref.empty() ? s->Name : s->Ref);
      continue;
    }
    p = std::move(files);
    ++unqualified[lowerOf(SchemaOf(s->Name).empty() ? viewPart(s->Name) : ViewNameOf(s->Name))];
  }

  std::map<std::string, std::string> keyNames;  // data key -> its name in this script
  for (size_t i = 0; i < kept.size(); ++i) {
    const ViewSpec* s = kept[i];
    if (!paths[i]) continue;
    if (scans && s->Enc.empty() && SchemaOf(s->Name).empty() && unqualified[lowerOf(viewPart(s->Name))] == 1) {
      out.Stmts.push_back(TableLine(viewPart(s->Name), *paths[i]));
      continue;
    }
    std::string list;
    for (const auto& path : *paths[i]) {
      if (!list.empty()) list += ',';
      list += '\'';
      list += literal(path);
      list += '\'';
    }

    std::string enc;
    if (!s->Enc.empty()) {
      // A key that cannot be resolved leaves the view without it: reading it
      // then fails in DuckDB, naming the missing key.
      auto key = ResolveDataKeyMarker(r, s->Enc, s->Name);
      if (key && !key->empty()) {
        auto [it, fresh] = keyNames.emplace(*key, b::Sprintf("quorl_k%d", keyNames.size()));
        if (fresh) out.Stmts.push_back(b::Sprintf("PRAGMA add_parquet_key('%s', '%s');", it->second, literal(*key)));
        enc = b::Sprintf(", encryption_config={footer_key: '%s'}", it->second);
      }
    }
    out.Stmts.push_back(
        b::Sprintf("CREATE OR REPLACE VIEW %s AS SELECT * FROM read_parquet([%s]%s);", ViewRefOf(s->Name), list, enc));
    if (std::string alias = QualifiedAliasStmt(s->Name); !alias.empty()) out.Stmts.push_back(std::move(alias));
  }
  return out;
}

}  // namespace

ViewStmts ViewStmtsPartial(repo::Repo& r, const std::vector<ViewSpec>& specs) { return bindStmts(r, specs, false); }

ViewStmts TableStmtsPartial(repo::Repo& r, const std::vector<ViewSpec>& specs) { return bindStmts(r, specs, true); }

}  // namespace quorl::lake
