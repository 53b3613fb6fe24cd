// The document, memory and saved-filter routes over a console on
// 127.0.0.1: collections written and read through the document store (the
// project's duckdb program), memory notes embedded by the stand-in
// embedding server, and the hooks an embedder lends.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "engine/base/env_test_util.h"
#include "engine/docstore/docstore.h"
#include "engine/embed/standin/standin.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/tables.h"
#include "engine/memnotes/memnotes.h"
#include "engine/ui/data/data.h"
#include "engine/ui/ui_test_util.h"

namespace quorl::ui {
namespace {

namespace b = quorl::base;
namespace ds = quorl::docstore;
using testing::Console;
using testing::Curl;
using testing::Got;
using testing::parse;
using testing::post;
using testing::get;
using EnvVar = quorl::base::testing::ScopedEnv;

// The environment has to be registered before the test run starts, so this happens while statics
// are initialised. The test framework takes ownership of the pointer and tears the environment
// down itself; nothing here may delete it.
const auto* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new quorl::lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

// The same over a socket, with curl.
Got curlPost(const Console& c, const std::string& path, const std::string& body) {
  // curl turns --data-binary into a POST and sends the text unchanged, newlines included. A body
  // that begins with "@" would be taken as the name of a file to send, which the tests with large
  // bodies use on purpose. The JSON content type matters: the put route answers 415 to a request
  // that does not declare one.
  return Curl({"-H", "Content-Type: application/json", "--data-binary", body, c.URL(path)});
}

// Returns the documents' ids sorted, so a comparison does not depend on the order in which the
// store returns rows. A document without an _id adds an empty string and so spoils the comparison
// instead of dropping out of it.
std::vector<std::string> idsOf(const json::Value& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.value("_id", std::string()));
  std::sort(out.begin(), out.end());
  return out;
}

// Counts the whole collection, since no filter is sent. A reply without "count" records a failure
// and gives -1, which no real count equals, so the caller's own comparison fails too. It uses
// EXPECT because the ASSERT macros return without a value and do not compile in a function that
// returns one.
int64_t countOf(Server& s, const std::string& coll) {
  json::Value v = parse(post(s, "/api/doc/count", json::Value{{"collection", coll}}.dump()).Body);
  EXPECT_TRUE(v.contains("count")) << v.dump();
  return v.value("count", int64_t{-1});
}

// ---------------------------------------------------------------- documents

TEST(Docs, CurlRoundTrip) {
  Console c(testing::NewStore("docs"));

  // The body carries both "documents" and "document". The list wins: the reply names rex, tom and
  // fido in the order sent, and "ignored" is not written, which the later sample confirms.
  Got put = curlPost(c, "/api/doc/put",
                     R"({"collection":"pets","documents":[{"_id":"rex","kind":"dog","age":3},)"
                     R"({"_id":"tom","kind":"cat","age":5},{"_id":"fido","kind":"dog","age":7}],)"
                     R"("document":{"_id":"ignored"}})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(put.body, R"({"ids":["rex","tom","fido"]})");

  Got found = curlPost(c, "/api/doc/find", R"({"collection":"pets","filter":{"kind":"dog"}})");
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(idsOf(parse(found.body)["documents"]), (std::vector<std::string>{"fido", "rex"})) << found.body;
  // Documents come back as values with their keys in byte order.
  EXPECT_NE(found.body.find(R"({"_id":"rex","age":3,"kind":"dog"})"), std::string::npos) << found.body;

  EXPECT_EQ(curlPost(c, "/api/doc/count", R"({"collection":"pets","filter":{"kind":"dog"}})").body,
            R"({"count":2})");

  // Tom exists, so one document is matched and modified and no id is upserted. The next update
  // names kit, which does not exist: nothing is matched, and the upsert makes the document with
  // the _id taken from the filter.
  Got upd = curlPost(c, "/api/doc/update",
                     R"({"collection":"pets","filter":{"_id":"tom"},"update":{"$set":{"age":6}}})");
  EXPECT_EQ(upd.body, R"({"matched":1,"modified":1,"upsertedId":null})");
  Got ups = curlPost(c, "/api/doc/update",
                     R"({"collection":"pets","filter":{"_id":"kit"},"update":{"$set":{"kind":"cat"}},"upsert":true})");
  EXPECT_EQ(ups.body, R"({"matched":0,"modified":0,"upsertedId":"kit"})");

  EXPECT_EQ(curlPost(c, "/api/doc/delete", R"({"collection":"pets","filter":{"_id":"fido"}})").body,
            R"({"deleted":1})");

  // By now fido is deleted and kit has been upserted, which leaves kit, rex and tom. This store
  // wrote each member itself, so the number held locally equals the number of members.
  json::Value sample = parse(curlPost(c, "/api/doc/sample", R"({"collection":"pets"})").body);
  EXPECT_EQ(idsOf(sample["documents"]), (std::vector<std::string>{"kit", "rex", "tom"})) << sample.dump();
  EXPECT_EQ(sample["local"], sample["members"]);
  EXPECT_GE(sample["members"].get<int64_t>(), 1);

  // The stray 7 between the stages is not an object, and the pipeline runs as if it were absent.
  // Tom and kit make two cats and rex is the one dog left; the $sort makes the order fixed, so the
  // whole body can be compared.
  Got agg = curlPost(c, "/api/doc/aggregate",
                     R"({"collection":"pets","pipeline":[{"$group":{"_id":"$kind","n":{"$sum":1}}},)"
                     R"(7,{"$sort":{"_id":1}}]})");
  ASSERT_EQ(agg.status, 200);
  EXPECT_EQ(agg.body, R"({"documents":[{"_id":"cat","n":2},{"_id":"dog","n":1}]})");

  // Indexes: made, listed, dropped by "name" alone.
  json::Value made =
      parse(curlPost(c, "/api/doc/createIndexes", R"({"collection":"pets","indexes":[{"key":{"age":1}}]})").body);
  EXPECT_EQ(made["ok"], 1) << made.dump();
  ASSERT_EQ(made["indexes"].size(), 1u) << made.dump();
  // No name was given, so it is derived from the key: field age in direction 1 becomes "age_1".
  // The drop below relies on that name.
  EXPECT_EQ(made["indexes"][0]["name"], "age_1");
  EXPECT_TRUE(made["pendingRewrite"].is_boolean());
  json::Value listed = parse(curlPost(c, "/api/doc/listIndexes", R"({"collection":"pets"})").body);
  // The listing must describe the index exactly as the creation reply did, so a client may use
  // either one.
  EXPECT_EQ(listed["indexes"], made["indexes"]) << listed.dump();
  for (const char* key : {"materialized", "pendingRewrite", "members", "bytes"})
    EXPECT_TRUE(listed.contains(key)) << key << " " << listed.dump();
  EXPECT_EQ(curlPost(c, "/api/doc/dropIndex", R"({"collection":"pets","name":"age_1"})").body,
            R"({"indexes":[],"ok":1})");

  // Compaction folds and prunes, and the documents stay.
  json::Value compact = parse(curlPost(c, "/api/doc/compact", R"({"collection":"pets"})").body);
  ASSERT_TRUE(compact.contains("folded")) << compact.dump();
  // The put, the two updates and the delete each wrote to the collection, so there is more than
  // one member to fold. The bound is left open because the exact number is the store's business;
  // what must hold is that the count stays 3 afterwards.
  EXPECT_GE(compact["folded"].get<int64_t>(), 2);
  EXPECT_TRUE(compact["pruned"].is_number());
  EXPECT_EQ(countOf(c.srv, "pets"), 3);

  // Another method on a document path is no route.
  Got wrong = Curl({c.URL("/api/doc/find")});
  // A GET on a route that takes POST is answered as an unknown path, with 404 and not 405.
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(wrong.body, R"({"error":"no such endpoint"})");
}

// Runs a table of odd but readable bodies, and a few unreadable ones, against one collection. The
// replies are compared in full, so the wording of an error and the order of keys are part of what
// the test holds fixed.
TEST(Docs, BodyCases) {
  Console c(testing::NewStore("bodies"));
  Server& s = c.srv;
  ASSERT_EQ(post(s, "/api/doc/put", R"({"collection":"c","documents":[{"_id":"a","n":1},{"_id":"b","n":2},)"
                                    R"({"_id":"c","n":3}]})")
                .Body,
            R"({"ids":["a","b","c"]})");

  // One request and the reply it must get. The name goes into the failure trace, since many rows
  // share a path.
  struct Row {
    std::string name, path, body;
    int status;
    std::string want;  // the whole reply
  };
  // 268435456 is 256 * 1024 * 1024, the put route's own limit; the aggregate row below shows the
  // smaller 1048576. The same sentence answers both a body that does not parse and one that is too
  // long, so the rows for broken JSON expect it as well.
  const std::string bigNote = R"(invalid JSON body (or larger than the 268435456-byte limit))";
  // Rows run in order on the same collection, so a row that writes is seen by those after it.
  // Three of the put rows add documents: one adds d, and one adds e and f while reporting
  // positions 1 to 4 as skipped, counted from zero in the list that was sent. The refused writes
  // must leave a, b and c alone. A filter that is present but not an object is an error, even
  // null, because treating it as absent would make a delete take the whole collection.
  const std::vector<Row> rows = {
      {"limit as text is absent", "/api/doc/find", R"({"collection":"c","limit":"1","filter":{"_id":"a"}})", 200,
       R"({"documents":[{"_id":"a","n":1}]})"},
      {"limit truncated", "/api/doc/find", R"({"collection":"c","limit":1.9,"filter":{"n":{"$gte":3}}})", 200,
       R"({"documents":[{"_id":"c","n":3}]})"},
      {"collection as a number", "/api/doc/count", R"({"collection":5})", 200, R"({"count":0})"},
      {"count filter as text", "/api/doc/count", R"({"collection":"c","filter":"{}"})", 400,
       R"({"error":"filter must be an object"})"},
      {"delete filter as text", "/api/doc/delete", R"({"collection":"c","filter":"{\"_id\":\"a\"}"})", 400,
       R"({"error":"filter must be an object"})"},
      {"delete filter null", "/api/doc/delete", R"({"collection":"c","filter":null})", 400,
       R"({"error":"filter must be an object"})"},
      {"update filter as a list", "/api/doc/update", R"({"collection":"c","filter":[],"update":{"$set":{"x":1}}})",
       400, R"({"error":"filter must be an object"})"},
      {"update without update", "/api/doc/update", R"({"collection":"c","update":"$set"})", 400,
       R"({"error":"update document required"})"},
      {"update reserved", "/api/doc/update", R"({"collection":"_quorl_stores","update":{}})", 400,
       R"({"error":"\"_quorl_stores\" is reserved: only console writes it"})"},
      {"delete reserved cursor", "/api/doc/delete", R"({"collection":"pipelines.cursors.x"})", 400,
       R"({"error":"\"pipelines.cursors.x\" is reserved: only pipelines writes it"})"},
      {"put reserved", "/api/doc/put", R"({"collection":"_quorl_filters","document":{"a":1}})", 400,
       R"({"error":"\"_quorl_filters\" is reserved: only console writes it"})"},
      // A specification put by hand would skip the decisions' own checks
      // and fail every later use.
      {"put a decision by hand", "/api/doc/put", R"({"collection":"_quorl_decisions","document":{"name":"x"}})", 400,
       R"({"error":"\"_quorl_decisions\": document 0: decision name \"\": lower-case letters, digits, - and _, up to 64"})"},
      {"put not JSON", "/api/doc/put", R"({"collection":"c","documents":[)", 400,
       json::Value{{"error", bigNote}}.dump()},
      {"put a list body", "/api/doc/put", R"([{"collection":"c"}])", 400, json::Value{{"error", bigNote}}.dump()},
      {"put a document no filter could name", "/api/doc/put", R"({"collection":"c","document":{"_id":"n\u0000"}})", 400,
       R"({"error":"document 0: _id cannot hold a NUL character"})"},
      {"find with an unknown type", "/api/doc/find", R"({"collection":"c","filter":{"$not":{"n":{"$type":"strin"}}}})",
       400,
       R"({"error":"field \"n\": $type \"strin\" names no type; use a name (double, string, object, array, bool, null, int, long, decimal, number), its number or a non-empty list of them"})"},
      {"delete with an unknown type", "/api/doc/delete", R"({"collection":"c","filter":{"$not":{"n":{"$type":99}}}})",
       400,
       R"({"error":"field \"n\": $type 99 names no type; use a name (double, string, object, array, bool, null, int, long, decimal, number), its number or a non-empty list of them"})"},
      {"find filter as a list", "/api/doc/find", R"({"collection":"c","filter":[{"_id":"a"}]})", 400,
       R"({"error":"filter must be an object"})"},
      {"put empty list beats document", "/api/doc/put", R"({"collection":"c","documents":[],"document":{"_id":"z"}})",
       200, R"({"ids":[]})"},
      {"put documents null takes document", "/api/doc/put",
       R"({"collection":"c", "documents" : null , "document" : {"_id":"d" , "n" : 4 } })", 200,
       R"({"ids":["d"]})"},
      {"put skips what is not an object", "/api/doc/put",
       R"({"collection":"c","documents":[{"_id":"e"},5,null,"s",[1],{"_id":"f"}]})", 200,
       R"({"ids":["e","f"],"skipped":[1,2,3,4]})"},
      {"aggregate body not JSON", "/api/doc/aggregate", "{", 400,
       R"x({"error":"invalid JSON body (or larger than the 1048576-byte limit)"})x"},
      {"compact without collection", "/api/doc/compact", "{}", 400,
       R"x({"error":"collection required (and not reserved)"})x"},
      {"compact reserved", "/api/doc/compact", R"({"collection":"_kafka_offsets"})", 400,
       R"x({"error":"collection required (and not reserved)"})x"},
      {"createIndexes empty", "/api/doc/createIndexes", R"({"collection":"c","indexes":[]})", 400,
       R"({"error":"createIndexes needs \"indexes\": a list of {key, name?, unique?, partialFilterExpression?, expireAfterSeconds?, weights?}"})"},
      {"createIndexes one object", "/api/doc/createIndexes", R"({"collection":"c","indexes":{"key":{"n":1}}})", 400,
       R"({"error":"createIndexes needs \"indexes\": a list of {key, name?, unique?, partialFilterExpression?, expireAfterSeconds?, weights?}"})"},
      {"dropIndex unknown", "/api/doc/dropIndex", R"({"collection":"c","index":"","name":"nope"})", 400,
       R"({"error":"no index named \"nope\" on c"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This goes through the handler in process and not over a socket, which is enough here because
    // the bodies are short and the reply is what matters.
    Answer a = post(s, row.path, row.body);
    EXPECT_EQ(a.Status, row.status) << a.Body;
    EXPECT_EQ(a.Body, row.want);
  }
  // The refused writes changed nothing; the accepted ones wrote d, e, f.
  EXPECT_EQ(idsOf(parse(post(s, "/api/doc/find", R"({"collection":"c"})").Body)["documents"]),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // A delete without a filter still means every document.
  EXPECT_EQ(post(s, "/api/doc/delete", R"({"collection":"c"})").Body, R"({"deleted":6})");
}

