// The decisions service inside a running node: vectors on arrival, the
// backfill, the warm-up and the decision log, over real stores.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>

#include "engine/decisions/decisions.h"
#include "engine/decisions/internal.h"
#include "engine/docstore/docs_test_util.h"
#include "engine/embed/embed.h"
#include "engine/json/json.h"

namespace quorl::decisions {
namespace {

namespace b = quorl::base;
using docstore::testing::Eventually;
using docstore::testing::Store;
using nlohmann::json;

// Vectors made from the text's length; counts its calls and their sizes.
// Fails while `down` is set. With `block`, it takes views and answers in
// one block, as an embedder that can does.
struct Fake {
  // Guards `batches`, which the closures handed out by `as` append to and `Batches()` copies. An
  // embedder may be called from a thread other than the test's, so neither side touches the vector
  // without this lock.
  std::mutex mu;
  // One entry per embedder call, holding how many texts it was given. {512, 512, 6} therefore
  // means three calls, and an empty list proves that no call was made.
  std::vector<size_t> batches;
  // Read on each call, not when the embedder is made, so a test can break an embedder that is
  // already in use.
  std::atomic<bool> down{false};
  // Read by `as` when it builds the embedder, so it must be set before that. Changing it later has
  // no effect on embedders already handed out.
  bool block = false;

  // The length is the whole signal: "hi" gives {2, 0.5} and "hello" gives {5, 0.5}. Two texts of
  // one length share a vector, so tests that look for mixed-up rows must vary the lengths.
  static Vector vectorFor(std::string_view text) { return {static_cast<double>(text.size()), 0.5}; }
  // Sets either `Block` or `Batch`, not both, so a test knows which path it exercises. The
  // closures hold `this`, so the Fake must outlive each Embedder made from it.
  Embedder as(std::string model, std::string field) {
    Embedder e;
    e.Model = std::move(model);
    e.Field = std::move(field);
    if (block) {
      e.Block = [this](std::span<const std::string_view> in, embed::Vectors& out) -> b::Status {
        {
          // The call is recorded before `down` is looked at, so a failing call counts too. The
          // inner scope drops the lock before the vectors are made.
          std::lock_guard lock(mu);
          batches.push_back(in.size());
        }
        if (down) return b::Failf("the decision embedder is down");
        for (auto t : in) out.push(vectorFor(t));
        return {};
      };
      return e;
    }
    e.Batch = [this](const std::vector<std::string>& in) -> b::Result<std::vector<Vector>> {
      {
        std::lock_guard lock(mu);
        batches.push_back(in.size());
      }
      if (down) return b::Failf("the decision embedder is down");
      std::vector<Vector> out;
      for (const auto& t : in) out.push_back(vectorFor(t));
      return out;
    };
    return e;
  }
  std::vector<size_t> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }
};

// Arrival and warm-up use the fake under each embedder's real label and
// field while this lives; the hook is installed once for the program.
struct UseFake {
  // `Init()` runs first, so the arrival hook is in place before its embedder is swapped. The
  // closure keeps a reference to the Fake, so the Fake has to be declared before the UseFake and
  // so destroyed after it.
  explicit UseFake(Fake& f) {
    Init();
    arrivalEmbedder = [&f](std::string_view name) {
      // The real embedder is looked up only for its `Model` and `Field`. With those kept, rows get
      // the real key names, such as `_emb_bge_small`, while the numbers come from the fake.
      const Embedder real = embedderNamed(name);
      return f.as(real.Model, real.Field);
    };
  }
  // Puts back the standard lookup, not whatever was set before, so two of these cannot be nested.
  ~UseFake() { arrivalEmbedder = embedderNamed; }
};

// An empty `coll` leaves `Source` unset, which gives a decision that reads no collection: arriving
// rows are then not embedded on its account. The warm-up and log tests use it that way.
Spec withSource(const std::string& name, const std::string& coll, const std::string& field) {
  Spec s;
  s.ID = name;
  s.Type = "noul";
  if (!coll.empty()) s.Source = decisions::Source{coll, field};
  return s;
}

// A live row without field times: the `false` is the deletion flag and the first empty string the
// field times. Rows with either of them set are built by hand in the table below, because arrival
// leaves those alone.
docstore::DeltaRow row(std::string id, std::string doc) { return docstore::DeltaRow{std::move(id), 1000, false, std::move(doc), "", ""}; }

std::vector<std::string> docsOf(const std::vector<docstore::DeltaRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Doc);
  return out;
}

// ------------------------------------------------------------ arrival

