// The attribute parsers of decide, model and route steps as tables, and the
// model bundle lookup over a temporary store holding bundles written by
// Python's zipfile.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/tempdir_test_util.h"
#include "engine/pipespec/internal.h"
#include "engine/repo/repo.h"

namespace {

namespace p = quorl::pipespec;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// The ID is the same for each node, since the checks here look only at types and attributes.
p::Node node(const std::string& type, std::map<std::string, std::string> attrs) {
  return p::Node{.ID = "n", .Type = type, .Attrs = std::move(attrs)};
}

// Sixty-four lower-case hexadecimal characters, so it passes hash64. Cutting the first one off
// gives the 63-character case, and the bundle test uses it as a well-formed hash that its store
// does not hold.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The problems are compared as whole lists, so both the wording and the order of the messages are
// fixed by this table: on-abstain comes before head, and head before prefix.
TEST(PipespecAttrs, Decide) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> attrs;
    std::string prefix;
    std::string onabstain;
    Texts problems;
  };
  // The prefix rows work as a pair: "_idx" is reported because it begins with _id, while " _id" is
  // accepted because the stored blank is part of the prefix. The head rows do the reverse, as
  // blanks around kHash are trimmed before its length is tested.
  const std::vector<Case> cases = {
      {"default prefix from the trimmed decision", {{"decision", " churn "}}, "churn_", "keep", {}},
      {"prefix kept as stored", {{"decision", "churn"}, {"prefix", " p_ "}}, " p_ ", "keep", {}},
      {"prefix over _id", {{"decision", "churn"}, {"prefix", "_idx"}}, "_idx", "keep", {"the prefix would overwrite _id"}},
      {"a blank before _id is no _id", {{"decision", "churn"}, {"prefix", " _id"}}, " _id", "keep", {}},
      {"a decision named _id… makes the default overwrite it", {{"decision", "_idea"}}, "_idea_", "keep",
       {"the prefix would overwrite _id"}},
      {"head in capitals, bad on-abstain",
       {{"decision", "d"}, {"head", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"}, {"onabstain", "wait"}},
       "d_",
       "wait",
       {"on-abstain \"wait\" is not keep, escalate, drop or dead-letter",
        "head \"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\" is not a 64-character head file hash "
        "(empty: the decision's champion)"}},
      {"head of 63 digits", {{"decision", "d"}, {"head", kHash.substr(1)}, {"onabstain", "escalate"}}, "d_", "escalate",
       {"head \"" + kHash.substr(1) + "\" is not a 64-character head file hash (empty: the decision's champion)"}},
      {"a lower-case head passes", {{"decision", "d"}, {"head", " " + kHash + " "}, {"onabstain", "dead-letter"}}, "d_",
       "dead-letter", {}},
  };
  for (const auto& c : cases) {
    auto [a, problems] = p::parseDecideAttrs(node("decide", c.attrs));
    // prefix and onabstain are checked in the failing rows too, which shows that a refused value
    // such as "wait" is still returned as it was given.
    EXPECT_EQ(a.prefix, c.prefix) << c.name;
    EXPECT_EQ(a.onabstain, c.onabstain) << c.name;
    EXPECT_EQ(problems, c.problems) << c.name;
  }
}

// The expected 10000 and 60s are the values modelAttrs starts with. They reappear in each row
// whose batch or timeout is absent or refused.
TEST(PipespecAttrs, Model) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> attrs;
    std::string model;
    int64_t batch;
    quorl::base::Duration timeout;
    std::map<std::string, std::string> inputs;
    Texts problems;
  };
  // In the input mapping row, seven lines give two mappings and three problems: the blank line is
  // skipped, "age = years" replaces "age=a", and "=x", "x=" and "plain" each lack a part. In the
  // batch row, "+500" shows that a plus sign is allowed, and "1m30s" is 90 seconds.
  const std::vector<Case> cases = {
      {"defaults", {}, "", 10000, 60s, {}, {}},
      {"scorer.model loses its ending once", {{"model", " scorer.model.model "}}, "scorer.model", 10000, 60s, {}, {}},
      {"batch and timeout replace the defaults", {{"model", "scorer"}, {"batch", "+500"}, {"timeout", "1m30s"}},
       "scorer", 500, 90s, {}, {}},
      {"batch 0 and timeout 0s keep the defaults", {{"batch", "0"}, {"timeout", "0s"}}, "", 10000, 60s, {},
       {"batch \"0\" is not a whole number of 1 or more", "timeout \"0s\" is not a duration"}},
      {"batch ten", {{"batch", "ten"}}, "", 10000, 60s, {}, {"batch \"ten\" is not a whole number of 1 or more"}},
      {"input mappings, a later line replacing an earlier",
       {{"inputs", " name = business.legal_name \n\n age=a\nage = years\n=x\nx=\nplain"}},
       "",
       10000,
       60s,
       {{"name", "business.legal_name"}, {"age", "years"}},
       {"input mapping \"=x\" is not 'column = field'", "input mapping \"x=\" is not 'column = field'",
        "input mapping \"plain\" is not 'column = field'"}},
      {"version and onerror",
       {{"version", kHash.substr(0, 63) + "g"}, {"onerror", "retry"}},
       "",
       10000,
       60s,
       {},
       {"version \"" + kHash.substr(0, 63) + "g\" is neither 'latest' nor a 64-character file hash",
        "onerror \"retry\" is not fail, dead-letter or keep"}},
  };
  for (const auto& c : cases) {
    auto [a, problems] = p::parseModelAttrs(node("model", c.attrs));
    EXPECT_EQ(a.model, c.model) << c.name;
    EXPECT_EQ(a.batch, c.batch) << c.name;
    EXPECT_EQ(a.timeout, c.timeout) << c.name;
    EXPECT_EQ(a.inputs, c.inputs) << c.name;
    EXPECT_EQ(problems, c.problems) << c.name;
  }
  // Case has no columns for version and onerror, so their defaults are checked here on a node
  // without attributes.
  auto [d, none] = p::parseModelAttrs(node("model", {}));
  EXPECT_EQ(d.version, "latest");
  EXPECT_EQ(d.onerror, "fail");
}