// The document routes, as the dispatch table names them.
std::vector<std::string> docRoutes() {
  // Reads the routes from the source of the dispatch table, so a document route added there is
  // tested without a change here. If the file cannot be opened the text is empty and the list
  // comes back empty; the caller checks its size for that reason.
  std::ifstream in(QUORL_DISPATCH_SOURCE);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> out;
  // The mark matches an entry only when it is written as an opening brace directly followed by the
  // quoted path. If the table's layout changes, the entries are no longer found.
  const std::string src = text.str(), mark = "{\"/api/doc/";
  // Adding 2 steps over the brace and the quote. For {"/api/doc/find" at position 0 the path
  // starts at 2 and its closing quote is at 15, so the length is 15 - 0 - 2 = 13. The next search
  // starts one further on, so the same entry is not found twice.
  for (size_t at = src.find(mark); at != std::string::npos; at = src.find(mark, at + 1))
    out.push_back(src.substr(at + 2, src.find('"', at + 2) - at - 2));
  return out;
}

// A body that cannot be read is refused on every document route, over a
// socket: never read as an empty request. A find of $in over 90,000 ids
// (one of them a match) past the cap used to answer {"count":0}, a filter
// holding the byte 0xFF the same, and a delete {"deleted":0}.
TEST(Docs, UnreadableBodiesRefusedOnEveryRoute) {
  Console c(testing::NewStore("unreadable"));
  ASSERT_EQ(post(c.srv, "/api/doc/put", R"({"collection":"c","documents":[{"_id":"a"},{"_id":"b"}]})").Status, 200);
  const std::vector<std::string> routes = docRoutes();
  // Without this floor an empty list would skip the loops below and the test would pass without
  // sending one body.
  ASSERT_GE(routes.size(), 14u) << "the dispatch table's document routes were not found";

  const std::string dir = repo::testing::TempDir("bodies");
  // Writes the body to a file and returns its path with the "@" that makes curl read it from
  // there. The stream is a temporary that closes at the end of its statement, so the bytes are on
  // disk before curl starts. Binary mode keeps them exactly as given.
  auto file = [&](const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << body;
    return "@" + path;
  };
  // The list opens with "a", a document that exists. A delete that ran with this filter would take
  // it, and the count at the end would show that.
  std::string ids = R"("a")";
  // Each entry is a comma, two quotes and eleven characters, 14 bytes in all. 90,000 of them make
  // 1,260,000 bytes, which is past the 1,048,576-byte cap. Counting from 1,000,000 keeps the ids
  // at seven digits and the size easy to work out.
  for (int i = 0; i < 90000; ++i) ids += ",\"doc-" + std::to_string(1000000 + i) + "\"";  // 1.2 MB
  const std::string big = file("big.json", R"({"collection":"c","filter":{"_id":{"$in":[)" + ids + "]}}}");
  // An ordinary literal and not a raw one, because the \xff escape must become a single byte. That
  // byte cannot occur in UTF-8 text, while the rest of the body is well-formed JSON.
  const std::string badUTF8 = file("ff.json", "{\"collection\":\"c\",\"filter\":{\"_id\":\"\xff\"}}");
  const std::string cutText = file("cut.json", R"({"collection":"c","filter":{"_id":)");
  // This one is valid JSON, so it is refused for its shape and not by the parser.
  const std::string list = file("list.json", R"([{"collection":"c"}])");
  struct Body {
    const char* what;
    std::string file;
    int status;
  };
  // Length is reported as 413 and the three kinds of unreadable content as 400, so a client can
  // tell whether to send less or to send something else.
  const Body bodies[] = {{"over the cap", big, 413}, {"not UTF-8", badUTF8, 400}, {"not JSON", cutText, 400},
                         {"not an object", list, 400}};
  for (const auto& route : routes) {
    for (const auto& body : bodies) {
      // The put route's cap is 256 MiB: a body past it is no test to send.
      if (route == "/api/doc/put" && body.status == 413) continue;
      Got got = Curl({"-H", "Content-Type: application/json", "--data-binary", body.file, c.URL(route)});
      EXPECT_EQ(got.status, body.status) << route << ", a body " << body.what << ": " << got.body;
      // The status alone would not do: the reply must also carry an error, so that a client which
      // looks only at the body cannot take it for an empty result.
      EXPECT_NE(got.body.find("\"error\""), std::string::npos) << route << ", a body " << body.what << ": " << got.body;
    }
  }
  // The delete route was among those tried. Both documents must still be there, which shows that
  // no refused body was run as a request without a filter.
  EXPECT_EQ(countOf(c.srv, "c"), 2) << "a refused delete took documents";
  // Within the cap, the same $in finds its match.
  std::string some = R"("a")";
  // A thousand short entries come to less than 10 KB, far below the cap. None of the added ids
  // exists, so the count of 1 can only come from "a".
  for (int i = 0; i < 1000; ++i) some += ",\"id" + std::to_string(i) + "\"";
  Got found = Curl({"-H", "Content-Type: application/json", "--data-binary",
                    file("some.json", R"({"collection":"c","filter":{"_id":{"$in":[)" + some + "]}}}"),
                    c.URL("/api/doc/count")});
  EXPECT_EQ(found.body, R"({"count":1})");
}