// Every case with an embedder that takes copies of the texts and with one
// that takes views into the rows.
class DecisionsArrivalBoth : public testing::TestWithParam<bool> {};
// Runs each TEST_P of this class twice, with `GetParam()` false and then true, and names the runs
// Batch and Block so that a failure tells which kind of embedder broke.
INSTANTIATE_TEST_SUITE_P(Embedders, DecisionsArrivalBoth, testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Block" : "Batch"; });

// Sends all cases through `arrive` as a single batch and compares exact bytes, so it also pins how
// the row was changed. Spliced rows keep their own bytes and get the two keys at the end.
// Re-encoded rows come out with sorted keys, which puts `_emb_bge_small` ahead of `_id` and
// `body`.
TEST_P(DecisionsArrivalBoth, SpliceTable) {
  Fake fake;
  fake.block = GetParam();
  UseFake use(fake);
  auto st = Store::New("splice");
  repo::Repo& r = *st.R;
  ASSERT_TRUE(Put(r, withSource("spam", "mail", "body")));
  // Needed only for the direct `withVector` call at the end; the batch gets its embedder through
  // the hook.
  const Embedder bge = fake.as(BgeSmall().Model, BgeSmall().Field);
  auto digest = [](const char* t) { return embed::TextDigest(t); };
  // The digest matches the text, so this row needs no work. Its `_id` stands before the vector
  // keys, an order that re-encoding would not keep, so getting the same bytes back shows the row
  // was not rewritten.
  const std::string current = R"({"_id":"c","_emb_bge_small":[5,0.5],"_emb_bge_small_of":")" + digest("hello") +
                              R"(","body":"hello"})";
  // `want` is the full text expected for the row, not a fragment. For an untouched row it equals
  // the text in `in`, byte for byte.
  struct Case {
    std::string name;
    docstore::DeltaRow in;
    std::string want;
  };
  // Two cases rest on byte counts. The text with the NUL needs its length spelled out, since a
  // plain literal would end at the NUL: 23 bytes of object, the NUL and "{}" make 26. The long
  // escaped text is nine two-byte characters and a "!", so its decoded length, and its vector's
  // first number, is 19 and not the length of the escapes.
  const std::vector<Case> cases = {
      {"plain row: keys appended, bytes kept", row("a", R"({"_id":"a", "z":1,"body":"hi"})"),
       R"({"_id":"a", "z":1,"body":"hi","_emb_bge_small":[2,0.5],"_emb_bge_small_of":")" + digest("hi") + R"("})"},
      {"trailing white space trimmed", row("t", "{\"_id\":\"t\",\"body\":\"hey\"} \r\n"),
       R"({"_id":"t","body":"hey","_emb_bge_small":[3,0.5],"_emb_bge_small_of":")" + digest("hey") + R"("})"},
      {"stale digest: re-encoded whole",
       row("s", R"({"_id":"s","body":"hello","_emb_bge_small":[1],"_emb_bge_small_of":"0000000000000000"})"),
       R"({"_emb_bge_small":[5,0.5],"_emb_bge_small_of":")" + digest("hello") + R"(","_id":"s","body":"hello"})"},
      {"current vector: untouched", row("c", current), current},
      {"no text: untouched", row("n", R"({"_id":"n","body":""})"), R"({"_id":"n","body":""})"},
      {"text not a string: untouched", row("x", R"({"_id":"x","body":5})"), R"({"_id":"x","body":5})"},
      {"not an object: untouched", row("l", "[1]"), "[1]"},
      {"deletion: untouched", docstore::DeltaRow{"d", 1, true, R"({"_id":"d","body":"hi"})", "", ""},
       R"({"_id":"d","body":"hi"})"},
      {"field times: untouched", docstore::DeltaRow{"f", 1, false, R"({"_id":"f","body":"hi"})", "{}", ""},
       R"({"_id":"f","body":"hi"})"},
      {"not JSON: untouched", row("j", R"({"_id":"j","body":"hi")"), R"({"_id":"j","body":"hi")"},
      {"text key twice, last not a string: untouched", row("k", R"({"body":"hi","body":7})"),
       R"({"body":"hi","body":7})"},
      {"text key twice, last a string: spliced", row("m", R"({"body":[1],"body":"yo"})"),
       R"({"body":[1],"body":"yo","_emb_bge_small":[2,0.5],"_emb_bge_small_of":")" + digest("yo") + R"("})"},
      {"text key nested only: untouched", row("o", R"({"in":{"body":"hi"}})"), R"({"in":{"body":"hi"}})"},
      {"vector without its digest: re-encoded whole", row("v", R"({"body":"hey","_emb_bge_small":[1]})"),
       R"({"_emb_bge_small":[3,0.5],"_emb_bge_small_of":")" + digest("hey") + R"(","body":"hey"})"},
      // The decoder stops at a NUL byte: the last brace of this text is not
      // the document's, and keys spliced before it would land in what
      // follows the NUL, out of the document.
      {"text going on past a NUL: re-encoded whole", row("z", std::string("{\"_id\":\"z\",\"body\":\"hi\"}\0{}", 26)),
       R"({"_emb_bge_small":[2,0.5],"_emb_bge_small_of":")" + digest("hi") + R"(","_id":"z","body":"hi"})"},
      // Texts written with escapes are handed over decoded, each its own.
      {"escaped text: spliced", row("e", R"({"_id":"e","body":"a\"b"})"),
       R"({"_id":"e","body":"a\"b","_emb_bge_small":[3,0.5],"_emb_bge_small_of":")" + digest("a\"b") + R"("})"},
      {"long escaped text: spliced", row("g", R"({"body":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9!"})"),
       R"({"body":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9!","_emb_bge_small":[19,0.5],"_emb_bge_small_of":")" +
           digest("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9!") + R"("})"},
      {"key only starting like the field: spliced", row("p", R"({"_emb_bge_small_x":1,"body":"hi"})"),
       R"({"_emb_bge_small_x":1,"body":"hi","_emb_bge_small":[2,0.5],"_emb_bge_small_of":")" + digest("hi") +
           R"("})"},
  };
  std::vector<docstore::DeltaRow> rows;
  for (const auto& c : cases) rows.push_back(c.in);
  auto out = arrive(r, "mail", rows);
  ASSERT_EQ(out.size(), cases.size());
  // Compared by index: `arrive` must return as many rows as it got, in the same order, including
  // those it leaves alone.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out[i].Doc, cases[i].want) << cases[i].name;
  // Nine of the cases end up with a new vector: plain, trailing space, stale digest, last
  // duplicate a string, vector without digest, NUL, the two escaped texts and the similar key.
  // Skipped rows must not be sent to the embedder, or this number grows.
  EXPECT_EQ(fake.Batches(), (std::vector<size_t>{9}));  // one call for the batch

  // A row already current calls no embedder at all.
  auto again = arrive(r, "mail", {row("c", current)});
  EXPECT_EQ(again[0].Doc, current);
  // Still the one call from the table above, so the second `arrive` added none.
  EXPECT_EQ(fake.Batches().size(), 1u);

  // "{}" is too short to splice into: re-encoded through the document.
  EXPECT_EQ(withVector("{}", json::object(), bge, "hi", Vector{2, 0.5}),
            R"({"_emb_bge_small":[2,0.5],"_emb_bge_small_of":")" + digest("hi") + R"("})");
}

// What the row scan finds is what the decoded document holds, and it refuses
// exactly the texts the decoder refuses (those rows are left as they came).
struct Read {
  // Empty when the key is missing, when its value is not a string and when it is an empty string.
  // The three are not told apart, as each means there is nothing to embed.
  std::string text;
  // True if either the vector key or its digest key is at the top level. One of them alone is
  // enough, because appending the pair would then write a key twice.
  bool hasField = false;
};
// The reference that the scan is held to. The parser keeps the last of duplicate keys, so
// {"body":"one","body":null} reads as no text, and `find` looks at the top level only.
std::optional<Read> decoded(std::string_view row) {
  auto doc = quorl::json::Parse(row);
  if (!doc || !doc->is_object()) return std::nullopt;
  Read out;
  if (auto it = doc->find("body"); it != doc->end() && it->is_string()) out.text = it->get<std::string>();
  out.hasField = doc->contains("_emb") || doc->contains("_emb_of");
  return out;
}

// Bytes outside printable ASCII as \xNN, so that any text can be shown.
std::string printable(std::string_view s) {
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xFF prints as \xff; a signed char would
  // be widened to a negative int before it is formatted.
  for (unsigned char c : s) out += c >= 0x20 && c < 0x7F ? std::string(1, char(c)) : b::Sprintf("\\x%02x", c);
  return out;
}