// Conditions are tested twice: through parseRoutes, which trims them first, and then directly
// through splitCondition, where blanks at the end still count.
TEST(PipespecAttrs, RoutesAndConditions) {
  // Ten lines give seven rules. The line with an empty name, the one without a colon and the blank
  // one are dropped; "rest" appears twice because repeated names are kept.
  auto rules = p::parseRoutes(node("route", {{"routes",
                                              "hot: temp > 30\n"
                                              "  big :size >= 10 \n"
                                              "rest: default\n"
                                              "rest:\n"
                                              ": orphan\n"
                                              "no colon here\n"
                                              "\n"
                                              "tight: size>5\n"
                                              "name: title contains  ACME Corp \n"
                                              "re: a regex ^x: y$"}}));
  struct R {
    std::string name, field, op, value;
    bool isDefault;
  };
  // "tight" has no white space around its operator, so the whole of "size>5" becomes the field.
  // "name" loses the blanks around "ACME Corp" but keeps the one inside, and "re" keeps the second
  // colon.
  const std::vector<R> want = {
      {"hot", "temp", ">", "30", false},          {"big", "size", ">=", "10", false},
      {"rest", "", "", "", true},                 {"rest", "", "", "", true},
      {"tight", "size>5", "==", "", false},       {"name", "title", "contains", "ACME Corp", false},
      {"re", "a", "regex", "^x: y$", false},
  };
  // Has to be an ASSERT: with fewer rules than expected, the loop below would index past the end.
  ASSERT_EQ(rules.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rules[i].name, want[i].name) << i;
    EXPECT_EQ(rules[i].field, want[i].field) << i;
    EXPECT_EQ(rules[i].op, want[i].op) << i;
    EXPECT_EQ(rules[i].value, want[i].value) << i;
    EXPECT_EQ(rules[i].isDefault, want[i].isDefault) << i;
  }
  struct C {
    const char* cond;
    std::string field, op, value;
  };
  // "a ==" and "a == " differ only in the last blank: without it the operator does not stand alone
  // and the whole text becomes the field. ">x" and "containsx" fall back for the same reason, and
  // the last row shows tabs serving as separators.
  for (const auto& c : std::vector<C>{{"a != b", "a", "!=", "b"},
                                      {"a <= 1", "a", "<=", "1"},
                                      {"a < 1", "a", "<", "1"},
                                      {"a ==", "a ==", "==", ""},
                                      {"a == ", "a", "==", ""},
                                      {"a >x 1", "a >x 1", "==", ""},
                                      {"a containsx b", "a containsx b", "==", ""},
                                      {"a\t==\tb c", "a", "==", "b c"}}) {
    auto got = p::splitCondition(c.cond);
    EXPECT_EQ(got.field, c.field) << c.cond;
    EXPECT_EQ(got.op, c.op) << c.cond;
    EXPECT_EQ(got.value, c.value) << c.cond;
  }
}