// A client that sent more than the route may read: the reader stops at the
// limit the route asked for and says so, as the socket's reader does. (Its
// bytes are only the opening of such a body: 256 MiB of them would change
// nothing here but the time.)
class OverLimit final : public Request {
 public:
  // Holds the limit the route passed to ReadBody. It stays -1 if the body was never asked for,
  // which the test's comparison would show.
  int64_t asked = -1;
  // The content type is set to JSON so that the request passes the type check and the refusal can
  // only come from the length of the body.
  OverLimit() {
    Method = "POST";
    Target = "/api/doc/put";
    Header.emplace("host", "127.0.0.1");
    Header.emplace("content-type", "application/json");
  }
  // Succeeds as a read and reports the excess through cut alone. A route that looked only at the
  // result would go on to parse this opening of a document, so the test depends on the flag being
  // honoured.
  b::Result<std::string> ReadBody(int64_t limit, bool& cut) override {
    asked = limit;
    cut = true;
    return std::string(R"({"collection":"c","document":{"pad":")") + std::string(4096, 'x');
  }
};

// Keeps a reply in memory for a test that calls Dispatch directly. A reply may come whole through
// Send or in pieces through Begin, Write and End; either way it ends up in status and body.
class Collected final : public Reply {
 public:
  int status = 0;
  std::string body;
  // Sets the body where Write appends to it. Both copy the text, because a view is good only while
  // the caller's buffer lives. Send and Begin mark the reply as started, so the dispatcher can see
  // that an answer has gone out.
  b::Status Send(int st, std::string_view text) override {
    started_ = true;
    status = st;
    body = text;
    return b::Ok();
  }
  b::Status Begin(int st) override {
    started_ = true;
    status = st;
    return b::Ok();
  }
  b::Status Write(std::string_view chunk) override {
    body += chunk;
    return b::Ok();
  }
  b::Status End() override { return b::Ok(); }
};