// Runs the scan with "body" as the text key and "_emb" as the field, the same names that `decoded`
// looks for. The two helpers must keep the same names or their results cannot be compared.
std::optional<Read> scanned(std::string_view row) {
  std::string decoded;
  auto got = scanRow(row, "body", "_emb", decoded);
  if (!got) return std::nullopt;
  // The text is copied into a string of its own before the local buffer `decoded`, which the scan
  // was given to work with, goes away.
  return Read{std::string(got->text), got->hasField};
}

// Turns a result into one line, so that results can be compared as strings and a failure prints
// readable text. A refusal reads "refused" and an accepted row without text reads `text ""`, so
// the two cannot be confused.
std::string shown(const std::optional<Read>& f) {
  return f ? "text \"" + printable(f->text) + (f->hasField ? "\", has the field" : "\"") : "refused";
}

// Holds the scan to the decoder in two ways: a table of named cases with written-out answers, then
// thousands of damaged variants of a few rows, where the decoder's answer is the expected one.
TEST(DecisionsArrival, RowScanReadsWhatTheDecoderReads) {
  struct Case {
    const char* name;
    std::string row;
    std::optional<Read> want;  // none: refused
  };
  // Builds the answer for an accepted row; `text("")` stands for a valid object with no usable
  // text. A refused row is written as `std::nullopt` instead.
  auto text = [](std::string t, bool hasField = false) { return std::optional<Read>{{std::move(t), hasField}}; };
  using namespace std::string_literals;
  // Literals that hold a NUL carry the `s` suffix, which keeps the bytes after it. Literals such
  // as "\xFF" "0123" are split because a hex escape takes in every hex digit that follows it. The
  // deep case puts 998 arrays inside the object, 999 levels in all.
  const Case cases[] = {
      {"plain", R"({"_id":"a","body":"hi","n":1})", text("hi")},
      {"white space everywhere", " \t\r\n{ \"body\" :\n\"hi\" , \"n\" : [ 1 , { } ] } \n", text("hi")},
      {"escapes decoded", R"({"body":"a\"b\\c\/d\b\f\n\r\te"})", text("a\"b\\c/d\b\f\n\r\te")},
      {"unicode escapes", R"({"body":"\u00e9\u20AC\u0000x"})", text("\xC3\xA9\xE2\x82\xAC\0x"s)},
      {"surrogate pair", R"({"body":"\ud83d\ude00"})", text("\xF0\x9F\x98\x80")},
      {"lone high surrogate", R"({"body":"\ud83d"})", std::nullopt},
      {"high surrogate then a plain escape", R"({"body":"\ud83d\n"})", std::nullopt},
      {"lone low surrogate", R"({"body":"\ude00"})", std::nullopt},
      {"short unicode escape", R"({"body":"\u12"})", std::nullopt},
      {"unknown escape", R"({"body":"\x41"})", std::nullopt},
      {"raw UTF-8 kept", "{\"body\":\"\xC3\xA9\xF0\x9F\x98\x80\"}", text("\xC3\xA9\xF0\x9F\x98\x80")},
      {"overlong UTF-8", "{\"body\":\"\xC0\xAF\"}", std::nullopt},
      {"UTF-8 surrogate", "{\"body\":\"\xED\xA0\x80\"}", std::nullopt},
      {"UTF-8 past U+10FFFF", "{\"body\":\"\xF4\x90\x80\x80\"}", std::nullopt},
      {"cut UTF-8 sequence", "{\"body\":\"\xE2\x82\"}", std::nullopt},
      {"invalid UTF-8 in another key", "{\"body\":\"hi\",\"x\":\"\xFF\"}", std::nullopt},
      {"control character in a string", "{\"body\":\"a\tb\"}", std::nullopt},
      {"escaped key", R"({"\u0062ody":"hi"})", text("hi")},
      {"key nested in an object", R"({"in":{"body":"no"},"body":"yes"})", text("yes")},
      {"key as a value and in an array", R"({"x":"body","y":["body",{"body":"no"}]})", text("")},
      {"duplicate key: last string", R"({"body":"one","body":"two"})", text("two")},
      {"duplicate key: last not a string", R"({"body":"one","body":null})", text("")},
      {"text under an object", R"({"body":{"body":"no"}})", text("")},
      {"field present", R"({"body":"hi","_emb":[1]})", text("hi", true)},
      {"field digest present", R"({"_emb_of":"x","body":"hi"})", text("hi", true)},
      {"field escaped", R"({"_em\u0062":1,"body":"hi"})", text("hi", true)},
      {"field only nested", R"({"o":{"_emb":1},"body":"hi"})", text("hi")},
      {"key longer than the field", R"({"_embx":1,"_emb_ofx":2,"body":"hi"})", text("hi")},
      {"empty object", "{}", text("")},
      {"numbers", R"({"a":-0,"b":1.5e-3,"c":2E+8,"d":123456789012345678901234567890,"body":"n"})", text("n")},
      {"number too large for a double", R"({"a":1e400,"body":"hi"})", std::nullopt},
      {"integer too large for a double", "{\"a\":1" + std::string(400, '0') + ",\"body\":\"hi\"}", std::nullopt},
      {"tiny number is zero", R"({"a":1e-400,"body":"hi"})", text("hi")},
      {"leading zero", R"({"a":01,"body":"hi"})", std::nullopt},
      {"bare point", R"({"a":1.,"body":"hi"})", std::nullopt},
      {"bare exponent", R"({"a":1e,"body":"hi"})", std::nullopt},
      {"plus sign", R"({"a":+1,"body":"hi"})", std::nullopt},
      {"literals", R"({"a":true,"b":false,"c":null,"body":"hi"})", text("hi")},
      {"cut literal", R"({"a":tru,"body":"hi"})", std::nullopt},
      // As deep as a JSON text from outside may be.
      {"deep nesting", "{\"a\":" + std::string(998, '[') + std::string(998, ']') + ",\"body\":\"hi\"}", text("hi")},
      {"unbalanced nesting", R"({"a":[{]},"body":"hi"})", std::nullopt},
      {"trailing comma", R"({"body":"hi",})", std::nullopt},
      {"missing colon", R"({"body" "hi"})", std::nullopt},
      {"unquoted key", R"({body:"hi"})", std::nullopt},
      {"cut short", R"({"body":"hi")", std::nullopt},
      {"trailing garbage", R"({"body":"hi"}x)", std::nullopt},
      {"second document", R"({"body":"hi"}{})", std::nullopt},
      {"NUL ends the text", "{\"body\":\"hi\"}\0garbage"s, text("hi")},
      {"NUL inside", "{\"body\":\"hi\"\0}"s, std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"body\":\"hi\"}", text("hi")},
      {"half a byte order mark", "\xEF\xBB{\"body\":\"hi\"}", std::nullopt},
      {"comment", R"({"body":"hi"/**/})", std::nullopt},
      {"array", R"(["body","hi"])", std::nullopt},
      {"string", R"("hi")", std::nullopt},
      {"empty", "", std::nullopt},
      // Strings long enough to be read many bytes at a time, with what
      // stops the reading at every distance from their start.
      {"key inside a long string", R"({"x":"0123456789abcdef \"body\":\"no\" 0123456789abcdef","body":"yes"})",
       text("yes")},
      {"escape past sixteen bytes", R"({"body":"0123456789abcdefg\"h\\i0123456789abcdef"})",
       text("0123456789abcdefg\"h\\i0123456789abcdef")},
      {"UTF-8 past sixteen bytes", "{\"body\":\"0123456789abcdefghi\xC3\xA9\xF0\x9F\x98\x80 and on\"}",
       text("0123456789abcdefghi\xC3\xA9\xF0\x9F\x98\x80 and on")},
      {"invalid UTF-8 past sixteen bytes", "{\"body\":\"0123456789abcdefghij\xFF" "0123456789abcdef\"}", std::nullopt},
      {"control byte past sixteen bytes", "{\"body\":\"0123456789abcdefghij\x1F" "0123456789abcdef\"}", std::nullopt},
      {"NUL inside a long string", "{\"body\":\"0123456789abcdefghij\0""0123456789abcdef\"}"s, std::nullopt},
      {"DEL and tilde are plain", "{\"body\":\"0123456789abcdef~\x7F" "0123456789abcdef\"}",
       text("0123456789abcdef~\x7F" "0123456789abcdef")},
      {"long string cut short", R"({"body":"0123456789abcdef0123456789abcdef)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = scanned(c.row);
    EXPECT_EQ(shown(got), shown(c.want)) << c.name;
    // Checked against the decoder as well as against `want`, so a wrong expectation in the table,
    // or a change in what the decoder accepts, shows up here under the name of the case.
    EXPECT_EQ(shown(got), shown(decoded(c.row))) << c.name << ": not what the decoder reads";
  }

  // Every cut and every byte of a few rows changed to one that matters in
  // JSON: the scan and the decoder agree on each.
  const std::string rows[] = {
      R"({"_id":"r1", "body":"a \"quoted\" \u00e9 \ud83d\ude00 text","n":[1,-2.5e3,{"k":null}],"t":true})",
      "{\"body\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"_emb_of\":\"d\",\"x\":{\"body\":[false]}}",
      // Long strings, read many bytes at a time.
      R"({"note":"a string that holds \"body\":\"no\" and goes on past sixteen bytes",)"
      R"("body":"the text, long enough to be read in runs \u00e9 and past them","x":["body","0123456789abcdef0123"]})",
  };
  // Twenty-four bytes: JSON's own punctuation, characters that matter in numbers and escapes, a
  // control byte, UTF-8 lead and continuation bytes, 0xFF, which UTF-8 never uses, and a NUL. The
  // NUL is added apart from the literal so that it is plain to see.
  const std::string bytes = "\"\\{}[]:,. 0-+eEu\x01\x80\xBF\xC3\xED\xF4\xFF"s + '\0';
  size_t disagree = 0;
  for (const auto& base : rows) {
    std::vector<std::string> variants;
    // `n` runs from 0, the empty text, up to and including the full size, the row unchanged. A row
    // of n bytes gives n + 1 cuts and 24n changed copies, 25n + 1 variants in all.
    for (size_t n = 0; n <= base.size(); ++n) variants.push_back(base.substr(0, n));
    for (size_t i = 0; i < base.size(); ++i)
      for (char c : bytes) {
        // Each variant starts from a fresh copy, so it differs from the base row in at most one
        // byte.
        std::string v = base;
        v[i] = c;
        variants.push_back(std::move(v));
      }
    // The counter goes up only on a mismatch, because `&&` skips the increment otherwise. The
    // first five are printed in full and the rest only counted, so one broken rule does not flood
    // the output.
    for (const auto& v : variants)
      if (shown(scanned(v)) != shown(decoded(v)) && ++disagree <= 5)
        ADD_FAILURE() << printable(v) << ": " << shown(scanned(v)) << ", the decoder "
                      << shown(decoded(v));
  }
  EXPECT_EQ(disagree, 0u);
}