// The base class is constructed before the members, so path() can be called in the initializer of
// dir.
struct Scratch : quorl::base::testing::ScopedTempDir {
  Scratch() : ScopedTempDir("pipespec") {}
  const std::string dir = path();
};

// A store holding two versions of scorer.model (zip archives with
// bundle.json, made by Python's zipfile) and a file of another name.
TEST(PipespecAttrs, ModelBundlesInALibrary) {
  // Declared before the store, so it is destroyed after it and the directory object outlives the
  // open library.
  Scratch s;
  // With an empty dir, the paths below would start at the root of the file system, so the test
  // stops here.
  ASSERT_FALSE(s.dir.empty());
  const std::string maker = s.dir + "/make.py";
  // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
  // closes the script before Python is started.
  std::ofstream(maker) << R"(import json, sys, zipfile
d = sys.argv[1]
def bundle(name, meta):
    with zipfile.ZipFile(d + '/' + name, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('predict.py', 'def load(d): pass')
        z.writestr('bundle.json', json.dumps(meta))
bundle('v1.zip', {"format": 1, "name": "scorer", "inputs": ["age"], "requires": ["numpy"], "gpu": "none"})
bundle('v2.zip', {"format": 1, "name": "scorer", "inputs": ["age"], "requires": ["numpy", "sklearn"], "gpu": "optional"})
open(d + '/broken.zip', 'w').write('not a zip')
open(d + '/notes.txt', 'w').write('other')
)";
  // Needs an interpreter at /usr/bin/python3. A script that fails gives a status other than 0, and
  // the test ends before it uses files that were not written.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + maker + " " + s.dir).c_str()), 0);
  auto opened = quorl::repo::Repo::Init(s.dir + "/lib", "lib", "n1");
  ASSERT_TRUE(opened) << opened.error().Message();
  // The first star unwraps the result and the second the pointer it holds. r refers to the object
  // behind opened, so opened must stay alive for the rest of the test.
  auto& r = **opened;
  // The name in the store is what ResolveBundle looks up; the name on disk, v1.zip, plays no part
  // in it.
  auto v1 = r.AddFileFull(s.dir + "/v1.zip", {.Name = "scorer.model"});
  ASSERT_TRUE(v1) << v1.error().Message();
  // The newer version must carry a later time: wait for the clock to move.
  const int64_t v1Ts = r.FileRecord(v1->Hash).value().Ts;
  while (quorl::base::NowMillis() <= v1Ts) std::this_thread::yield();
  // Update names the hash of the first version. That version stays reachable by its hash, as the
  // pinned lookup further down shows.
  auto v2 = r.AddFileFull(s.dir + "/v2.zip", {.Name = "scorer.model", .Update = v1->Hash});
  ASSERT_TRUE(v2) << v2.error().Message();
  auto notes = r.AddFileFull(s.dir + "/notes.txt", {.Name = "notes.txt"});
  ASSERT_TRUE(notes);
  // Has the right ending but is no zip archive, so its name resolves and only the reading of its
  // metadata fails.
  auto broken = r.AddFileFull(s.dir + "/broken.zip", {.Name = "broken.model"});
  ASSERT_TRUE(broken);

  // Newest first for latest; the ".model" ending is optional.
  for (const char* name : {"scorer", "scorer.model"}) {
    auto rec = p::ResolveBundle(r, name, "latest");
    ASSERT_TRUE(rec) << name << ": " << rec.error().Message();
    EXPECT_EQ(rec->Hash, v2->Hash) << name;
    // An empty version takes the same branch as "latest", so it must give the newer bundle too.
    auto empty = p::ResolveBundle(r, name, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Hash, v2->Hash);
  }
  // A full hash picks the older version although a newer one has the same name.
  auto pinned = p::ResolveBundle(r, "scorer", v1->Hash);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->Hash, v1->Hash);

  struct Bad {
    std::string model, version, want;
  };
  // One row for each way to fail: no file of that name, a hash that belongs to a file of another
  // name, and a hash the store does not know. The messages shorten a hash to 12 characters, and
  // the first one gives the file name with its ending but the save_model argument without it.
  for (const auto& c : std::vector<Bad>{
           {"missing", "latest",
            "no model bundle named \"missing.model\" in this library; save_model(\"missing\", ...) in a notebook makes one"},
           {"scorer", notes->Hash,
            "hash " + notes->Hash.substr(0, 12) + " is \"notes.txt\", not \"scorer.model\""},
           {"scorer", kHash,
            "no file with hash 0123456789ab in this library (the model step names a version that is not here)"}}) {
    auto rec = p::ResolveBundle(r, c.model, c.version);
    ASSERT_FALSE(rec) << c.model << " " << c.version;
    EXPECT_EQ(rec.error().Message(), c.want);
  }

  // Stamping: the newest bundle, a pinned one, and nodes left as they were.
  p::Spec spec;
  // The first two nodes are to be stamped. The others are each passed over for a different reason:
  // batch "0" is a problem although the model exists, "missing" has no bundle, "broken" cannot be
  // read, and the last is not a model step.
  spec.Nodes = {
      node("model", {{"model", "scorer"}}),
      node("model", {{"model", "scorer"}, {"version", v1->Hash}}),
      node("model", {{"model", "scorer"}, {"batch", "0"}, {"requires", "kept"}}),
      node("model", {{"model", "missing"}, {"gpu", "kept"}}),
      node("model", {{"model", "broken"}}),
      node("decide", {{"model", "scorer"}}),
  };
  // Without a store nothing is changed. This runs before the real stamping, since afterwards the
  // missing attribute could no longer be shown.
  p::stampModelNeeds(nullptr, spec);
  EXPECT_EQ(spec.Nodes[0].Attrs.count("requires"), 0u);
  p::stampModelNeeds(&r, spec);
  // The two requirements of the newer bundle are joined with a comma and a blank, while the pinned
  // node below gets the single one of the older bundle.
  EXPECT_EQ(spec.Nodes[0].Attrs.at("requires"), "numpy, sklearn");
  EXPECT_EQ(spec.Nodes[0].Attrs.at("gpu"), "optional");
  EXPECT_EQ(spec.Nodes[1].Attrs.at("requires"), "numpy");
  EXPECT_EQ(spec.Nodes[1].Attrs.at("gpu"), "none");
  // The earlier value survives and no "gpu" is added, so a node with a problem is not stamped in
  // part.
  EXPECT_EQ(spec.Nodes[2].Attrs.at("requires"), "kept");
  EXPECT_EQ(spec.Nodes[2].Attrs.count("gpu"), 0u);
  // Comparing the whole map shows both that "gpu" was kept and that no "requires" appeared.
  EXPECT_EQ(spec.Nodes[3].Attrs, (std::map<std::string, std::string>{{"model", "missing"}, {"gpu", "kept"}}));
  // A size of 1 means that only "model" is there, so nothing was added.
  EXPECT_EQ(spec.Nodes[4].Attrs.size(), 1u);
  EXPECT_EQ(spec.Nodes[5].Attrs.size(), 1u);
}

}  // namespace
