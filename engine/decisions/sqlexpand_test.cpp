// decide() in lake SQL: the rewrite of calls in a query's text, refusals of
// names and vectors that could change the query around them, the answers
// through the SQL gateway and the project's duckdb program against the
// head's own answers, and the bound of the expression cache.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>

#include "engine/decisions/decisions_test_util.h"
#include "engine/decisions/internal.h"
#include "engine/docstore/docs_test_util.h"
#include "engine/embed/embed.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/tables.h"

namespace quorl::decisions {
namespace {

namespace b = quorl::base;
using docstore::testing::Store;
using nlohmann::json;
using testing::FakeEmbedder;
using testing::noul;
using testing::putDocs;
using testing::spamExamples;

// Installs the expansion as the gateway's hook (Init installs the arrival
// hook too: rows written from then on get the fake's vectors, never the
// real embedder's).
void useGateway() {
  // Static because the lambda below captures nothing and may be called long after this function
  // has returned; a local fake would be gone by then.
  static FakeEmbedder arrivalFake;
  arrivalEmbedder = [](std::string_view) { return arrivalFake.bge(); };
  Init();
  // A fatal assertion in a helper returns only from the helper: the calling test records the
  // failure and goes on.
  ASSERT_TRUE(static_cast<bool>(lake::SQLExpand));
}

// A library with the noul decision "spam" trained on the fake embedder
// (under bge-small's label and field, which EmbedderFor names).
struct Trained {
  // Members are initialized in the order they are declared, and `e` is made from `fake`, so `fake`
  // must stay above it.
  Store st = Store::New("decidesql");
  FakeEmbedder fake;
  Embedder e = fake.bge();
  std::string hash;

  // Stores the decision, then its 120 examples, then trains; decideExpr needs both the stored spec
  // and the head that training leaves. The checks are EXPECT because gtest's ASSERT macros return
  // and cannot be used in a constructor. After a failed training `hash` stays empty.
  explicit Trained(Spec spec = noul("spam")) {
    EXPECT_TRUE(Put(*st.R, spec));
    putDocs(*st.R, ExamplesColl(spec.ID), spamExamples(120));
    Options o;
    o.Steps = 60;
    auto t = Train(*st.R, spec.ID, &e, o);
    EXPECT_TRUE(t) << t.error().Message();
    if (t) hash = t->Hash;
  }
  repo::Repo& r() { return *st.R; }
  // On failure it records the error and returns an empty string, so the caller goes on and its own
  // comparisons may fail as well.
  std::string expr(std::vector<std::string> args) {
    auto x = decideExpr(r(), args);
    EXPECT_TRUE(x) << x.error().Message();
    return x ? *x : "";
  }
};

// The expected texts are built by decideExpr itself, so this test checks only where calls are
// found and how the result is spliced in, not what the expression says.
TEST(DecideSQL, CallsAreFoundOutsideQuotesAndLineComments) {
  Trained t;
  const std::string lit = t.expr({"'spam'", "[0.1, 0.2]"});
  const std::string stored = t.expr({"'spam'"});
  const std::string blockVec = t.expr({"'spam'", "[1,2]"});
  const std::string nested = t.expr({"'spam'", "decide('spam', v)"});
  struct Case {
    std::string name, in, want;
  };
  // An empty `want` means the query must come back unchanged. In "-decide(" the hyphen has no
  // second one after it and is not an identifier character, so the call counts; in "my_decide("
  // the "_" before the word rules it out. Block comments are not skipped, so a call in one is
  // expanded. The vector's text is copied as written, which is why "[1,2]" needs an expected
  // expression of its own.
  const std::vector<Case> cases = {
      {"no call", "SELECT decided, decide FROM t WHERE x = 'decide('", ""},
      {"upper case, blanks and a line break before the parenthesis", "SELECT DECIDE \n ('spam', [0.1, 0.2]) AS d",
       "SELECT " + lit + " AS d"},
      {"no vector reads the stored one", "SELECT decide('spam') FROM t", "SELECT " + stored + " FROM t"},
      {"after a dot or inside an identifier", "SELECT x.decide('spam'), my_decide('spam'), undecide('spam')", ""},
      {"inside quotes", "SELECT 'decide(''spam'')', \"decide('spam')\" FROM t", ""},
      {"after two hyphens", "SELECT 1 -- decide('spam')\nFROM t", ""},
      {"a single hyphen is no comment", "SELECT -decide('spam', [0.1, 0.2]).p", "SELECT -" + lit + ".p"},
      {"inside a block comment", "SELECT /* decide('spam', [1,2]) */ 1", "SELECT /* " + blockVec + " */ 1"},
      {"a call in the vector stays unexpanded", "SELECT decide('spam', decide('spam', v))", "SELECT " + nested},
      {"two calls", "SELECT decide('spam'), decide ( 'spam' , [0.1, 0.2] )", "SELECT " + stored + ", " + lit},
  };
  for (const auto& c : cases) {
    auto out = ExpandSQL(t.r(), c.in);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want.empty() ? c.in : c.want) << c.name;
  }
  // The nested call is copied whole into the outer expression.
  EXPECT_NE(nested.find("(decide('spam', v))::DOUBLE[]"), std::string::npos);
}

// Calls callArgs directly, with position 0 standing for the place just after "decide(". Only a
// comma outside all quotes and brackets splits arguments, and each argument is trimmed.
TEST(DecideSQL, ArgumentsNestAndQuotesDouble) {
  struct Case {
    std::string in;  // from just after "decide("
    std::vector<std::string> args;
    std::string rest;  // what follows the call
  };
  // In the third case the comma and "(" inside 'it''s, (' are stepped over with the quotes, and
  // those in {'a': [1,(2)]} lie at depth 1 or more, so two arguments result. A lone ")" gives one
  // empty argument, not zero; decide() is therefore refused for its name, not for its argument
  // count.
  const std::vector<Case> cases = {
      {"'spam', [0.1, 0.2]) x", {"'spam'", "[0.1, 0.2]"}, " x"},
      {"'spam', list_value(a, b)) x", {"'spam'", "list_value(a, b)"}, " x"},
      {" 'it''s, (' ,{'a': [1,(2)]} )", {"'it''s, ('", "{'a': [1,(2)]}"}, ""},
      {")", {""}, ""},
      {"'a', \"b,)\")", {"'a'", "\"b,)\""}, ""},
  };
  for (const auto& c : cases) {
    auto got = callArgs(c.in, 0);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->Args, c.args) << c.in;
    // End is an index into the whole text, one past the closing parenthesis, which is where
    // ExpandSQL resumes copying.
    EXPECT_EQ(c.in.substr(got->End), c.rest) << c.in;
  }
  auto open = callArgs("'spam', [1, 2]", 0);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "decide(: no closing parenthesis");
}