// A batch large enough to be shared among threads: every row gets its own
// text's vector, in its own place, and the skipped rows stay as they came.
TEST_P(DecisionsArrivalBoth, LargeBatchKeepsEachRowItsOwnVector) {
  Fake fake;
  fake.block = GetParam();
  UseFake use(fake);
  auto st = Store::New("large");
  repo::Repo& r = *st.R;
  ASSERT_TRUE(Put(r, withSource("spam", "mail", "body")));
  std::vector<docstore::DeltaRow> rows;
  std::vector<std::string> want;
  // Every seventh row, from 0 to 1498, has no text: 215 of the 1500. They sit between the others,
  // so a vector placed by its position among the embedded texts and not by its row would land in
  // the wrong place.
  for (int i = 0; i < 1500; ++i) {
    const std::string id = "r" + std::to_string(i);
    if (i % 7 == 0) {  // no text: passed through
      rows.push_back(row(id, R"({"_id":")" + id + R"(","n":1})"));
      want.push_back(rows.back().Doc);
      continue;
    }
    // Lengths run from 1 to 50 and start over, so neighbouring rows differ in length and so in
    // vector. A result shifted by one row would not match `want`.
    const std::string body = std::string(size_t(i % 50 + 1), 'w');
    rows.push_back(row(id, R"({"_id":")" + id + R"(","body":")" + body + R"("})"));
    want.push_back(R"({"_id":")" + id + R"(","body":")" + body + R"(","_emb_bge_small":[)" +
                   std::to_string(body.size()) + R"(,0.5],"_emb_bge_small_of":")" + embed::TextDigest(body) +
                   R"("})");
  }
  auto out = arrive(r, "mail", rows);
  EXPECT_EQ(docsOf(out), want);
  EXPECT_EQ(fake.Batches(), (std::vector<size_t>{1500 - 215}));  // one call, the rows with text
}