// A reserved collection's writes go through the checks of the component
// that owns it, whatever route they take: hostile bodies over a socket are
// refused with the owner's reason and leave nothing behind, what the owner
// accepts is stored as the owner stores it.
TEST(Docs, ReservedWritesGoThroughTheirOwners) {
  Console c(testing::NewStore("owners"));
  // A small spec that is valid: one source, one target and a link between them. Its opening must
  // keep its exact length, because a row below makes a second spec by replacing the four
  // characters at offset 21, which are the name "tidy".
  const std::string spec =
      R"({"version":1,"name":"tidy","nodes":[{"id":"s","type":"source","attrs":{"collection":"things"}},)"
      R"({"id":"t","type":"target","attrs":{"collection":"ledger"}}],"links":[{"from":"s","to":"t"}]})";
  // The value alone is 1,048,576 bytes, so the document around it is just over the owner's limit
  // for one document. The put route itself takes far longer bodies, so the refusal must come from
  // the owner.
  const std::string big = std::string(size_t{1} << 20, 'x');
  // 150 levels are within what the JSON reader accepts, so this body reaches the owner, which
  // refuses a list where a name belongs. The 5,000 levels of the next value exceed the reader's
  // limit of 1,000, and that body is refused before any owner sees it.
  const std::string deep = std::string(150, '[') + std::string(150, ']');
  const std::string deeper = std::string(5000, '[') + std::string(5000, ']');
  struct Row {
    std::string name, path, body, want;  // want: the reply's error, or the whole reply
  };
  // A wanted text that starts with a brace is the whole reply of an accepted write; any other is
  // the beginning of the error, which leaves the details after "not saved: " open. The row with a
  // good spec beside a bad one also shows that a batch is refused as a whole: tidy2 must not
  // appear in the collection afterwards. Updates are refused even where puts are allowed, because
  // the owner checks complete documents and not changes to them.
  const std::vector<Row> rows = {
      {"a pipeline spec", "/api/doc/put",
       R"({"collection":"pipelines","documents":[{"_id":"tidy","kind":"pipeline-spec","spec":)" + spec +
           R"(,"ts":5}]})",
       R"({"ids":["tidy"]})"},
      {"a spec without a target", "/api/doc/put",
       R"({"collection":"pipelines","document":{"_id":"half","kind":"pipeline-spec","spec":)"
       R"({"name":"half","nodes":[{"id":"s","type":"source","attrs":{"collection":"a"}}]}}})",
       "\"pipelines\": document 0: pipeline \"half\": spec has structural errors \u2014 not saved: "},
      {"a spec whose steps loop", "/api/doc/put",
       R"({"collection":"pipelines","document":{"_id":"loop","kind":"pipeline-spec","spec":{"name":"loop",)"
       R"("nodes":[{"id":"s","type":"source","attrs":{"collection":"a"}},{"id":"m","type":"map"},)"
       R"({"id":"n","type":"map"},{"id":"t","type":"target","attrs":{"collection":"b"}}],)"
       R"("links":[{"from":"s","to":"m"},{"from":"m","to":"n"},{"from":"n","to":"m"},{"from":"n","to":"t"}]}}})",
       "\"pipelines\": document 0: pipeline \"loop\": spec has structural errors \u2014 not saved: "},
      {"a store root outside", "/api/doc/put",
       R"({"collection":"pipelines","document":{"_id":"out","kind":"pipeline-spec","spec":{"name":"out",)"
       R"("nodes":[{"id":"s","type":"source","attrs":{"collection":"a"}},)"
       R"({"id":"t","type":"target","attrs":{"kind":"store","store":"file:///srv/../../etc"}}],)"
       R"("links":[{"from":"s","to":"t"}]}}})",
       "\"pipelines\": document 0: pipeline \"out\": spec has structural errors \u2014 not saved: "},
      {"a spec of another name", "/api/doc/put",
       R"({"collection":"pipelines","document":{"_id":"other","kind":"pipeline-spec","spec":)" + spec + "}}",
       "\"pipelines\": document 0: _id must be the pipeline's name \"tidy\""},
      {"no kind", "/api/doc/put", R"({"collection":"pipelines","document":{"_id":"tidy","spec":)" + spec + "}}",
       "\"pipelines\": document 0: kind must be \"pipeline-spec\""},
      {"a stray key", "/api/doc/put",
       R"({"collection":"pipelines","document":{"kind":"pipeline-spec","spec":)" + spec + R"(,"run":"rm -rf /"}})",
       "\"pipelines\": document 0: \"run\" is not a key of a pipeline spec document"},
      {"a spec that is text", "/api/doc/put",
       R"({"collection":"pipelines","document":{"kind":"pipeline-spec","spec":"{}"}})",
       "\"pipelines\": document 0: spec must be an object"},
      {"a good spec beside a bad one", "/api/doc/put",
       R"({"collection":"pipelines","documents":[{"_id":"tidy2","kind":"pipeline-spec","spec":)" +
           std::string(spec).replace(21, 4, "tidy2") + R"(},{"kind":"pipeline-spec"}]})",
       "\"pipelines\": document 1: spec must be an object"},
      {"a huge spec", "/api/doc/put",
       R"({"collection":"pipelines","document":{"kind":"pipeline-spec","spec":{"name":")" + big + R"("}}})",
       "\"pipelines\": document 0 is longer than 1048576 bytes"},
      {"a deep spec", "/api/doc/put",
       R"({"collection":"pipelines","document":{"kind":"pipeline-spec","spec":{"name":)" + deep + "}}}",
       "\"pipelines\": document 0: spec: name: want a text, not a list"},
      {"a spec deeper than any body", "/api/doc/put",
       R"({"collection":"pipelines","document":{"kind":"pipeline-spec","spec":{"name":)" + deeper + "}}}",
       "invalid JSON body: json: nested deeper than 1000 levels"},
      {"a not-object", "/api/doc/put", R"({"collection":"pipelines","documents":[5]})",
       "\"pipelines\": document 0 is not an object"},
      {"an update of a spec", "/api/doc/update",
       R"({"collection":"pipelines","filter":{"_id":"tidy"},"update":{"$set":{"spec.nodes":[]}}})",
       "\"pipelines\" is reserved: a document there changes by a put of the whole of it (a pipeline spec document "
       "{_id, kind: \"pipeline-spec\", spec}), which pipespec checks"},

      {"a library record", "/api/doc/put",
       R"({"collection":"_quorl_libraries","document":{"library":"zoo","address":"zoo.example:47910","note":"n"}})",
       R"({"ids":["zoo@zoo.example:47910"]})"},
      {"a library named outside", "/api/doc/put",
       R"({"collection":"_quorl_libraries","document":{"library":"../../etc","address":"h:1"}})",
       "\"_quorl_libraries\": document 0: the library name is not usable as a directory name"},
      {"a library at no port", "/api/doc/put",
       R"({"collection":"_quorl_libraries","document":{"library":"zoo","address":"h:99999"}})",
       "\"_quorl_libraries\": document 0: address must be host:port"},
      {"a library of another id", "/api/doc/put",
       R"({"collection":"_quorl_libraries","document":{"_id":"x","library":"zoo","address":"h:1"}})",
       "\"_quorl_libraries\": document 0: _id must be \"zoo@h:1\" (the library @ its address)"},
      {"a library with a program", "/api/doc/put",
       R"({"collection":"_quorl_libraries","document":{"library":"zoo","address":"h:1","program":"/bin/sh"}})",
       "\"_quorl_libraries\": document 0: \"program\" is not a key of a library record"},
      {"a library with a long note", "/api/doc/put",
       R"({"collection":"_quorl_libraries","document":{"library":"zoo","address":"h:1","note":")" +
           std::string(1001, 'n') + R"("}})",
       "\"_quorl_libraries\": document 0: the note is longer than 1000 bytes"},
      {"an update of a library", "/api/doc/update",
       R"({"collection":"_quorl_libraries","update":{"$set":{"library":"../x"}}})",
       "\"_quorl_libraries\" is reserved: a document there changes by a put of the whole of it (a library record "
       "{library, address} or {link}), which console checks"},

      {"a decision", "/api/doc/put", R"({"collection":"_quorl_decisions","document":{"_id":"spam","type":"noul"}})",
       R"({"ids":["spam"]})"},
      {"a choice of one", "/api/doc/put",
       R"({"collection":"_quorl_decisions","document":{"_id":"pick","type":"choice","options":["a"]}})",
       "\"_quorl_decisions\": document 0: a choice needs 2\u2013255 options, got 1"},
      {"a decision deleted by hand", "/api/doc/delete", R"({"collection":"_quorl_decisions","filter":{}})",
       "\"_quorl_decisions\" is reserved: only decisions writes it"},
      {"offsets by hand", "/api/doc/put", R"({"collection":"main._kafka_offsets","document":{"_id":"g:t:0"}})",
       "\"main._kafka_offsets\" is reserved: only ingest writes it"},
      {"a policy by hand", "/api/doc/update", R"({"collection":"collections.policy","update":{"$set":{"a":1}}})",
       "\"collections.policy\" is reserved: only policies writes it"},
  };
  const std::string dir = repo::testing::TempDir("owner-bodies");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Through a file: a body of a mebibyte is longer than one argument may be.
    const std::string file = dir + "/body.json";
    // Each row overwrites the same file, so it must be written in full before curl is started on
    // it. A failed write stops the test, since curl would otherwise send the previous row's body.
    ASSERT_TRUE(b::WriteFileAtomic(file, row.body, 0600));
    Got g = Curl({"-H", "Content-Type: application/json", "--data-binary", "@" + file, c.URL(row.path)});
    // Errors begin with a quoted collection name or a word, so the opening brace is enough to tell
    // the two kinds of row apart.
    if (row.want.starts_with("{")) {
      EXPECT_EQ(g.body, row.want);
      continue;
    }
    json::Value v = parse(g.body);
    ASSERT_TRUE(v.contains("error")) << g.body;
    EXPECT_TRUE(v["error"].get<std::string>().starts_with(row.want)) << v["error"];
  }

  // What the owners took reads back as they store it; nothing refused left
  // a document, and the stores of their own read what was put.
  json::Value specs = parse(post(c.srv, "/api/doc/find", R"({"collection":"pipelines"})").Body)["documents"];
  // Only the first row's spec may be here. The check is fatal because the lines below read the
  // first element.
  ASSERT_EQ(idsOf(specs), std::vector<std::string>{"tidy"}) << specs.dump();
  EXPECT_EQ(specs[0]["kind"], "pipeline-spec");
  // The row sent "ts":5. Finding another value shows that the document was written by the pipeline
  // store's own save and not copied in as it was sent.
  EXPECT_NE(specs[0]["ts"], 5) << "the pipeline store stamps its own save time";
  // Reads through the pipeline and library routes as well as through find. A document that find
  // returns but its owner's listing does not would mean that it was stored in a form the owner
  // cannot use.
  json::Value listed = parse(get(c.srv, "/api/pipelines").Body);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "tidy");
  json::Value libs = parse(get(c.srv, "/api/libraries").Body);
  ASSERT_EQ(libs.size(), 1u) << libs.dump();
  EXPECT_EQ(libs[0]["_id"], "zoo@zoo.example:47910");
  EXPECT_EQ(libs[0]["note"], "n");
  EXPECT_EQ(idsOf(parse(post(c.srv, "/api/doc/find", R"({"collection":"_quorl_decisions"})").Body)["documents"]),
            std::vector<std::string>{"spam"});

  // A spec or a record may go; the listing shows both collections, whose
  // writes are a person's through their owners.
  json::Value tables = parse(get(c.srv, "/api/tables").Body)["collections"];
  std::set<std::string> names;
  for (const auto& t : tables) names.insert(t["name"].get<std::string>());
  // The listing may name a collection with or without its ".collection" suffix, so both spellings
  // are accepted here and both are ruled out for the decisions below.
  EXPECT_TRUE(names.contains("pipelines.collection") || names.contains("pipelines")) << tables.dump();
  EXPECT_FALSE(names.contains("_quorl_decisions.collection") || names.contains("_quorl_decisions")) << tables.dump();
  // A delete by hand is allowed for pipelines and libraries, where a removal leaves no
  // half-checked document behind. The decisions table row above shows the opposite case, where the
  // same route refuses.
  EXPECT_EQ(curlPost(c, "/api/doc/delete", R"({"collection":"pipelines","filter":{"_id":"tidy"}})").body,
            R"({"deleted":1})");
  EXPECT_EQ(curlPost(c, "/api/doc/delete", R"({"collection":"_quorl_libraries","filter":{}})").body,
            R"({"deleted":1})");

  // Nor does a file of a reserved collection's name come in by upload, or
  // go by removal.
  Got up = Curl({"--data-binary", "{}", c.URL("/api/add?name=pipelines.collection")});
  // The name is checked with its file suffix, so writing the collection's file directly does not
  // get round the rules for its documents.
  EXPECT_EQ(up.status, 400);
  EXPECT_EQ(up.body, R"({"error":"\"pipelines.collection\" belongs to a reserved collection"})");
  // The removal route is given a hash and no name. To refuse it, the server has to find out that
  // the hash belongs to the reserved collection, so the test looks up the real one first.
  auto manifest = c.srv.Repo->ResolveRef("_quorl_decisions.collection");
  ASSERT_TRUE(manifest);
  Got rm = curlPost(c, "/api/rm", json::Value{{"hash", *manifest}}.dump());
  EXPECT_EQ(rm.status, 400);
  EXPECT_EQ(rm.body, R"({"error":"\"_quorl_decisions.collection\" belongs to a reserved collection"})");
  // Reading the decision back shows that the refused removal left the collection whole.
  EXPECT_EQ(idsOf(parse(post(c.srv, "/api/doc/find", R"({"collection":"_quorl_decisions"})").Body)["documents"]),
            std::vector<std::string>{"spam"});
}