// First come calls that must fail with an exact message, then labels that look like SQL but must
// come back as plain values.
TEST(DecideSQL, RefusalsAndNothingThatCanChangeTheQuery) {
  Trained t;
  // The %s is filled with the name already in double quotes, since decideExpr prints it with %q.
  // "ham" passes the name rule and is refused by the lookup, whose message must read the same as
  // the one for a malformed name.
  const std::string none = "no decision named %s in this library (orvantis decide create makes one)";
  struct Case {
    std::string name, sql, want;
  };
  // The vector "1]) , (SELECT 42) , ([1" shows why balanced() is needed after callArgs. The "]"
  // takes the depth to -1, so the next ")" does not end the call but takes it to -2; the later
  // brackets bring it back to 0, and the last ")" ends the argument. balanced() then refuses it at
  // the first "]".
  const std::vector<Case> cases = {
      {"no closing parenthesis", "SELECT decide('spam' FROM t", "decide(: no closing parenthesis"},
      {"three arguments", "SELECT decide('spam', v, w)", "decide() takes a decision name and, optionally, a vector"},
      {"no argument", "SELECT decide()", "decide(): the decision's name is a string literal, got "},
      {"name in double quotes", "SELECT decide(\"spam\")",
       "decide(): the decision's name is a string literal, got \"spam\""},
      {"name as a column", "SELECT decide(name, v)", "decide(): the decision's name is a string literal, got name"},
      {"doubled quote in the name", "SELECT decide('it''s')", b::Sprintf(none, "\"it's\"")},
      {"unknown decision", "SELECT decide('ham')", b::Sprintf(none, "\"ham\"")},
      {"name that closes its literal", "SELECT decide('x''); DROP TABLE t; --')",
       b::Sprintf(none, "\"x'); DROP TABLE t; --\"")},
      {"vector that closes more than it opens", "SELECT decide('spam', 1]) , (SELECT 42) , ([1)",
       "decide('spam'): the vector 1]) , (SELECT 42) , ([1 is not one complete expression"},
      {"vector ending in a line comment", "SELECT decide('spam', v --)\n)",
       "decide('spam'): the vector v -- is not one complete expression"},
      {"vector opening a block comment", "SELECT decide('spam', v /*)",
       "decide('spam'): the vector v /* is not one complete expression"},
      {"vector with a semicolon", "SELECT decide('spam', [1]; SELECT 2)",
       "decide('spam'): the vector [1]; SELECT 2 is not one complete expression"},
      {"empty vector", "SELECT decide('spam', )", "decide('spam'): the vector  is not one complete expression"},
  };
  for (const auto& c : cases) {
    auto out = ExpandSQL(t.r(), c.sql);
    ASSERT_FALSE(out) << c.name << ": " << *out;
    EXPECT_EQ(out.error().Message(), c.want) << c.name;
  }

  // A label is written as a literal: a quote in it stays inside.
  Spec choice;
  // The options hold a quote, a quote with a statement behind it, and both block comment signs, so
  // literal() and labelLiteral() each have something to rewrite.
  choice.ID = "mood";
  choice.Type = "choice";
  choice.Options = {"it's", "x'); DROP TABLE t; --", "*/ SELECT 1; /*"};
  auto h = std::make_shared<Head>();
  h->Decision = "mood";
  h->Type = "choice";
  h->Kind = "logistic";
  // This need not match a real model: the head's embedder is compared only when a call gives no
  // vector, and each call on this head passes one.
  h->Embedder = "m";
  h->Labels = choice.Options;
  h->Dims = 2;
  // Scores before the temperature: [0, 3] gives 0, 3, -3, so the second label wins; [3, 0] gives
  // 3, 0, -3, the first; [-3, -3] gives -3, -3, 6, the third.
  h->W = {{1, 0}, {0, 1}, {-1, -1}};
  h->B = {0, 0, 0};
  ASSERT_TRUE(Put(t.r(), choice));
  ASSERT_TRUE(saveHead(t.r(), "mood", *h));
  useGateway();
  auto rows = lake::SqlRun(t.r(), "SELECT decide('mood', [0.0, 3.0]).value AS a, decide('mood', [3.0, 0.0]).value AS b",
                           true);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(json::parse(*rows), json::parse(R"([{"a":"x'); DROP TABLE t; --","b":"it's"}])"));
  // Inside a block comment the expansion cannot end the comment.
  auto commented = ExpandSQL(t.r(), "SELECT 1 /* decide('mood', [1.0, 0.0]) */");
  ASSERT_TRUE(commented) << commented.error().Message();
  EXPECT_EQ(commented->find("*/"), commented->size() - 2) << *commented;
  EXPECT_EQ(commented->find("/*", 10), std::string::npos) << *commented;
  // Run for real, the split pieces must join back into the label unchanged.
  auto third = lake::SqlRun(t.r(), "SELECT decide('mood', [-3.0, -3.0]).value AS c", true);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(json::parse(*third), json::parse(R"([{"c":"*/ SELECT 1; /*"}])"));
}

// headSQL needs no library: the head and the spec are filled in by hand, and "V" stands where the
// vector expression goes.
TEST(DecideSQL, HeadTextNumbersAndThreshold) {
  Head h;
  h.Type = "score";
  h.Labels = {"1", "2"};
  h.Dims = 2;
  // The weights lie on both sides of the switch to exponent form: 1e-05 and 1.234567e+06 are
  // written with an exponent, -0.0001 and 123456 without.
  h.W = {{1e-05, 123456}, {-0.0001, 1234567}};
  h.B = {0.5, -2};
  h.T = 1e+06;
  Spec s;
  s.ID = "x";
  s.Type = "score";
  auto text = headSQL(h, s, "V");
  ASSERT_TRUE(text) << text.error().Message();
  // Every number as text cast to DOUBLE: DuckDB reads a plain decimal as
  // DECIMAL, whose cast to DOUBLE can miss the last bit.
  for (const char* part :
       {"(CASE WHEN len(V) = 2 THEN list_transform([list_value((list_dot_product('[1e-05,123456]'::DOUBLE[], V) + "
        "'0.5'::DOUBLE) / '1e+06'::DOUBLE, (list_dot_product('[-0.0001,1.234567e+06]'::DOUBLE[], V) + "
        "'-2'::DOUBLE) / '1e+06'::DOUBLE)], z -> list_transform([1.0 / list_sum(",
        "__p -> {'value': (['1','2'])[list_position(z, list_max(z))], 'p': __p, 'abstained': __p < "
        "'0.7'::DOUBLE})[1])[1] END)"})
    EXPECT_NE(text->find(part), std::string::npos) << part << "\n" << *text;
  EXPECT_EQ(text->find("exp("), std::string::npos) << "the platform's exp is not Decide's: " << *text;
  // A noul decision answers with a boolean, so the chosen label is compared with 'true'; the
  // labels here only need to show up in the text.
  s.Type = "noul";
  s.AbstainBelow = 0.85;
  text = headSQL(h, s, "V");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("{'value': ((['1','2'])[list_position(z, list_max(z))] = 'true'), 'p': __p, 'abstained': "
                       "__p < '0.85'::DOUBLE}"),
            std::string::npos)
      << *text;
  // A weight that is not finite must be refused before any SQL is produced from it.
  h.W[1][0] = std::nan("");
  EXPECT_FALSE(headSQL(h, s, "V"));
}

// Random heads (2 to 6 labels, 1 to 12 dimensions, weights from 1e-3 up) over
// random vectors: the SQL struct's p is Decide's P bit for bit, and value
// and abstained agree, on every row. QUORL_DECIDESQL_SEED runs another seed.
TEST(DecideSQL, GeneratedHeadsAnswerAsDecideBitForBit) {
  // A fixed seed repeats the same heads and rows on each run. All draws share one generator, so
  // adding or moving a draw changes everything generated after it.
  uint64_t seed = 20261225;
  if (const char* s = std::getenv("QUORL_DECIDESQL_SEED"); s && *s) seed = std::strtoull(s, nullptr, 10);
  SCOPED_TRACE(b::Sprintf("seed %d (QUORL_DECIDESQL_SEED reruns it)", seed));
  std::mt19937_64 rng(seed);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  // Every fourth head reaches 1e3, where scores part by more than exp's
  // range; the others stay where probabilities are neither 0 nor 1.
  double top = 1;
  // `top` is captured by reference, so setting it for each head changes the range: 3 lets numbers
  // reach 1e3, 0.5 keeps them below about 3.2.
  auto number = [&] { return uniform(-1, 1) * std::pow(10.0, uniform(-3, top)); };
  constexpr int kHeads = 40, kRows = 40;
  std::vector<Head> heads;
  std::vector<std::vector<Vector>> inputs;
  std::vector<double> thresholds;
  std::string query;
  for (int hi = 0; hi < kHeads; ++hi) {
    top = hi % 4 == 0 ? 3 : 0.5;
    Head h;
    h.Type = "choice";
    // The cast cuts the fraction off, so a draw from 2 up to 7 gives 2 to 6 labels.
    const auto k = static_cast<size_t>(uniform(2, 7));
    h.Dims = static_cast<int64_t>(uniform(1, 13));
    for (size_t c = 0; c < k; ++c) {
      h.Labels.push_back(b::Sprintf("l%d", c));
      Vector w(static_cast<size_t>(h.Dims));
      for (double& x : w) x = number();
      h.W.push_back(std::move(w));
      h.B.push_back(number());
    }
    // Scores are divided by the temperature, so the range stays clear of zero.
    h.T = uniform(0.05, 5);
    Spec spec;
    spec.ID = "gen";
    spec.Type = "choice";
    spec.AbstainBelow = uniform(0, 1);
    // Taken through Abstain(), as headSQL does, so both sides compare p with the same double.
    thresholds.push_back(spec.Abstain());
    auto expr = headSQL(h, spec, "v");
    ASSERT_TRUE(expr) << expr.error().Message();
    std::vector<Vector> vs;
    std::string values;
    for (int i = 0; i < kRows; ++i) {
      Vector v(static_cast<size_t>(h.Dims));
      for (double& x : v) x = number();
      std::string text;
      // FormatFloat writes text that reads back as the same double; a shorter form would give SQL
      // another vector than Decide gets and break the bitwise check.
      for (double x : v) text += (text.empty() ? "" : ",") + b::FormatFloat(x);
      values += b::Sprintf("%s(%d, '[%s]'::DOUBLE[])", values.empty() ? "" : ", ", i, text);
      vs.push_back(std::move(v));
    }
    if (hi) query += " UNION ALL ";
    // All heads go into one statement and so one run of the program. The column is named v because
    // headSQL was given "v" as its vector.
    query += b::Sprintf("SELECT %d AS h, i, %s AS d FROM (VALUES %s) t(i, v)", hi, *expr, values);
    heads.push_back(std::move(h));
    inputs.push_back(std::move(vs));
  }
  auto rows = lake::duckJSON(lake::DuckdbBinary(), {}, query);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), size_t(kHeads * kRows));
  int abstained = 0;
  for (const auto& row : *rows) {
    // UNION ALL promises no order, so each row is matched to its head and input by h and i, not by
    // its place.
    const auto h = row["h"].get<size_t>(), i = row["i"].get<size_t>();
    auto want = heads[h].Decide(inputs[h][i]);
    ASSERT_TRUE(want) << want.error().Message();
    const std::string where = b::Sprintf("head %d row %d: %s", h, i, row.dump());
    ASSERT_TRUE(row["d"].is_object()) << where;
    EXPECT_EQ(row["d"]["value"], want->Answer) << where;
    const double p = row["d"]["p"].get<double>();
    // Comparing bits is stricter than ==, which would take 0 and -0 as equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(p), std::bit_cast<uint64_t>(want->P))
        << where << b::Sprintf(" Decide gives %s", b::FormatFloat(want->P));
    EXPECT_EQ(row["d"]["abstained"], want->P < thresholds[h]) << where;
    abstained += want->P < thresholds[h];
  }
  // With the check below, this makes sure that both outcomes of the threshold occurred; otherwise
  // the comparison of `abstained` would prove little.
  EXPECT_GT(abstained, 0);
  EXPECT_LT(abstained, kHeads * kRows);
}

TEST(DecideSQL, StoredVectorNeedsAnEmbedderThatKeepsOneAndTheSameModel) {
  Trained t;
  Spec spec = Get(t.r(), "spam").value();
  const std::string saved = spec.Embedder;
  // sqlEmbedder is a global that decideExpr asks only when a call has no vector. This embedder
  // names no field, the next one names a field but another model, so the two refusals are reached
  // one after the other.
  sqlEmbedder = [](const Spec&) { return NodeEmbedder(); };
  auto noField = ExpandSQL(t.r(), "SELECT decide('spam') FROM t");
  sqlEmbedder = [](const Spec&) { return Static(); };
  auto otherModel = ExpandSQL(t.r(), "SELECT decide('spam') FROM t");
  // Passes even with the mismatched embedder in place, because a given vector skips both checks.
  // Its length is not checked here either: the expression compares it with the head's dimensions
  // only when the query runs.
  auto withVector = ExpandSQL(t.r(), "SELECT decide('spam', [1, 2]) FROM t");
  // Put back before the first ASSERT: a failed one leaves the test at once, and later tests would
  // then run with the replacement.
  sqlEmbedder = EmbedderFor;
  ASSERT_FALSE(noField);
  EXPECT_EQ(noField.error().Message(),
            "decide('spam'): its embedder stores no vectors with rows; pass the vector: decide('spam', <vector>)");
  ASSERT_FALSE(otherModel);
  EXPECT_EQ(otherModel.error().Message(), "decide('spam'): the head reads " + t.e.Model +
                                              " vectors, the decision names " + Static().Model + " — retrain it");
  EXPECT_TRUE(withVector) << withVector.error().Message();
}

// Documents of "mail" with their vectors stored as the arrival hook stores
// them; the query's answers against decideVector on the same vectors.
TEST(DecideSQL, GatewayAnswersMatchTheHeadRowForRow) {
  Trained t;
  useGateway();
  std::vector<json> docs;
  std::map<std::string, Vector> vectors;
  // A third of the texts use spam words and the rest meeting words, so both answers should occur.
  // The zero-padded ids are the key under which each vector is found again.
  for (int i = 0; i < 1000; ++i) {
    const std::string text = i % 3 == 0 ? "win free cash prize offer " + std::to_string(i % 11)
                                        : "team meeting agenda notes project " + std::to_string(i % 13);
    json doc = {{"_id", b::Sprintf("m%04d", i)}, {"text", text}};
    Vector v = FakeEmbedder::vectorFor(text);
    if (i == 7) v.pop_back();  // a head of D dimensions, a row of D - 1
    setVector(doc, t.e, text, v);
    // Must come after setVector, which would otherwise put the field back.
    if (i == 8) doc.erase(t.e.Field);  // no stored vector at all
    docs.push_back(std::move(doc));
    vectors[b::Sprintf("m%04d", i)] = v;
  }
  putDocs(t.r(), "mail", std::move(docs));

  auto out = lake::SqlRun(t.r(), "SELECT _id, decide('spam') AS d FROM mail ORDER BY _id", true);
  ASSERT_TRUE(out) << out.error().Message();
  const json rows = json::parse(*out);
  // The two documents without a usable vector must still give rows.
  ASSERT_EQ(rows.size(), 1000u);
  Spec spec = Get(t.r(), "spam").value();
  StoredHead head = LoadHead(t.r(), spec).value();
  int spam = 0;
  for (const auto& row : rows) {
    const std::string id = row["_id"];
    // For m0007 the length differs from the head's dimensions, for m0008 it is NULL; in both cases
    // the CASE has no branch that holds and yields NULL instead of failing the query.
    if (id == "m0007" || id == "m0008") {
      EXPECT_TRUE(row["d"].is_null()) << id;
      continue;
    }
    auto want = decideVector(spec, head, vectors[id], std::chrono::steady_clock::now());
    ASSERT_TRUE(want) << want.error().Message();
    ASSERT_TRUE(row["d"].is_object()) << row;
    EXPECT_EQ(row["d"]["value"], std::get<bool>(want->Value)) << id;
    EXPECT_EQ(row["d"]["p"].get<double>(), want->P) << id;
    EXPECT_EQ(row["d"]["abstained"], want->Abstained) << id;
    spam += std::get<bool>(want->Value);
  }
  EXPECT_GT(spam, 0);
  // 998 is the 1000 rows less the two skipped above, so at least one row must be answered false.
  EXPECT_LT(spam, 998);

  // The program's text form of the struct, through the streamed path.
  std::string vec = "[1";
  // Starts at 1 because the first element is already written; with any other length than the
  // head's the struct would be NULL.
  for (size_t i = 1; i < FakeEmbedder::kDims; ++i) vec += ", 0";
  auto text = lake::SqlRun(t.r(), "SELECT decide('spam', " + vec + "]) AS d", false);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("{'value': "), std::string::npos) << *text;
  EXPECT_NE(text->find("'abstained': "), std::string::npos) << *text;
}

// The cache belongs to the process and may already hold entries from other tests, so sizes are
// compared with `before`, not with fixed numbers.
TEST(DecideSQL, CacheReusesExpressionsAndStaysBounded) {
  Trained t;
  const size_t before = exprCacheSize();
  const std::string first = t.expr({"'spam'", "v"});
  const size_t one = exprCacheSize();
  EXPECT_EQ(t.expr({"'spam'", "v"}), first);
  EXPECT_EQ(exprCacheSize(), one);
  // At most one more, not exactly one: a full cache drops an entry for the one it adds.
  EXPECT_LE(one, before + 1);

  // Retraining gives a new hash, so a new expression.
  Options o;
  // The key begins with the head's hash, so a retrained head misses the cache without anything
  // being cleared; the old entry stays until it is pushed out.
  o.Steps = 30;
  ASSERT_TRUE(Train(t.r(), "spam", &t.e, o));
  const std::string retrained = t.expr({"'spam'", "v"});
  EXPECT_NE(retrained, first);

  // The vector's text is part of the key, so each of the 10000 literals makes an entry of its own.
  // The size is checked after each call, as the bound must hold all along and not just at the end.
  for (int i = 0; i < 10000; ++i) {
    auto x = decideExpr(t.r(), {"'spam'", b::Sprintf("[%d, 1]", i)});
    ASSERT_TRUE(x) << x.error().Message();
    ASSERT_LE(exprCacheSize(), kExprCacheMax);
  }
  EXPECT_EQ(exprCacheSize(), kExprCacheMax);
}

}  // namespace
}  // namespace quorl::decisions