// An embedder that answers in a block and one that answers vector by
// vector give every caller the same vectors, and a block with a vector too
// few fails either way, leaving nothing behind.
TEST(DecisionsArrival, BlockAndBatchEmbeddersAnswerAlike) {
  // None of the three sets both `Batch` and `Block`, so each call to `all` and `block` below has
  // to work with the one form its embedder offers.
  Embedder batch, block, shortBlock;
  batch.Model = block.Model = shortBlock.Model = "m";
  batch.Batch = [](const std::vector<std::string>& in) -> b::Result<std::vector<Vector>> {
    std::vector<Vector> out;
    for (const auto& t : in) out.push_back(Fake::vectorFor(t));
    return out;
  };
  block.Block = [](std::span<const std::string_view> in, embed::Vectors& out) -> b::Status {
    for (auto t : in) out.push(Fake::vectorFor(t));
    return {};
  };
  // Starts at 1 and so leaves out the first text: three texts get two vectors while the status
  // still says success. The caller has to find the shortfall by counting.
  shortBlock.Block = [](std::span<const std::string_view> in, embed::Vectors& out) -> b::Status {
    for (size_t i = 1; i < in.size(); ++i) out.push(Fake::vectorFor(in[i]));
    return {};
  };
  const std::vector<std::string> texts = {"a", "bcd", ""};
  // The views point into the strings of `texts`, which therefore must stay alive and unchanged
  // while they are in use.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  // The empty text gets a vector too, {0, 0.5}. The embedder calls skip nothing; leaving out rows
  // without text is the work of the arrival step.
  const std::vector<Vector> want = {{1, 0.5}, {3, 0.5}, {0, 0.5}};
  for (const Embedder* e : {&batch, &block}) {
    auto all = e->all(texts);
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_EQ(*all, want);
    embed::Vectors got;
    got.push(Vector{9});  // emptied first
    ASSERT_TRUE(e->block(views, got));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Vector(got[i].begin(), got[i].end()), want[i]) << i;
  }
  auto all = shortBlock.all(texts);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "the embedder m returned 2 vectors for 3 texts");
  embed::Vectors got;
  EXPECT_FALSE(shortBlock.block(views, got));
  // Two vectors had been pushed before the shortfall was noticed. Both the count and the flat
  // `Numbers` must be empty again, or a caller could read vectors that belong to other texts.
  EXPECT_EQ(got.size(), 0u);
  EXPECT_TRUE(got.Numbers.empty());
}

// A row's new text is sized by its own vector: one of another length than
// the batch before, longer or shorter, still comes out whole.
TEST(DecisionsArrival, VectorsOfANewLengthStillSplicedWhole) {
  // Uses its own embedder because the fake's vectors have two numbers at all times, while this
  // test needs the vector's length to change from batch to batch.
  Init();
  size_t length = 0;
  // Both closures refer to the local `length` and read it at the time of the call, so the loop
  // below changes the vectors' size without installing the hook again.
  arrivalEmbedder = [&length](std::string_view name) {
    Embedder e = embedderNamed(name);
    e.Batch = [&length](const std::vector<std::string>& in) -> b::Result<std::vector<Vector>> {
      std::vector<Vector> out;
      for (const auto& t : in) {
        Vector v(length);
        // Steps of 0.125 are exact in binary, so no rounding can blur the comparison. A one-letter
        // text with three numbers gives 1, 1.125 and 1.25, and each position has its own value, so
        // a cut or shifted vector is seen.
        for (size_t i = 0; i < length; ++i) v[i] = double(t.size()) + 0.125 * double(i);
        out.push_back(std::move(v));
      }
      return out;
    };
    return e;
  };
  auto st = Store::New("lengths");
  repo::Repo& r = *st.R;
  ASSERT_TRUE(Put(r, withSource("spam", "mail", "body")));
  // Two numbers, then a thousand, then three: the row text first has to grow far past the batch
  // before and then shrink, which would show leftovers of a longer text at its end.
  for (size_t n : {size_t(2), size_t(1000), size_t(3)}) {
    length = n;
    std::vector<docstore::DeltaRow> rows;
    std::vector<std::string> want;
    for (int i = 0; i < 300; ++i) {
      const std::string id = "r" + std::to_string(i), body = std::string(size_t(i % 9 + 1), 'w');
      rows.push_back(row(id, R"({"_id":")" + id + R"(","body":")" + body + R"("})"));
      Vector v(n);
      for (size_t k = 0; k < n; ++k) v[k] = double(body.size()) + 0.125 * double(k);
      want.push_back(R"({"_id":")" + id + R"(","body":")" + body + R"(","_emb_bge_small":)" + embed::VectorJSON(v) +
                     R"(,"_emb_bge_small_of":")" + embed::TextDigest(body) + R"("})");
    }
    // Handed back as the store does once it has written them, so that the
    // next batch writes over these texts, longer or shorter than its own.
    auto out = arrive(r, "mail", rows);
    // Compared before the rows are handed back, because `ArrivalDone` may take their texts away.
    EXPECT_EQ(docsOf(out), want) << n << " numbers";
    docstore::ArrivalDone(out);
  }
  arrivalEmbedder = embedderNamed;
}