// Checks the limit the put route asks for, what it says when a body exceeds it, and that the
// content type is checked as well.
TEST(Docs, PutBodyCapAndType) {
  Console c(testing::NewStore("put"));
  Server& s = c.srv;

  OverLimit req;
  Collected rep;
  (void)s.Handler();  // builds the table
  // Dispatch is called directly because the in-process helper hands over a complete body and could
  // not report one that was cut.
  Dispatch(s, req, rep);
  EXPECT_EQ(req.asked, 268435456);
  EXPECT_EQ(rep.status, 413);
  // The text contains a closing bracket followed by a quote, which would end a plain raw literal
  // early; the x in the delimiter prevents that.
  EXPECT_EQ(rep.body, R"x({"error":"invalid JSON body (or larger than the 268435456-byte limit)"})x");

  // Neither "documents" nor "document" is present. That is a put of nothing, answered with an
  // empty list of ids and not with an error.
  Answer plain = post(s, "/api/doc/put", "{\"collection\":\"c\"}");
  EXPECT_EQ(plain.Body, R"({"ids":[]})");
  // The same path with a well-formed body but no content type set, so the 415 can only be about
  // the type.
  InRequest text;
  text.Method = "POST";
  text.Target = "/api/doc/put";
  text.Body = R"({"collection":"c","document":{}})";
  EXPECT_EQ(s.Handler()(text).Status, 415);
}

// A put to a collection that someone watches is announced twice: once with the documents as they
// came, and once with the documents as they were stored.
TEST(Docs, SubscribersGetTheMapPathAndBothAnnouncements) {
  struct Heard {
    std::string coll;
    std::vector<std::string> docs;
    bool written;
  };
  // The hook appends to the list on whichever thread handles the put, so the list is guarded. Both
  // are declared before the console and so are destroyed after it; the hooks hold references to
  // them.
  std::mutex mu;
  std::vector<Heard> heard;
  Console c(testing::NewStore("subs"), [&](Server& s) {
    // The server asks this first. Answering true for one collection lets the test show that the
    // other one causes no announcement.
    s.SubsWant = [](const std::string& coll) { return coll == "watched"; };
    s.Publish = [&](const std::string& coll, const std::vector<std::string>& docs, bool written) {
      std::lock_guard lk(mu);
      heard.push_back({coll, docs, written});
    };
  });
  Answer a = post(c.srv, "/api/doc/put", R"({"collection":"watched","documents":[{"_id":"a","v":1},3,{"v":2}]})");
  json::Value reply = parse(a.Body);
  ASSERT_EQ(reply["ids"].size(), 2u) << a.Body;
  // The 3 stands at position 1 of the list that was sent. It gets no id, so the ids of the reply
  // line up with the accepted documents and not with the request.
  EXPECT_EQ(reply["skipped"], json::Value({1}));
  // The second document came without an _id, so this is the one the server made. The stored
  // announcement below must carry the same one.
  const std::string made = reply["ids"][1];

  // Unwatched collections take the raw path and announce nothing.
  EXPECT_EQ(post(c.srv, "/api/doc/put", R"({"collection":"quiet","document":{"_id":"q"}})").Body, R"({"ids":["q"]})");

  std::lock_guard lk(mu);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].coll, "watched");
  // The first announcement has written false and holds the documents as sent: no made id, no _ts,
  // and without the skipped 3.
  EXPECT_FALSE(heard[0].written);
  EXPECT_EQ(heard[0].docs, (std::vector<std::string>{R"({"_id":"a","v":1})", R"({"v":2})"}));
  EXPECT_TRUE(heard[1].written);
  ASSERT_EQ(heard[1].docs.size(), 2u);
  json::Value second = parse(heard[1].docs[1]);
  EXPECT_EQ(second["_id"], made);
  EXPECT_EQ(second["v"], 2);
  EXPECT_GT(second["_ts"].get<int64_t>(), 0);
  // Both documents of one put share one timestamp, so a subscriber can see that they belong
  // together.
  EXPECT_EQ(parse(heard[1].docs[0])["_ts"], second["_ts"]);
}

// Maintenance takes turns through one flag on the server. A compaction that finds the flag taken
// is refused at once with 409 and does not wait.
TEST(Docs, CompactionWaitsForNoOtherMaintenance) {
  Console c(testing::NewStore("maint"));
  ASSERT_EQ(post(c.srv, "/api/doc/put", R"({"collection":"c","document":{"_id":"a"}})").Status, 200);
  {
    // What a table offload holds while it runs.
    MaintenanceTurn offload(c.srv);
    // While the first turn lives, a second attempt on the same server does not get hold of it, and
    // neither does the route below.
    ASSERT_TRUE(offload.Held());
    MaintenanceTurn second(c.srv);
    EXPECT_FALSE(second.Held());
    Got busy = curlPost(c, "/api/doc/compact", R"({"collection":"c"})");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, R"({"error":"maintenance already running here; try again when it finishes"})");
  }
  // Both turns have ended with the block. Zero shows that the holder gave the flag back and that
  // the turn which never held it did not lower the count a second time.
  EXPECT_EQ(c.srv.maintainBusy.load(), 0);
  json::Value done = parse(curlPost(c, "/api/doc/compact", R"({"collection":"c"})").body);
  EXPECT_TRUE(done.contains("folded")) << done.dump();
  // A compaction that fails gives the flag back as well.
  json::Value failed = parse(post(c.srv, "/api/doc/compact", R"({"collection":"never-made"})").Body);
  EXPECT_EQ(c.srv.maintainBusy.load(), 0) << failed.dump();
}

// A collection written on another node whose catalogue this node learned
// without its members' blobs.
struct Unheld {
  // Two separate stores play the two nodes. The collection is written in "there"; "here" gets to
  // know of it without its data.
  std::shared_ptr<repo::Repo> here = testing::NewStore("here");
  std::shared_ptr<repo::Repo> there = testing::NewStore("there");
  std::string member;

  // Builds the state in steps: write two documents on one store, note the member that holds them,
  // pass on the operations, then copy the catalogue blob alone. The checks are EXPECT because the
  // fatal macros cannot be used in a constructor.
  Unheld() {
    auto put = ds::DocPut(*there, "away", {json::Value{{"_id", "x"}, {"n", 1}}, json::Value{{"_id", "y"}, {"n", 2}}});
    EXPECT_TRUE(put) << put.error().Message();
    auto cm = ds::collectionMembers(*there, "away", false);
    EXPECT_TRUE(cm && *cm);
    member = (*cm)->Members.at(0);
    // An empty starting point asks for the operations from the beginning, so the other store
    // learns of the collection in one go.
    auto ops = there->OpsSince({});
    EXPECT_TRUE(ops) << ops.error().Message();
    (void)here->IngestOps(*ops);
    // LatestHash names the catalogue, which lists the members. Importing it and nothing more is
    // what makes the collection known here but not readable.
    auto st = here->ImportBlob((*cm)->LatestHash, there->BlobPath((*cm)->LatestHash));
    EXPECT_TRUE(st) << st.error().Message();
    // Guards the premise of the tests that use this: if the member had come along, their reads
    // would succeed for the wrong reason.
    EXPECT_FALSE(here->HasBlobLocal(member));
  }
};

