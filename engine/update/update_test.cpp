/*
 * Checks manifests from signing through JSON to verification, and the version rules that choose
 * between releases. Helpers build a fixed manifest and make each key seed from one repeated byte,
 * so every run signs the same text with the same keys and messages can be compared exactly. No
 * test relies on another having run. The last one starts this same program again as a child, which
 * verifies a manifest from a file.
 */
#include "engine/update/update.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/keys/keys.h"

namespace quorl::update {
namespace {

namespace b = quorl::base;

// The same fill gives the same key pair on each call, and different fills stand for different
// signers.
b::Bytes seedOf(uint8_t fill) { return b::Bytes(kSeedSize, fill); }

// The canary list is out of order and linux is inserted before darwin, so the signed text shows
// its own ordering and not the order of assignment.
Manifest sample() {
  Manifest m;
  m.Version = "v1.4.2";
  m.Released = 1765000000;
  m.Artifacts["linux-amd64"] = {"aa11", "bb22", 1000};
  m.Artifacts["darwin-arm64"] = {"cc33", "dd44", 2000};
  m.Canary = {"node-b", "node-a"};
  m.SoakSecs = 3600;
  return m;
}

// Success maps to an empty string, so one EXPECT_EQ covers both a pass and the exact text of a
// failure.
std::string errText(const b::Status& st) { return st ? "" : st.error().Message(); }

// The literal pins the format: a change to SigPayload that breaks this test would also make
// signatures over the earlier text stop verifying. The 12 and 11 are the byte lengths of the two
// platform keys.
TEST(Manifest, SignedTextIsFixedByteForByte) {
  Manifest m = sample();
  EXPECT_EQ(SigPayload(m),
            "QUORL-REL1\nversion=v1.4.2\nreleased=1765000000\nsoak=3600\ncanary=node-a,node-b"
            "\nart[12]=darwin-arm64|cc33|dd44|2000\nart[11]=linux-amd64|aa11|bb22|1000");
  // With nothing set, the soak and canary lines stay in the text and only the art lines go away.
  m.Canary.clear();
  m.SoakSecs = 0;
  m.Artifacts.clear();
  EXPECT_EQ(SigPayload(m), "QUORL-REL1\nversion=v1.4.2\nreleased=1765000000\nsoak=0\ncanary=");
}

TEST(Manifest, VerifyTrustAndTampering) {
  Manifest m = sample();
  ASSERT_TRUE(m.Sign(seedOf(7)));
  ASSERT_EQ(m.Signer.size(), 64u);
  ASSERT_EQ(m.Sig.size(), 128u);

  std::string upper = m.Signer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An entry that is not hex must not hide the good one after it, which matches despite upper case
  // and surrounding blanks.
  EXPECT_EQ(errText(m.Verify({"not hex", "  " + upper + " \t"})), "");

  Manifest other = sample();
  ASSERT_TRUE(other.Sign(seedOf(9)));
  EXPECT_EQ(errText(m.Verify({other.Signer})),
            "manifest signed by " + m.Signer.substr(0, 16) + "..., which this build does not trust");
  EXPECT_EQ(errText(m.Verify({})), "no release key is trusted by this build, so no update can be verified");

  const std::string bad = "manifest signature does not match its contents";
  // An empty want means the changed manifest must still verify. That holds only for the swapped
  // canary names, since the signed text sorts them; the two shortened hex fields are refused for
  // their form before any signature is checked.
  struct Case {
    const char* name;
    void (*change)(Manifest&);
    std::string want;
  } cases[] = {
      {"version", [](Manifest& x) { x.Version = "v1.4.3"; }, bad},
      {"released", [](Manifest& x) { x.Released++; }, bad},
      {"soak", [](Manifest& x) { x.SoakSecs = 0; }, bad},
      {"canary", [](Manifest& x) { x.Canary.push_back("node-c"); }, bad},
      {"blob", [](Manifest& x) { x.Artifacts["linux-amd64"].Blob = "aa12"; }, bad},
      {"sha256", [](Manifest& x) { x.Artifacts["linux-amd64"].SHA256 = "bb23"; }, bad},
      {"size", [](Manifest& x) { x.Artifacts["darwin-arm64"].Size = 2001; }, bad},
      {"platform", [](Manifest& x) { x.Artifacts["linux-arm64"] = x.Artifacts["linux-amd64"]; }, bad},
      {"canary order", [](Manifest& x) { std::swap(x.Canary[0], x.Canary[1]); }, ""},
      {"sig 127 digits", [](Manifest& x) { x.Sig.pop_back(); }, "manifest signature is malformed"},
      {"signer 62 digits", [](Manifest& x) { x.Signer.resize(62); }, "manifest signer is not an ed25519 public key"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so changes do not add up from one case to the next.
    Manifest x = m;
    c.change(x);
    EXPECT_EQ(errText(x.Verify({m.Signer})), c.want) << c.name;
  }

  // The artifact map in another order in the JSON: the same signed text.
  auto text = m.Marshal();
  ASSERT_TRUE(text);
  // The map writes darwin before linux; the text below has them the other way round, with the
  // canary names swapped as well.
  const size_t d = text->find("\"darwin-arm64\""), l = text->find("\"linux-amd64\"");
  ASSERT_LT(d, l);
  auto reordered = Parse(R"({"version":"v1.4.2","released":1765000000,"artifacts":{"linux-amd64":{"blob":"aa11",)"
                         R"("sha256":"bb22","size":1000},"darwin-arm64":{"blob":"cc33","sha256":"dd44","size":2000}},)"
                         R"("canary":["node-a","node-b"],"soakSecs":3600,"signer":")" +
                         m.Signer + R"(","sig":")" + m.Sig + "\"}");
  ASSERT_TRUE(reordered) << reordered.error().Message();
  EXPECT_EQ(errText(reordered->Verify({m.Signer})), "");
}

TEST(Manifest, SignRefusesShortSeedAndJSONRoundTrips) {
  Manifest m = sample();
  // 31 bytes is one short of kSeedSize, and the refusal comes before Signer or Sig is touched, so
  // the same manifest can be signed next.
  EXPECT_EQ(errText(m.Sign(b::Bytes(31, 1))), "release key must be 32 bytes, got 31");
  ASSERT_TRUE(m.Sign(seedOf(3)));
  auto text = m.Marshal();
  ASSERT_TRUE(text);
  EXPECT_LT(text->find("\"version\""), text->find("\"released\""));
  EXPECT_LT(text->find("\"soakSecs\""), text->find("\"signer\""));
  // The line feed and two spaces before the first key show that the output is indented, not just
  // ordered.
  EXPECT_NE(text->find("\n  \"version\""), std::string::npos);
  auto back = Parse(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Artifacts, m.Artifacts);
  EXPECT_EQ(back->Canary, m.Canary);
  EXPECT_EQ(errText(back->Verify({m.Signer})), "");

  // Marshal does not ask for a signature, so an unsigned manifest is enough to show that an empty
  // canary list and a zero soak are left out.
  Manifest bare;
  bare.Version = "v1.0.0";
  auto bareText = bare.Marshal();
  ASSERT_TRUE(bareText);
  EXPECT_EQ(bareText->find("canary"), std::string::npos);
  EXPECT_EQ(bareText->find("soakSecs"), std::string::npos);

  // Three different failures: broken syntax, a number where version must be a string, and
  // well-formed JSON without a version.
  EXPECT_TRUE(Parse("{").error().Message().starts_with("release manifest is not valid JSON: "));
  EXPECT_TRUE(Parse(R"({"version": 3})").error().Message().starts_with("release manifest is not valid JSON: "));
  EXPECT_EQ(Parse(R"({"released": 3})").error().Message(), "release manifest names no version");
}

TEST(Version, ParseAndUpgradeRules) {
  for (const char* ok : {"v1.2.3", "1.2.3", "  v1.2.3-rc1 ", "v1.2.3+build.7", "v01.002.0"})
    EXPECT_TRUE(ParseVersion(ok)) << ok;
  for (const char* bad : {"v1.2", "v1.2.3.4", "v1.x.3", "dev", "", "v1..3", "v-1.2.3"})
    EXPECT_EQ(ParseVersion(bad).error().Message(), b::Sprintf("%q is not a vMAJOR.MINOR.PATCH version", bad))
        << bad;
  // The suffix starts at the first "-" and runs to the end, so the later "+x" stays inside Pre,
  // while Raw keeps the outer blanks.
  auto v = ParseVersion(" v1.2.3-rc.1+x ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Pre, "rc.1+x");
  EXPECT_EQ(v->Raw, " v1.2.3-rc.1+x ");

  const std::string older = "auto-update does not go backwards";
  // want is read only when err is empty. The step from v1.2.9 to v1.10.0 needs numeric comparison,
  // since as text "10" sorts before "9", and a pre-release ranks below the plain release with the
  // same numbers.
  struct Case {
    const char *cur, *next;
    bool want;
    std::string err;  // a part of the error, empty for none
  } cases[] = {
      {"v1.2.3", "v1.2.4", true, ""},
      {"v1.2.3", "v1.2.3", false, ""},
      {"v1.2.3-rc1", "v1.2.3", true, ""},
      {"v1.2.3-rc1", "v1.2.3-rc2", true, ""},
      {"v1.2.9", "v1.10.0", true, ""},
      {"v1.2.3", "v1.2.3-rc1", false, "release manifest names v1.2.3-rc1, older than the running v1.2.3; " + older},
      {"v1.3.0", "v1.2.9", false, older},
      {"dev", "v1.0.0", false,
       "this build reports version \"dev\", which is not a release version -- auto-update only moves between "
       "released builds"},
      {"v1.0.0", "latest", false, "release manifest names version \"latest\", which is not a release version"},
  };
  for (const auto& c : cases) {
    auto got = Upgradeable(c.cur, c.next);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.cur << " -> " << c.next << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.cur << " -> " << c.next;
    } else {
      ASSERT_FALSE(got) << c.cur << " -> " << c.next;
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
    }
  }
  EXPECT_TRUE(StaleAgainst("v1.0.0", "v1.2.0"));
  // In order: no running version, no latest, equal, running ahead of latest, and a running version
  // that is no release, which gives false here where Upgradeable gives an error.
  for (auto [ver, latest] : std::vector<std::pair<const char*, const char*>>{
           {"", "v1.2.0"}, {"v1.0.0", ""}, {"v1.2.0", "v1.2.0"}, {"v2.0.0", "v1.2.0"}, {"dev", "v1.2.0"}})
    EXPECT_FALSE(StaleAgainst(ver, latest)) << ver << " " << latest;
}

std::string signedDoc(const std::string& version, uint8_t seed, int64_t released = 1) {
  Manifest m;
  m.Version = version;
  m.Released = released;
  EXPECT_TRUE(m.Sign(seedOf(seed)));
  return m.Marshal().value();
}

TEST(Version, NewestTrustedRelease) {
  // Signed only to learn the public key that belongs to seed 5; its contents play no part.
  Manifest probe;
  ASSERT_TRUE(probe.Sign(seedOf(5)));
  const std::vector<std::string> trusted = {probe.Signer};
  // The newest stands in the middle, so picking the first or the last document would fail.
  EXPECT_EQ(NewestVersion({signedDoc("v1.0.0", 5), signedDoc("v1.2.0", 5), signedDoc("v1.1.0", 5)}, trusted),
            "v1.2.0");
  // Equal versions keep the first document's text.
  EXPECT_EQ(NewestVersion({signedDoc("1.2.0", 5), signedDoc("v1.2.0", 5)}, trusted), "1.2.0");
  // An untrusted newer one, a broken one and a non-release one are skipped.
  EXPECT_EQ(NewestVersion({signedDoc("v1.0.0", 5), signedDoc("v9.0.0", 6), "{", signedDoc("dev", 5)}, trusted),
            "v1.0.0");
  EXPECT_EQ(NewestVersion({signedDoc("v1.0.0", 5)}, {}), "");
}

// A manifest signed here verifies in a separate process that reads only its
// JSON file: nothing but the file carries the signature over.
TEST(Manifest, VerifiesInAnotherProcess) {
  // The child's half of the test: the variable is set only after the fork, and returning here
  // keeps the child from starting another one.
  if (const char* path = std::getenv("QUORL_UPDATE_CHILD_FILE")) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto m = Parse(ss.str());
    ASSERT_TRUE(m);
    ASSERT_EQ(errText(m->Verify({std::getenv("QUORL_UPDATE_CHILD_KEY")})), "");
    EXPECT_EQ(m->Version, "v2.0.0");
    return;
  }
  Manifest m = sample();
  m.Version = "v2.0.0";
  ASSERT_TRUE(m.Sign(seedOf(11)));
  const std::string file = (std::filesystem::current_path() / "child-manifest.json").string();
  {
    // The inner scope closes the stream, so the whole manifest is written out before the child
    // opens the file.
    std::ofstream out(file);
    out << m.Marshal().value();
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QUORL_UPDATE_CHILD_FILE", file.c_str(), 1);
    setenv("QUORL_UPDATE_CHILD_KEY", m.Signer.c_str(), 1);
    // Runs this same binary with only this test selected, so the child begins with none of the
    // parent's memory and has just the file and the key from its environment.
    execl("/proc/self/exe", "update_test", "--gtest_filter=Manifest.VerifiesInAnotherProcess", nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, and 127 makes the parent's last check fail.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read, so that is ruled out before the code is
  // compared with 0.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorl::update