// The store hands the hook back the rows it grew once they are written,
// and the next write's rows are written into those same buffers, whatever
// the texts they held before.
TEST(DecisionsArrival, GrownRowsComeBackFromTheStoreForTheNextWrite) {
  Fake fake;
  UseFake use(fake);
  auto st = Store::New("reuse");
  repo::Repo& r = *st.R;
  ASSERT_TRUE(Put(r, withSource("spam", "mail", "body")));
  // Both hooks watched: where the hook's texts live, and what the store
  // hands back.
  struct Watch {
    // These two members copy the installed hooks when `watch` is created, so it has to come after
    // `UseFake`, whose `Init()` installs them. The destructor puts them back.
    docstore::ArrivalFn embed = docstore::ArrivalEmbed;
    docstore::ArrivalDoneFn done = docstore::ArrivalDone;
    ~Watch() {
      docstore::ArrivalEmbed = embed;
      docstore::ArrivalDone = done;
    }
  } watch;
  // Addresses of text buffers, used to tell one buffer from another and not to read from. `grown`
  // holds what the hook returned for the current write; `handedAt` is not cleared between writes.
  std::set<const char*> grown, handedAt;
  std::vector<std::string> handed;
  docstore::ArrivalEmbed = [&](repo::Repo& rr, std::string_view name, std::vector<docstore::DeltaRow> rows) {
    auto out = watch.embed(rr, name, std::move(rows));
    // Noted on the way out of the real hook, when the row has its final text and the buffer it
    // will be written from.
    for (const auto& row : out) grown.insert(row.Doc.data());
    return out;
  };
  docstore::ArrivalDone = [&](std::vector<docstore::DeltaRow>& rows) {
    for (const auto& row : rows) {
      // Text and address are noted before the real hook runs, since that hook keeps the rows'
      // buffers for the next write.
      handed.push_back(row.Doc);
      handedAt.insert(row.Doc.data());
    }
    watch.done(rows);
  };
  // Writes 40 rows through the store and checks the same texts twice: as handed back to the hook
  // and as read from storage. `bodyLength + i % 3` gives lengths of 300 to 302 for the long write
  // and 2 to 4 for the short one.
  auto put = [&](const std::string& prefix, size_t bodyLength) {
    std::vector<json> docs;
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) {
      const std::string id = prefix + std::to_string(i), body = std::string(bodyLength + size_t(i % 3), 'w');
      docs.push_back({{"_id", id}, {"body", body}});
      want.push_back(R"({"_id":")" + id + R"(","body":")" + body + R"(","_emb_bge_small":[)" +
                     std::to_string(body.size()) + R"(,0.5],"_emb_bge_small_of":")" + embed::TextDigest(body) +
                     R"("})");
    }
    grown.clear();
    handed.clear();
    ASSERT_TRUE(docstore::DocPutTS(r, "mail", std::move(docs)));
    // Handed back once, after the write: what was written is what came back.
    std::sort(handed.begin(), handed.end());
    // All three lists are sorted before they are compared, so the check does not depend on the
    // order in which the store hands back or lists its rows.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(handed, want) << prefix;
    std::vector<std::string> stored;
    // The second call finds the first write's rows in the collection as well, so only ids with
    // this call's prefix are picked.
    for (const auto& row : docstore::testing::StoredRows(r, "mail"))
      if (row["_id"].get<std::string>().starts_with(prefix)) stored.push_back(row["doc"]);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, want) << prefix;
  };
  put("long", 300);
  // Copied now because the second write adds its own addresses to `handedAt`.
  const std::set<const char*> first = handedAt;
  // Forty different addresses show that each row had a buffer of its own. Were there fewer, the
  // comparison at the end would say little.
  ASSERT_EQ(first.size(), 40u);
  // The short rows fit inside the buffers that held the long ones, so no text has to move to a new
  // address while it is being written.
  put("short", 2);
  // Every row of the second write was written into a buffer of the first.
  EXPECT_EQ(grown, first);
}

// What a thread keeps is bounded, and only rows the hook grew are kept: a
// batch of some 30 MB of vectors leaves at most 8 MB behind, and rows of a
// collection no decision reads, handed back after a batch whose rows never
// came back (a write that does not hand them back), add nothing.
TEST(DecisionsArrival, KeptBuffersStayBoundedAndComeOnlyFromGrownRows) {
  Init();
  arrivalEmbedder = [](std::string_view name) {
    Embedder e = embedderNamed(name);
    e.Batch = [](const std::vector<std::string>& in) -> b::Result<std::vector<Vector>> {
      // A thousand numbers of some ten characters each make a row text of more than 10,000 bytes,
      // so 3,000 such rows go well past what may be kept.
      return std::vector<Vector>(in.size(), Vector(1000, 0.123456789));
    };
    return e;
  };
  auto st = Store::New("bounded");
  repo::Repo& r = *st.R;
  ASSERT_TRUE(Put(r, withSource("spam", "mail", "body")));
  std::vector<docstore::DeltaRow> rows, plain;
  for (int i = 0; i < 3000; ++i) rows.push_back(row("r" + std::to_string(i), R"({"body":"some words"})"));
  // 20,000 spaces and the seven bytes of {"n":1} make 20,007 bytes, the size checked at the end.
  // Rows this large would clearly raise the kept total if their buffers were taken in.
  for (int i = 0; i < 1000; ++i) plain.push_back(row("p" + std::to_string(i), std::string(20000, ' ') + R"({"n":1})"));
  auto grown = arrive(r, "mail", rows);
  ASSERT_GT(grown[0].Doc.size(), 10000u);
  docstore::ArrivalDone(grown);
  const size_t kept = keptRowBytes();
  // The lower limit of 4 MB matters as much as the upper one of 8 MB: keeping nothing at all would
  // satisfy the upper limit but would mean that no buffer is reused.
  EXPECT_GT(kept, size_t(4) << 20);
  EXPECT_LE(kept, size_t(8) << 20);

  auto again = arrive(r, "mail", rows);  // takes what was kept, never handed back
  const size_t left = keptRowBytes();
  // The second batch was written into kept buffers, so the total drops, and it stays down because
  // `again` is not handed back. That leaves room under the limit, so a wrongly kept plain row
  // would be seen.
  EXPECT_LT(left, kept);
  auto untouched = arrive(r, "notes", std::move(plain));
  docstore::ArrivalDone(untouched);
  EXPECT_EQ(keptRowBytes(), left);
  // The handed-back row still has its whole text, so `ArrivalDone` did not take the buffer of a
  // row that the hook had not grown.
  EXPECT_EQ(untouched[0].Doc.size(), 20007u);
  arrivalEmbedder = embedderNamed;
}

TEST(DecisionsArrival, OtherCollectionsUntouchedAndSpecWritesSeenAtOnce) {
  Fake fake;
  UseFake use(fake);
  auto st = Store::New("untouched");
  repo::Repo& r = *st.R;
  Spec nodeSpec = withSource("viaNode", "", "");
  nodeSpec.ID = "vianode";
  // The node embedder stores no vectors with rows, so this decision gives arrival nothing to do,
  // not even for its own examples collection in the list below.
  nodeSpec.Embedder = "node";
  ASSERT_TRUE(Put(r, nodeSpec));
  // Has both a `body` and a `text`, so it would be changed if a decision reading either field were
  // wrongly applied to one of these collections.
  const std::vector<docstore::DeltaRow> rows = {row("a", R"({"_id":"a","body":"hi","text":"hi"})")};
  for (const char* coll : {"_x", "notes", "decisions.vianode.examples", "mail"})
    EXPECT_EQ(docsOf(arrive(r, coll, rows)), docsOf(rows)) << coll;
  EXPECT_TRUE(fake.Batches().empty());

  // Through the store: a decision added now is seen by the next write.
  ASSERT_TRUE(docstore::DocPutTS(r, "mail", {json::parse(R"({"_id":"m1","body":"first"})")}));
  ASSERT_TRUE(Put(r, withSource("spam", "mail", "body")));
  ASSERT_TRUE(docstore::DocPutTS(r, "mail", {json::parse(R"({"_id":"m2","body":"second"})")}));
  auto m1 = docstore::DocGet(r, "mail", "m1");
  auto m2 = docstore::DocGet(r, "mail", "m2");
  ASSERT_TRUE(m1 && m2);
  // Adding the decision leaves rows already stored as they were. They get their vectors from the
  // backfill or from a later write.
  EXPECT_FALSE(json::parse(*m1).contains("_emb_bge_small"));
  // The write right after `Put` is already embedded, so arrival must not go on using a list of
  // decisions it read before.
  EXPECT_EQ(json::parse(*m2)["_emb_bge_small_of"], embed::TextDigest("second"));
}