// Follows reads of such a collection through three situations: no way to fetch, a peer that
// answers in this node's place, and a peer that fails.
TEST(Docs, MembersHeldElsewhere) {
  Unheld u;
  const std::string local = "collection needs every member local — fetch 1 missing (" + u.member.substr(0, 10) + "…)";
  // A read that cannot fetch what it needs says where it is held and how
  // to bring it here.
  const std::string held = local + "; held on " + u.there->Config.NodeID.substr(0, 12) + "; fetching them here failed: member " +
                           u.member.substr(0, 10) +
                           ": no peer to fetch from — \"replicate here\" on the data page, or a sync with that node, "
                           "brings them";
  {
    Console c(u.here);
    Got find = curlPost(c, "/api/doc/find", R"({"collection":"away"})");
    EXPECT_EQ(find.status, 409);
    EXPECT_EQ(parse(find.body), json::Value({{"error", held}}));
    // A sample is taken from the members that are held here and does not try to fetch, so it gives
    // its own shorter error.
    EXPECT_EQ(parse(post(c.srv, "/api/doc/sample", R"({"collection":"away"})").Body),
              json::Value({{"error", "no members held locally"}}));
    // A delete must see every member as well: it fetches them as a find
    // does, and says the same when it cannot.
    Got del = curlPost(c, "/api/doc/delete", R"({"collection":"away"})");
    EXPECT_EQ(del.status, 409);
    EXPECT_EQ(parse(del.body), json::Value({{"error", held}}));
  }
  struct Asked {
    std::string coll, filter;
    int64_t limit;
    bool countOnly;
  };
  // Declared before the console, as is the failure switch, because the hook keeps references to
  // both. That also lets the test turn the same hook from success to failure later on.
  std::vector<Asked> asked;
  bool fail = false;
  Console c(u.here, [&](Server& s) {
    // Given this hook, the routes put the question to another node when members are absent here.
    // The reply has one document but a count of 2, so the two routes can be seen to use different
    // fields of it.
    s.RemoteDocFind = [&](const std::string& coll, const std::string& filter, int64_t limit,
                          bool countOnly) -> b::Result<RemoteFound> {
      asked.push_back({coll, filter, limit, countOnly});
      if (fail) return b::Failf("peer went away");
      return RemoteFound{R"([{"_id":"x","n":1}])", "[]", 2, "there"};
    };
  });
  // The reply names who answered, which tells the client that the documents were not read from
  // this node.
  EXPECT_EQ(post(c.srv, "/api/doc/find", R"({"collection":"away","filter":{"n":1},"limit":3})").Body,
            R"({"answeredBy":"there","documents":[{"_id":"x","n":1}]})");
  EXPECT_EQ(post(c.srv, "/api/doc/count", R"({"collection":"away"})").Body, R"({"answeredBy":"there","count":2})");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].filter, R"({"n":1})");
  EXPECT_EQ(asked[0].limit, 3);
  EXPECT_FALSE(asked[0].countOnly);
  // A request without a filter is passed on as an empty object, so the other node receives a
  // filter it can parse in either case.
  EXPECT_EQ(asked[1].filter, "{}");
  EXPECT_TRUE(asked[1].countOnly);

  // With the peer failing, find reports the local reason followed by the remote one. Count ends
  // with the message of a failed fetch and does not mention the peer.
  fail = true;
  EXPECT_EQ(parse(post(c.srv, "/api/doc/find", R"({"collection":"away"})").Body),
            json::Value({{"error", local + "; remote: peer went away"}}));
  EXPECT_EQ(parse(post(c.srv, "/api/doc/count", R"({"collection":"away"})").Body), json::Value({{"error", held}}));
}

// Right after a sync the collection is listed here but its members are
// held where they were written: the first find and count fetch the members
// they resolve and answer, as a read after "replicate here" does.
TEST(Docs, AReadFetchesTheMembersItNeeds) {
  Unheld u;
  // The fetch function is shared by the whole process, and the one set here refers to variables of
  // this test. It must be put back before they go out of scope, or a later test would call into
  // dead objects.
  const lake::ReplicateFetchFn saved = lake::replicateFetchFn;
  std::vector<std::string> fetched;
  // Notes the hash asked for, then copies the blob straight from the other store's file, which
  // takes the place of a transfer between nodes.
  lake::replicateFetchFn = [&](repo::Repo& r, std::string_view hash) -> b::Status {
    fetched.emplace_back(hash);
    return r.ImportBlob(std::string(hash), u.there->BlobPath(std::string(hash)));
  };
  Console c(u.here);
  // The count runs first and brings the member in. Both documents have n of at least 1, so it
  // answers 2; the find then reads the same member for the one with n equal to 2.
  Got count = curlPost(c, "/api/doc/count", R"({"collection":"away","filter":{"n":{"$gte":1}}})");
  Got find = curlPost(c, "/api/doc/find", R"({"collection":"away","filter":{"n":2}})");
  lake::replicateFetchFn = saved;
  EXPECT_EQ(count.status, 200) << count.body;
  EXPECT_EQ(count.body, R"({"count":2})");
  EXPECT_EQ(find.status, 200) << find.body;
  EXPECT_EQ(find.body, R"({"documents":[{"_id":"y","n":2}]})");
  // One fetch for two reads shows that the first one left the blob in the local store and that the
  // second did not ask again.
  EXPECT_EQ(fetched, std::vector<std::string>{u.member}) << "the missing member once, and nothing else";
  EXPECT_TRUE(u.here->HasBlobLocal(u.member));
}

