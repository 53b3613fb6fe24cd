// Specs stored as documents of the library's "pipelines" collection, and the
// retry that fetches a collection's missing members before a read gives up.
#include <cstdio>

#include "engine/docstore/docstore.h"
#include "engine/json/json.h"
#include "engine/lake/tables.h"
#include "engine/pipespec/internal.h"
#include "engine/repo/repo.h"

namespace quorl::pipespec {

namespace b = quorl::base;

// One shared value, so callers can recognise a refused spec with b::Is instead of comparing text.
const b::Error ErrNotSaved = b::Error::New("spec has structural errors — not saved");

namespace {

constexpr std::string_view kCollection = "pipelines";
constexpr std::string_view kKind = "pipeline-spec";
// Documents per read of the collection; every page is read, so no spec is
// ever left out of a listing.
constexpr int64_t kPage = 500;

// Errors are told apart by their message text, so rewording a message that is searched for here
// changes which branch the callers take.
bool contains(const b::Error& e, std::string_view what) { return e.Message().find(what) != std::string::npos; }

// A collection that was never written reads as no pipelines at all.
bool nothingStored(const b::Error& e) { return contains(e, "no such collection") || contains(e, "not found"); }

struct StoredDoc {
  std::string id;
  int64_t ts = 0;
  Spec spec;
};

// The document's _id alone, for the line about a document that does not
// read; empty when even that is missing.
std::string idOf(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return {};
  auto it = v->find("_id");
  return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Stops at the first fault and names the field in the error, which LoadTS passes on and LoadAll
// prints before it skips the document.
b::Result<StoredDoc> readDoc(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return b::Fail(v.error());
  if (!v->is_object()) return b::Failf("document: want an object");
  StoredDoc d;
  auto id = v->find("_id");
  if (id == v->end() || !id->is_string()) return b::Failf("_id: want a text");
  d.id = id->get<std::string>();
  // An absent or null ts is accepted and leaves d.ts at 0; a text or a fraction refuses the whole
  // document.
  if (auto ts = v->find("ts"); ts != v->end() && !ts->is_null()) {
    if (!ts->is_number_integer()) return b::Failf("ts: want a whole number");
    d.ts = ts->get<int64_t>();
  }
  auto spec = v->find("spec");
  if (spec == v->end() || !spec->is_object()) return b::Failf("spec: want an object");
  // Decode takes text, so the nested object is written out again and its own field checks run
  // there.
  auto text2 = json::Write(*spec);
  if (!text2) return b::Fail(text2.error());
  auto s = Decode(*text2);
  if (!s) return b::Fail(s.error());
  d.spec = std::move(*s);
  return d;
}

}  // namespace

bool membersMissing(const b::Error& e) {
  return contains(e, "needs every member local") || contains(e, "not local — quorl fetch it first");
}

// Runs read once, then up to three rounds of fetch and read again, so read may run four times and
// has to replace its earlier output rather than add to it. Success, or an error that is not about
// missing members, is returned as it stands.
b::Status withMembersLocal(repo::Repo& r, std::string_view coll, const std::function<b::Status()>& read,
                           const FetchFn& fetch) {
  b::Status st = read();
  if (st || !membersMissing(st.error())) return st;
  int64_t fetched = 0, missing = 0;
  for (int round = 0; round < 3; ++round) {
    FetchTally f;
    if (fetch) {
      f = fetch(r, coll);
    } else {
      // The lake knows a collection by its catalogue file name.
      const lake::FetchResult lf = lake::FetchMissingMembers(r, docstore::CollectionName(coll));
      f = FetchTally{lf.Fetched, lf.Missing, lf.Err};
    }
    // A failed fetch ends the rounds at once, and the message keeps the read error that made the
    // fetch necessary.
    if (f.Err) return b::Failf("%v (and fetching %s's members failed: %v)", st.error(), coll, f.Err);
    // Fetched adds up over the rounds while missing is the last round's figure: three rounds of 1
    // fetched and 2 missing report 3 and 2.
    fetched += f.Fetched;
    missing = f.Missing;
    st = read();
    if (st || !membersMissing(st.error())) return st;
  }
  return b::Failf("%v (after three fetch rounds of %s: %d fetched, %d still missing)", st.error(), coll, fetched,
                  missing);
}

SaveResult Save(repo::Repo& r, Spec& s) {
  stampModelNeeds(&r, s);
  SaveResult out;
  // Copies the verdict into the Result part of out, so errors and warnings reach the caller on
  // each later return. OK speaks for validation alone; Err tells whether the spec was stored.
  static_cast<Result&>(out) = Validate(s);
  if (!out.OK) {
    out.Err = ErrNotSaved;
    return out;
  }
  auto text = Encode(s);
  if (!text) {
    out.Err = text.error();
    return out;
  }
  // The encoded text is parsed back so that spec is nested as an object, which readDoc insists on.
  auto spec = json::Parse(*text);
  if (!spec) {
    out.Err = spec.error();
    return out;
  }
  // The name becomes the _id exactly as given, outer spaces included, and LoadTS must be asked for
  // that same text.
  json::Value doc = {{"_id", s.Name}, {"kind", kKind}, {"spec", std::move(*spec)}, {"ts", b::NowMillis()}};
  auto put = docstore::DocPutTS(r, kCollection, {std::move(doc)});
  if (!put) out.Err = put.error();
  return out;
}

// A name that is not stored gives success with an empty LoadedSpec; an error means that the read
// failed or the document does not decode.
b::Result<LoadedSpec> LoadTS(repo::Repo& r, std::string_view name, const FetchFn& fetch) {
  const json::Value filter = {{"_id", name}, {"kind", kKind}};
  std::vector<std::string> found;
  auto st = withMembersLocal(
      r, kCollection,
      [&]() -> b::Status {
        auto docs = docstore::DocFind(r, kCollection, filter, 1);
        if (!docs) return b::Fail(docs.error());
        found = std::move(*docs);
        return {};
      },
      fetch);
  if (!st) {
    if (nothingStored(st.error())) return LoadedSpec{};
    return b::Fail(st.error());
  }
  if (found.empty()) return LoadedSpec{};
  auto d = readDoc(found.front());
  if (!d) return b::Failf("stored spec unreadable: %w", d.error());
  return LoadedSpec{std::move(d->spec), d->ts};
}

b::Result<StoredSpecs> LoadAll(repo::Repo& r, const FetchFn& fetch) {
  StoredSpecs out;
  const json::Value filter = {{"kind", kKind}};
  // Stops at the first page shorter than kPage: 602 documents are read as 500 and 102, while
  // exactly 500 take a second, empty read.
  for (int64_t skip = 0;; skip += kPage) {
    std::vector<std::string> page;
    auto st = withMembersLocal(
        r, kCollection,
        [&]() -> b::Status {
          docstore::FindOpts o;
          // Skip counts positions, so the pages need one fixed order or documents could repeat or
          // drop out between reads.
          o.Sort = {{"_id", false}};
          o.Skip = skip;
          o.Limit = kPage;
          auto docs = docstore::DocFindOpts(r, kCollection, filter, o);
          if (!docs) return b::Fail(docs.error());
          page = std::move(*docs);
          return {};
        },
        fetch);
    if (!st) {
      if (nothingStored(st.error())) return StoredSpecs{};
      return b::Fail(st.error());
    }
    for (const auto& text : page) {
      auto d = readDoc(text);
      if (!d) {
        std::fprintf(stderr, "%s\n",
                     b::Sprintf("pipelines: spec %q unreadable, skipped: %v", idOf(text), d.error()).c_str());
        continue;
      }
      // Both maps are keyed by the document's _id, not by the name inside the spec.
      out.Ts[d->id] = d->ts;
      out.Specs[d->id] = std::move(d->spec);
    }
    if (int64_t(page.size()) < kPage) return out;
  }
}

}  // namespace quorl::pipespec