TEST(DecisionsArrival, FailingEmbedderWarnsOncePerMinute) {
  Fake fake;
  UseFake use(fake);
  fake.down = true;
  // An hour ahead of the real clock, so a warning given earlier in the same program, on real time,
  // lies more than a minute back and cannot silence the first one here.
  auto now = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // The clock reads the local `now` by reference, so the loop moves time by assigning to it, with
  // no waiting.
  arrivalClock = [&now] { return now; };
  auto st = Store::New("warn");
  repo::Repo& r = *st.R;
  ASSERT_TRUE(Put(r, withSource("spam", "mail", "body")));
  const std::vector<docstore::DeltaRow> rows = {row("a", R"({"_id":"a","body":"hi"})"), row("b", R"({"_id":"b","body":"ho"})")};
  ::testing::internal::CaptureStderr();
  // Writes at 0, 30, 59, 61, 90 and 122 s: warnings at 0, 61 and 122.
  const auto start = now;
  // The minute runs from the last warning, not from the last failure. 30 and 59 fall within a
  // minute of 0, 61 does not, 90 is 29 s after 61, and 122 is 61 s after it. Counted from the last
  // failure, the write at 61 would be silent, only 2 s after the one at 59.
  for (int s : {0, 30, 59, 61, 90, 122}) {
    now = start + std::chrono::seconds(s);
    auto out = arrive(r, "mail", rows);
    EXPECT_EQ(docsOf(out), docsOf(rows));  // the write goes ahead without vectors
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  arrivalClock = [] { return std::chrono::steady_clock::now(); };
  // Each warning counts the rows of its own write. The rows of the silent writes in between are
  // not added, so the number stays 2 in all three lines.
  const std::string line =
      "decisions: 2 row(s) of mail stored without their vector (backfill: orvantis decide embed): the decision "
      "embedder is down\n";
  EXPECT_EQ(err, line + line + line);
}

// ------------------------------------------------------------ backfill

TEST(DecisionsBackfill, BatchesOf512WithRunningTotals) {
  // No `UseFake` is needed: the backfill gets its embedder as an argument and does not go through
  // the arrival hook.
  Fake fake;
  auto st = Store::New("backfill");
  repo::Repo& r = *st.R;
  std::vector<json> docs;
  // 1030 is two full batches of 512 and a last one of 6, so both the full and the partial batch
  // are covered.
  for (int i = 0; i < 1030; ++i) docs.push_back({{"_id", b::Sprintf("r%04d", i)}, {"body", "row " + std::to_string(i)}});
  docs.push_back({{"_id", "empty"}, {"body", ""}});
  ASSERT_TRUE(docstore::DocPutTS(r, "mail", std::move(docs)));  // before the decision: no vectors
  ASSERT_TRUE(Put(r, withSource("spam", "mail", "body")));

  const Embedder e = fake.as(BgeSmall().Model, BgeSmall().Field);
  std::vector<std::string> lines;
  const b::Log log([&](std::string_view l) { lines.emplace_back(l); });
  Backfill done = embedSource(r, "spam", &e, log);
  ASSERT_FALSE(done.Err) << done.Err.Message();
  EXPECT_EQ(done.Embedded, 1030);
  // The row with the empty body is in neither count: `Embedded` and `Had` cover only rows that
  // have text.
  EXPECT_EQ(done.Had, 0);
  EXPECT_EQ(fake.Batches(), (std::vector<size_t>{512, 512, 6}));
  EXPECT_EQ(lines, (std::vector<std::string>{"mail: 512 embedded", "mail: 1024 embedded", "mail: 1030 embedded"}));

  Backfill again = embedSource(r, "spam", &e, {});
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(again.Embedded, 0);
  // A second run finds every digest matching its text and embeds nothing, so the backfill can be
  // repeated without doing the work again.
  EXPECT_EQ(again.Had, 1030);

  Spec viaNode = withSource("vianode", "", "");
  viaNode.Embedder = "node";
  ASSERT_TRUE(Put(r, viaNode));
  // Goes through the public entry, which is given no embedder and has to pick the decision's own.
  // The refusal comes back in `Err`.
  Backfill refused = EmbedSource(r, "vianode", {});
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err.Message(), "decision \"vianode\" uses the node embedder, which stores no vectors with rows");
}

// ------------------------------------------------------------ warm-up

TEST(DecisionsWarm, OncePerEmbedderAndNothingWithoutDecisions) {
  Fake fake;
  UseFake use(fake);
  auto st = Store::New("warm");
  repo::Repo& r = *st.R;
  std::vector<std::string> lines;
  const b::Log log([&](std::string_view l) { lines.emplace_back(l); });
  Warm(r, log);
  EXPECT_TRUE(lines.empty());

  // Three decisions without an embedder of their own share bge-small, so it must be loaded once
  // and not three times.
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(Put(r, withSource(name, "", "")));
  Spec potion = withSource("p", "", "");
  potion.Embedder = "potion-32m";
  ASSERT_TRUE(Put(r, potion));
  Spec viaNode = withSource("n", "", "");
  viaNode.Embedder = "node";
  ASSERT_TRUE(Put(r, viaNode));
  Warm(r, log);
  // Five decisions give two lines: one for bge-small, one for potion-32m and none for the node
  // embedder.
  ASSERT_EQ(lines.size(), 2u);
  // Only the start is compared, because the line goes on with the time the load took.
  EXPECT_TRUE(lines[0].starts_with("decisions: bge-small ready in ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("decisions: potion-32m ready in ")) << lines[1];
  // Each embedder is warmed with a single call holding one text.
  EXPECT_EQ(fake.Batches(), (std::vector<size_t>{1, 1}));

  fake.down = true;
  lines.clear();
  Warm(r, log);
  // The line names one decision that uses the embedder: "a" stands for a, b and c. A failure with
  // the first embedder does not keep the second from being tried.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "decisions: bge-small (used by \"a\") is not ready: the decision embedder is down",
                       "decisions: potion-32m (used by \"p\") is not ready: the decision embedder is down"}));

  // A stopped node: nothing more is loaded or logged.
  auto [ctx, cancel] = b::Context::WithCancel(b::Context::Background());
  // The fake is still down here, so a warm-up that overlooked the cancelled context would log its
  // two failure lines again.
  cancel();
  lines.clear();
  Warm(r, log, ctx);
  EXPECT_TRUE(lines.empty());
}