// SQL over a collection that is listed here never says it does not exist:
// the members it names are fetched, and when they cannot be, it says why.
TEST(Docs, SQLOverAListedCollectionFetchesOrSaysWhy) {
  // The same store is queried twice, first with no way to fetch and then with one. The first
  // attempt must leave nothing behind that spoils the second.
  Unheld u;
  {
    Console c(u.here);
    Got refused = curlPost(c, "/api/sql", R"({"query":"SELECT count(*) AS n FROM away"})");
    // The database's own complaint about an unknown table would mislead here, because the
    // collection is known. The reply must instead say how many members are elsewhere: one, since
    // both documents were written by a single put.
    EXPECT_EQ(refused.body.find("does not exist"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find(R"(\"away\" is listed here but 1 of its members are held on other nodes)"),
              std::string::npos)
        << refused.body;
  }
  const lake::ReplicateFetchFn saved = lake::replicateFetchFn;
  lake::replicateFetchFn = [&](repo::Repo& r, std::string_view hash) -> b::Status {
    return r.ImportBlob(std::string(hash), u.there->BlobPath(std::string(hash)));
  };
  Console c(u.here);
  Got answered = curlPost(c, "/api/sql", R"({"query":"SELECT count(*) AS n FROM away"})");
  lake::replicateFetchFn = saved;
  EXPECT_EQ(answered.status, 200) << answered.body;
  // One row with one column holding 2, which matches the two documents written on the other store.
  EXPECT_NE(answered.body.find(R"("rows":[[2]])"), std::string::npos) << answered.body;
}

// ------------------------------------------------------------------ memory

// A console whose node embeds through the stand-in server.
class Memory : public ::testing::Test {
 protected:
  // Both variables must be set before a test builds its console. Port 0 lets the system choose a
  // free one, so runs side by side do not collide, and the embedding directory is a fresh one so
  // that nothing carries over between tests.
  void SetUp() override {
    embedder_ = std::make_unique<embed::standin::StandIn>(embed::standin::Behaviour{});
    const int port = embedder_->Start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    embedDir_ = std::make_unique<EnvVar>("QUORL_EMBED_DIR", repo::testing::TempDir("embed").c_str());
    env_ = std::make_unique<EnvVar>("QUORL_EMBEDDER", ("http://127.0.0.1:" + std::to_string(port)).c_str());
  }
  // The variables go first and the server last, so the environment does not point at a server that
  // has stopped. A test may already have reset env_ itself; resetting an empty pointer again does
  // nothing.
  void TearDown() override {
    env_.reset();
    embedDir_.reset();
    embedder_->Stop();
  }

  // Returns the memory events in the order the route gives them, newest first. A reply without a
  // list of events gives an empty vector, so callers that index into the result need to be sure of
  // an entry.
  std::vector<json::Value> events(Server& s) {
    json::Value v = parse(get(s, "/api/memory").Body);
    std::vector<json::Value> out;
    if (v["events"].is_array())
      for (auto& e : v["events"]) out.push_back(e);
    return out;
  }

  std::unique_ptr<embed::standin::StandIn> embedder_;
  std::unique_ptr<EnvVar> embedDir_, env_;
};

TEST_F(Memory, RememberRecallLinksAndTheirEvents) {
  Console c(testing::NewStore("mem"));
  Server& s = c.srv;
  const std::string text = "the spare key is under the blue pot";
  // The id is an "m" and the first 16 hex digits of the text's SHA-256. The same text therefore
  // gets the same id, and remembering it again adds a version to the note and not a second note.
  const std::string id = "m" + b::Sha256Hex(text).substr(0, 16);
  Got first = curlPost(c, "/api/doc/remember",
                       json::Value{{"collection", "notes"}, {"text", text}, {"meta", {{"agent", "scout"}}}}.dump());
  EXPECT_EQ(first.body, json::Value({{"id", id}}).dump());
  EXPECT_EQ(post(s, "/api/doc/remember", json::Value{{"collection", "notes"}, {"text", text}}.dump()).Body,
            first.body);
  // The row count sees both versions, while a recall shows the note once.
  EXPECT_EQ(ds::collectionRowCount(*s.Repo, "notes"), 2);  // two versions of one note

  // 5 + 700 = 705 bytes, which is longer than the 600 at which texts are cut.
  const std::string longText = "long " + std::string(700, 'z');
  ASSERT_EQ(post(s, "/api/doc/remember",
                 json::Value{{"collection", "notes"}, {"text", longText}, {"id", "long"}, {"agent", "a2"}}.dump())
                .Status,
            200);
  // With these there are seven distinct notes. That is more than the default of five, so the
  // recall below can show that the default really limits the result.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(post(s, "/api/doc/remember",
                   json::Value{{"collection", "notes"}, {"text", "filler note " + std::to_string(i)}}.dump())
                  .Status,
              200);

  // A k of 0 counts as not given and becomes 5.
  json::Value got = parse(curlPost(c, "/api/doc/recall",
                                   R"({"collection":"notes","text":"where is the spare key","k":0,"agent":"r"})")
                              .body);
  ASSERT_TRUE(got["documents"].is_array()) << got.dump();
  EXPECT_EQ(got["documents"].size(), 5u);
  EXPECT_EQ(got["documents"][0]["_id"], id);
  // The stored vector is long and of no use to a client, so it is taken out and a similarity is
  // given in its place.
  EXPECT_FALSE(got["documents"][0].contains("emb"));
  EXPECT_TRUE(got["documents"][0]["similarity"].is_number());
  for (const char* key : {"embedMs", "queryMs", "tokens"}) EXPECT_TRUE(got[key].is_number()) << key;
  // The token figure is an estimate of the reply's own size, made before the figure itself was
  // added. It has to be removed again before the estimate can be repeated.
  json::Value untokened = got;
  untokened.erase("tokens");
  EXPECT_EQ(got["tokens"], memnotes::EstimateTokensJSON(untokened));

  // Texts are cut at 600 bytes unless told otherwise.
  struct Cut {
    // Spliced in directly after the k of the request body, so it brings its own leading comma.
    std::string extra;
    size_t len;
  };
  // The ellipsis is three bytes in UTF-8 and is added after the cut, which gives 603 and 13 bytes.
  // A maxChars of -1 turns cutting off and returns all 705. The field textLen reports 705 in each
  // case, so a client can tell that a text was shortened.
  for (const Cut& cut : std::vector<Cut>{{"", 600 + std::string("…").size()},
                                        {R"(,"maxChars":-1)", longText.size()},
                                        {R"(,"maxChars":10)", 10 + std::string("…").size()}}) {
    SCOPED_TRACE(cut.extra);
    json::Value r = parse(post(s, "/api/doc/recall",
                               R"({"collection":"notes","text":"long zzz","k":1)" + cut.extra + "}")
                              .Body);
    ASSERT_EQ(r["documents"].size(), 1u) << r.dump();
    EXPECT_EQ(r["documents"][0]["_id"], "long");
    EXPECT_EQ(r["documents"][0]["text"].get<std::string>().size(), cut.len);
    EXPECT_EQ(r["documents"][0]["textLen"], longText.size());
  }

  Got links = curlPost(c, "/api/doc/links", R"({"collection":"notes","source":"nobody","agent":"l"})");
  // An unknown source is not an error: both lists are null. The reply without its token field is
  // 31 bytes long, and a quarter of that rounded up gives 8.
  EXPECT_EQ(links.body, R"({"backlinks":null,"links":null,"tokens":8})");

  // Newest first, one event per successful call.
  std::vector<json::Value> ev = events(s);
  // Two remembers of the same text, one long note, five fillers, one recall, three recalls with
  // cuts and one links call make 13 events.
  ASSERT_EQ(ev.size(), 2u + 1 + 5 + 1 + 3 + 1);
  EXPECT_EQ(ev[0]["op"], "links");
  EXPECT_EQ(ev[0]["agent"], "l");
  EXPECT_EQ(ev[0]["text"], "nobody");
  EXPECT_EQ(ev[0]["tokens"], 8);
  EXPECT_EQ(ev[0]["via"], "http");
  // Entry 0 is the links call and entries 1 to 3 are the recalls with cuts, so the recall made by
  // agent "r" is at 4.
  EXPECT_EQ(ev[4]["op"], "recall");
  EXPECT_EQ(ev[4]["agent"], "r");
  EXPECT_EQ(ev[4]["results"], 5);
  EXPECT_EQ(ev[4]["tokens"], got["tokens"]);
  EXPECT_EQ(ev.back()["op"], "remember");
  // This agent was given inside "meta", whereas the recall and links calls give it at the top
  // level. The event records it from either place.
  EXPECT_EQ(ev.back()["agent"], "scout");
  EXPECT_EQ(ev.back()["collection"], "notes");
  // Four bytes count as one token, rounded up: the text has 35 bytes, and (35 + 3) / 4 is 9.
  EXPECT_EQ(ev.back()["tokens"], int64_t((text.size() + 3) / 4));

  // Refusals record nothing.
  struct Row {
    std::string name, path, body;
    int status;
    std::string want;
  };
  // A reserved collection gets the same answer as one that is not given at all. The scatter row is
  // refused because this console was built without the hook that asks other nodes.
  for (const Row& row : std::vector<Row>{
           {"remember reserved", "/api/doc/remember", R"({"collection":"_quorl_filters","text":"t"})", 400,
            R"({"error":"collection and text required"})"},
           {"remember empty", "/api/doc/remember", R"({"collection":"notes","text":""})", 400,
            R"({"error":"collection and text required"})"},
           {"remember text as number", "/api/doc/remember", R"({"collection":"notes","text":5})", 400,
            R"({"error":"collection and text required"})"},
           {"recall without text", "/api/doc/recall", R"({"collection":"notes"})", 400,
            R"({"error":"collection and text required"})"},
           {"recall scatter without a serve loop", "/api/doc/recall",
            R"({"collection":"notes","text":"key","scatter":true})", 400,
            R"x({"error":"this node cannot scatter (no serve loop)"})x"},
           {"links without source", "/api/doc/links", R"({"collection":"notes"})", 400,
            R"({"error":"collection and source required"})"},
       }) {
    SCOPED_TRACE(row.name);
    Answer a = post(s, row.path, row.body);
    EXPECT_EQ(a.Status, row.status);
    EXPECT_EQ(a.Body, row.want);
  }
  // The size is compared with the list taken before the refusals, so an event written by any of
  // them would show.
  EXPECT_EQ(events(s).size(), ev.size());
  // The pipeline cursors are reserved for documents, not for notes.
  EXPECT_EQ(post(s, "/api/doc/remember", R"({"collection":"pipelines.cursors.x","text":"cursor note"})").Status, 200);
}

// Links are written in the text as double square brackets and refer to a note's source, not to its
// id.
TEST_F(Memory, LinksBetweenNotes) {
  Console c(testing::NewStore("links"));
  for (const auto& [id, source, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a#00", "a", "alpha opens; see [[b]] and [[c]]"}, {"b#00", "b", "beta points back to [[a]]"}}) {
    ASSERT_EQ(post(c.srv, "/api/doc/remember",
                   json::Value{{"collection", "kb"}, {"id", id}, {"text", text}, {"meta", {{"source", source}}}}.dump())
                  .Status,
              200);
  }
  json::Value got = parse(post(c.srv, "/api/doc/links", R"({"collection":"kb","source":"a"})").Body);
  // The name b has a note, so its text comes along as a hook. Nothing was remembered for c, so
  // that link has a name alone.
  EXPECT_EQ(got["links"], json::Value::parse(R"([{"hook":"beta points back to [[a]]","name":"b"},{"name":"c"}])"));
  EXPECT_EQ(got["backlinks"], json::Value::parse(R"([{"hook":"beta points back to [[a]]","name":"b"}])"));
  // The result count adds both directions: two links and one backlink.
  EXPECT_EQ(events(c.srv)[0]["results"], 3);
}

// Sixteen threads write to one collection at once. Neither a note nor its event may be lost.
TEST_F(Memory, ConcurrentRemembersEachLeaveAnEvent) {
  Console c(testing::NewStore("many"));
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // The number is captured by value because the loop changes it while the threads run. The rest is
  // captured by reference, which holds because the threads are joined before those variables go
  // away.
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, i] {
      Answer a = post(c.srv, "/api/doc/remember",
                      json::Value{{"collection", "n"}, {"text", "note number " + std::to_string(i)}}.dump());
      if (a.Status == 200 && a.Body.starts_with(R"({"id":)")) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 16);
  // A set drops repeats, so 16 distinct texts show that each call left its own event and that none
  // was written over by another.
  std::set<std::string> texts;
  for (const auto& e : events(c.srv)) texts.insert(e["text"].get<std::string>());
  EXPECT_EQ(texts.size(), 16u);
}