// ------------------------------------------------------------ the decision log

Result answer(bool abstained) {
  // Only `Abstained` and `P` depend on the argument. The other values are fixed, so the log tests
  // can compare them with what was written.
  Result res;
  res.Decision = "spam";
  res.Value = true;
  res.P = abstained ? 0.6 : 0.9;
  res.Abstained = abstained;
  res.Head = std::string(64, 'a');
  res.Embedder = "m";
  res.Micros = 12;
  return res;
}

// Reads back what has been written, not what is still waiting, so callers flush or poll first. A
// failed read fails the test and gives an empty list, without touching the missing result.
std::vector<json> logged(repo::Repo& r, const std::string& name) {
  auto docs = docstore::DocFind(r, LogColl(name), json(), 0);
  EXPECT_TRUE(docs) << docs.error().Message();
  std::vector<json> out;
  if (docs)
    for (const auto& d : *docs) out.push_back(json::parse(d));
  return out;
}

TEST(DecisionsLog, WhatIsLoggedAndHow) {
  auto st = Store::New("log");
  Spec none = withSource("quiet", "", "");
  Spec all = withSource("spam", "", "");
  all.Log = "all";
  Spec abstained = withSource("doubt", "", "");
  abstained.Log = "abstained";
  // Exactly at the limit, so it must be logged whole and without an ellipsis; one byte more has to
  // be cut.
  const std::string exact(2000, 'x');
  // 1,999 ASCII bytes, then a two-byte character across the cut.
  const std::string across = std::string(1999, 'y') + "é" + "tail";

  // The last two arguments are the text and the row id. "quiet" has no log setting and so logs
  // nothing, and "doubt" drops the confident answer and keeps the abstained one.
  logDecision(st.R, none, answer(true), "t", "");
  logDecision(st.R, abstained, answer(false), "t", "");
  logDecision(st.R, abstained, answer(true), "doubtful", "");
  // With a row id the record names the row and leaves out the text, so "row text" must not turn up
  // in the log.
  logDecision(st.R, all, answer(false), "row text", "row7");
  logDecision(st.R, all, answer(false), exact, "");
  logDecision(st.R, all, answer(false), exact + "z", "");
  logDecision(st.R, all, answer(false), across, "");
  // Records wait in memory until a batch is full or the timer fires, so the reads below would find
  // nothing without this.
  Flush();
  Flush();  // twice in a row: harmless

  EXPECT_TRUE(logged(*st.R, "quiet").empty());
  auto doubt = logged(*st.R, "doubt");
  ASSERT_EQ(doubt.size(), 1u);
  EXPECT_EQ(doubt[0]["state"], "doubtful");
  EXPECT_EQ(doubt[0]["abstained"], true);

  auto spam = logged(*st.R, "spam");
  ASSERT_EQ(spam.size(), 4u);
  // Keyed by content so that each record can be looked up without relying on the order in which
  // the four were stored.
  std::map<std::string, json> byState;
  for (const auto& d : spam) {
    EXPECT_TRUE(std::regex_match(d["_id"].get<std::string>(), std::regex("\\d{13}-[0-9a-f]{8}"))) << d["_id"];
    // The id begins with the record's own time in thirteen digits, padded with zeros, so ordering
    // by id is ordering by time. The hex part keeps records of one millisecond apart.
    EXPECT_EQ(d["_id"].get<std::string>().substr(0, 13), b::Sprintf("%013d", d["at"].get<int64_t>()));
    EXPECT_EQ(d["decision"], "spam");
    EXPECT_EQ(d["value"], true);
    EXPECT_EQ(d["head"], std::string(64, 'a'));
    // Exactly one of the two is present: a record has either the row's id or the text, never both
    // and never neither.
    EXPECT_EQ(d.contains("row"), !d.contains("state")) << d;
    byState[d.contains("row") ? "row:" + d["row"].get<std::string>() : d["state"].get<std::string>()] = d;
  }
  EXPECT_TRUE(byState.count("row:row7"));
  EXPECT_TRUE(byState.count(exact));
  EXPECT_TRUE(byState.count(exact + "…"));
  EXPECT_TRUE(byState.count(std::string(1999, 'y') + "…"));
}

TEST(DecisionsLog, BatchOf256FlushesAtOnceAndLibrariesStayApart) {
  logEveryMs = 3600 * 1000;  // the timer never fires within this test
  auto one = Store::New("logone");
  auto two = Store::New("logtwo");
  Spec spam = withSource("spam", "", "");
  spam.Log = "all";
  // One short of a full batch. The record for the other library brings the total to 256, but that
  // must not count as a full batch, as each library's records go to its own store.
  for (int i = 0; i < 255; ++i) logDecision(one.R, spam, answer(false), "t" + std::to_string(i), "");
  logDecision(two.R, spam, answer(false), "other library", "");
  EXPECT_TRUE(logged(*one.R, "spam").empty());  // waiting for the timer
  logDecision(one.R, spam, answer(false), "the 256th", "");
  // Polled, because the write need not be finished when `logDecision` returns. With the timer an
  // hour away, only the full batch can have set it off.
  EXPECT_TRUE(Eventually([&] { return logged(*one.R, "spam").size() == 256; }));
  // Writes the single record of the second library, which would otherwise wait for the timer. The
  // interval is then set to one second for the tests that follow.
  Flush();
  logEveryMs = 1000;
  auto other = logged(*two.R, "spam");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["state"], "other library");
  // Still 256: the flush did not write the first library's batch a second time.
  EXPECT_EQ(logged(*one.R, "spam").size(), 256u);
}

TEST(DecisionsLog, ARefusedWriteLosesItsBatchWithOneLine) {
  auto st = Store::New("logrefused");
  Spec spam = withSource("spam", "", "");
  spam.Log = "all";
  Spec ham = withSource("ham", "", "");
  ham.Log = "all";
  // Writes to the log collection must go to another node.
  ASSERT_TRUE(docstore::setPolicy(*st.R, LogColl("spam"), "primary",
                                 R"({"node":")" + std::string(64, 'b') + R"("})"));
  logDecision(st.R, spam, answer(false), "a", "");
  logDecision(st.R, spam, answer(false), "b", "");
  logDecision(st.R, ham, answer(false), "c", "");
  ::testing::internal::CaptureStderr();
  Flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("decisions: 2 log row(s) of spam lost: collection ")) << err;
  // One line for the whole lost batch of two records and none for "ham", whose write went through.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(logged(*st.R, "ham").size(), 1u);
  ::testing::internal::CaptureStderr();
  Flush();  // the lost records are not retried
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace quorl::decisions