// Two ways of using other nodes: a recall that embeds here and searches everywhere, and one that
// is handed over whole because this node cannot embed.
TEST_F(Memory, ScatterAndForwardingHooks) {
  struct Fwd {
    std::string coll, text;
    int64_t k, maxChars;
    bool scatter;
    std::string agent;
  };
  std::vector<Fwd> forwarded;
  std::vector<std::string> scatterFilters;
  // Both consoles get the same two hooks, so which one is called depends on the request and on the
  // embedder, not on what is available.
  auto tune = [&](Server& s) {
    s.ScatterDocFind = [&](const std::string&, const std::string& filter, int64_t k) -> b::Result<Scattered> {
      scatterFilters.push_back(filter);
      EXPECT_EQ(k, 2);
      return Scattered{{{R"({"_id":"n1","text":"near","emb":[1,0]})", 0.25, 7}}, {"one", "two"}};
    };
    s.RemoteRecall = [&](const std::string& coll, const std::string& text, int64_t k, int64_t maxChars, bool scatter,
                         const std::string& agent) -> b::Result<RemoteRecalled> {
      forwarded.push_back({coll, text, k, maxChars, scatter, agent});
      return RemoteRecalled{R"([{"_id":"far","text":"t"}])", "gpu-box", 4, 6};
    };
  };
  {
    Console c(testing::NewStore("scatter"), tune);
    json::Value got =
        parse(post(c.srv, "/api/doc/recall", R"({"collection":"n","text":"near","k":2,"scatter":true})").Body);
    // The hook reported a distance of 0.25, which becomes a similarity of 1 - 0.25 = 0.75. The
    // vector is removed and the text's length added, just as for a local recall.
    EXPECT_EQ(got["documents"], json::Value::parse(R"([{"_id":"n1","similarity":0.75,"text":"near","textLen":4}])"))
        << got.dump();
    EXPECT_EQ(got["scatter"], json::Value::parse(R"({"nodes":["one","two"],"shards":2})"));
    ASSERT_EQ(scatterFilters.size(), 1u);
    // The filter passed to the hook already holds a vector, so the other nodes can search without
    // embedding the text again.
    EXPECT_TRUE(parse(scatterFilters[0])["emb"]["$similar"].is_array());
    EXPECT_TRUE(forwarded.empty());  // this node embeds itself
    EXPECT_EQ(events(c.srv)[0]["answeredBy"], "scatter/2");
  }
  // Without an embedder the whole recall goes to a node that has one.
  env_.reset();
  // A new console is needed after the variable has gone, as the first was built while an embedder
  // was still configured.
  Console c(testing::NewStore("fwd"), tune);
  json::Value got = parse(post(c.srv, "/api/doc/recall", R"({"collection":"n","text":"far","agent":"ag"})").Body);
  // The token figure is copied from the reply itself, so this comparison pins down the other
  // fields and requires that the figure is present and is a number.
  EXPECT_EQ(got, json::Value::parse(R"({"answeredBy":"gpu-box","documents":[{"_id":"far","text":"t"}],)"
                                    R"("embedMs":4,"embeddedBy":"gpu-box","queryMs":6,"tokens":)" +
                                    std::to_string(got["tokens"].get<int64_t>()) + "}"));
  ASSERT_EQ(forwarded.size(), 1u);
  // The default of 5 is filled in before the request is passed on, while an absent maxChars goes
  // out as 0.
  EXPECT_EQ(forwarded[0].k, 5);
  EXPECT_EQ(forwarded[0].maxChars, 0);
  EXPECT_FALSE(forwarded[0].scatter);
  EXPECT_EQ(forwarded[0].agent, "ag");
  json::Value ev = events(c.srv).at(0);
  EXPECT_EQ(ev["answeredBy"], "gpu-box (fwd)");
  // The event's time is the sum of what the other node reported: 4 for embedding and 6 for the
  // query.
  EXPECT_EQ(ev["tookMs"], 10);
  EXPECT_EQ(ev["results"], 1);
}

// ------------------------------------------------------------------ filters

TEST(Filters, SaveListDeleteAndImportReplies) {
  // Saves filters in several forms, then checks how they are listed, replaced and deleted.
  Console c(testing::NewStore("filters"));
  Server& s = c.srv;
  auto save = [&](const std::string& body) { return post(s, "/api/filters", body); };
  // A filter is kept as text. An object is written out compactly, one given as text is kept as it
  // is with its space, and one left out becomes "{}". The last body saves "open" a second time and
  // must replace the first.
  for (const char* body : {R"({"collection":"orders","name":"open","filter":{"state":"open","n":{"$gt":1}}})",
                           R"({"collection":"orders","name":"all"})",
                           R"({"collection":"orders","name":"raw","filter":"{\"a\": 1}"})",
                           R"({"collection":"users","name":"x","filter":[1]})",
                           R"({"collection":"a:b","name":"c","filter":{"first":1}})",
                           R"({"collection":"a","name":"b:c","filter":{"second":1}})",
                           R"({"collection":"orders","name":"open","filter":{"state":"open"}})"}) {
    SCOPED_TRACE(body);
    Answer a = save(body);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, R"({"ok":true})");
  }
  EXPECT_EQ(save(R"({"collection":"orders","name":5})").Body, R"({"error":"collection and name required"})");
  EXPECT_EQ(save(R"({"collection":"orders","name":5})").Status, 400);

  Got orders = Curl({c.URL("/api/filters?collection=orders")});
  EXPECT_EQ(orders.status, 200);
  // Sorted by name within the collection. The filter of "open" is the later one, and "raw" still
  // has the space it was sent with.
  EXPECT_EQ(orders.body, R"({"filters":[{"collection":"orders","filter":"{}","name":"all"},)"
                         R"({"collection":"orders","filter":"{\"state\":\"open\"}","name":"open"},)"
                         R"({"collection":"orders","filter":"{\"a\": 1}","name":"raw"}]})");
  json::Value all = parse(get(s, "/api/filters").Body)["filters"];
  // Seven saves leave five records, since "open" was replaced and one pair shares a record.
  // Collection and name are joined with a colon to form the key, so both members of that pair come
  // to "a:b:c".
  ASSERT_EQ(all.size(), 5u) << all.dump();  // a:b + c and a + b:c are one record, the later one
  // It stands second, after "all" from the orders collection, because the full list follows the
  // filter's name and not its collection.
  EXPECT_EQ(all[1], json::Value::parse(R"({"collection":"a","filter":"{\"second\":1}","name":"b:c"})"));

  EXPECT_EQ(post(s, "/api/filters/delete", R"({"collection":"orders","name":"all"})").Body,
            R"({"deleted":1,"ok":true})");
  // Deleting what is already gone still succeeds and reports 0, so a client may repeat the call.
  EXPECT_EQ(post(s, "/api/filters/delete", R"({"collection":"orders","name":"all"})").Body,
            R"({"deleted":0,"ok":true})");
  EXPECT_EQ(post(s, "/api/filters/delete", R"({"name":"all"})").Status, 400);
  EXPECT_EQ(parse(get(s, "/api/filters?collection=orders").Body)["filters"].size(), 2u);

  // The general routes keep off the filters' own collection.
  EXPECT_EQ(post(s, "/api/doc/put", R"({"collection":"_quorl_filters","document":{"_id":"orders:x"}})").Body,
            R"({"error":"\"_quorl_filters\" is reserved: only console writes it"})");

  // The import does not run on this server. The reply is a 200 with an error in its body, so a
  // client has to look at the body and not at the status.
  Got start = curlPost(c, "/api/migrate/start", R"({"anything":[1,2]})");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body,
            R"({"error":"BSON import runs on the JS surface — use the quorl-ui artifact or `quorl mcp`"})");
  // The refused start must not have left a job behind, so the list is empty and asking for any id
  // finds none.
  EXPECT_EQ(Curl({c.URL("/api/migrate/list")}).body, R"({"jobs":[]})");
  Got status = Curl({c.URL("/api/migrate/status?id=anything")});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"error":"no such job"})");
}

}  // namespace
}  // namespace quorl::ui
