// The hub's channel table, its state file, node names, attachments, media
// types and the message's wire text.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/channels/channels_test_util.h"

namespace ch = quorl::channels;
namespace b = quorl::base;
namespace json = quorl::json;
namespace fs = std::filesystem;
using ch::testing::Node;

namespace {

// An unreadable file comes back as the empty string, just as an empty one does, so a missing file
// shows up as a failed comparison with the expected text.
std::string Slurp(const std::string& path) {
  auto t = b::ReadFile(path);
  return t ? *t : std::string();
}

// The cases share one hub, and channels opened by earlier cases stay in its table. Each case has a
// channel name of its own, so the check that a refused name is absent cannot be upset by another
// case.
TEST(ChannelTable, NamesAndSenders) {
  Node a("alpha");
  struct Case {
    const char* name;
    std::string channel;
    std::vector<std::string> from;
    std::string err;  // empty: opens
  };
  // The length limit is tested on both sides, 48 and 49 characters. Senders are read in order:
  // "any" ends the list, so the unknown name after it is not looked up, while the same unknown
  // name placed first fails the open before "any" is reached.
  const Case cases[] = {
      {"one letter", "a", {"any"}, ""},
      {"digits dash underscore", "0-_9", {"any"}, ""},
      {"48 characters", std::string(48, 'q'), {"any"}, ""},
      {"49 characters", std::string(49, 'q'), {"any"},
       "channel name \"" + std::string(49, 'q') + "\": lower-case letters, digits, - and _, at most 48"},
      {"capital", "Mail", {"any"}, "channel name \"Mail\": lower-case letters, digits, - and _, at most 48"},
      {"leading dash", "-x", {"any"}, "channel name \"-x\": lower-case letters, digits, - and _, at most 48"},
      {"empty", "", {"any"}, "channel name \"\": lower-case letters, digits, - and _, at most 48"},
      {"no senders", "quiet", {}, "say who may send here: node ids or names, or 'any'"},
      {"any ends the list", "open", {"any", "nobody-known"}, ""},
      {"unknown first", "shut", {"nobody-known", "any"},
       "no peer called \"nobody-known\" in this node's peer table (a node id, its first 8+ characters, or a name)"},
  };
  for (const auto& c : cases) {
    auto st = a.H().Open(c.channel, c.from, {});
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so the error is not read
      // from a success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // A fatal assertion, because the next line reads an error that exists only on failure.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
      EXPECT_FALSE(a.H().Channels().contains(c.channel)) << c.name;
    }
  }
  // The case gave "any" and "nobody-known"; the table keeps only "any".
  EXPECT_EQ(a.H().Channels().at("open").From, std::vector<std::string>{"any"});
}

TEST(ChannelTable, ResolveNames) {
  // The two bravos are separate stores with ids of their own and one name between them, which
  // makes the name ambiguous while both are known.
  Node a("alpha"), b1("bravo"), b2("bravo"), c("charlie");
  a.Knows(b1);
  a.Knows(b2);
  a.Knows(c);
  // Has the length and letters of a node id but belongs to no store here. Such a full id resolves
  // to itself with an empty name, where an unknown short text is refused.
  const std::string unknown(64, 'e');
  struct Case {
    const char* name;
    std::string text;
    std::string id, nodeName, err;
  };
  // Eight characters are the shortest id prefix accepted: the first 8 of the node's own id find
  // it, while the first 7 are taken for a name and refused. Text is trimmed before it is judged,
  // so a tab after "charlie" does no harm and three spaces count as naming no node.
  const Case cases[] = {
      {"own name", "alpha", a.ID(), "alpha", ""},
      {"own id", a.ID(), a.ID(), "alpha", ""},
      {"own id, 8 characters", a.ID().substr(0, 8), a.ID(), "alpha", ""},
      {"own id, 7 characters", a.ID().substr(0, 7), "", "",
       "no peer called \"" + a.ID().substr(0, 7) +
           "\" in this node's peer table (a node id, its first 8+ characters, or a name)"},
      {"white space trimmed", "  charlie\t", c.ID(), "charlie", ""},
      {"peer id prefix", c.ID().substr(0, 9), c.ID(), "charlie", ""},
      {"unknown full id", unknown, unknown, "", ""},
      {"known full id", c.ID(), c.ID(), "charlie", ""},
      {"two peers of one name", "bravo", "", "", "\"bravo\" is 2 different peers; use a node id"},
      {"empty", "   ", "", "", "no node named"},
  };
  for (const auto& k : cases) {
    auto n = a.H().Resolve(k.text);
    if (k.err.empty()) {
      ASSERT_TRUE(n) << k.name << ": " << n.error().Message();
      EXPECT_EQ(n->ID, k.id) << k.name;
      EXPECT_EQ(n->Name, k.nodeName) << k.name;
    } else {
      ASSERT_FALSE(n) << k.name;
      EXPECT_EQ(n.error().Message(), k.err) << k.name;
    }
  }
  // Answers follow the peer table as it changes: a peer renamed, and one
  // of two peers of a name forgotten.
  ASSERT_TRUE(a.H().Resolve("charlie"));
  // The record carries charlie's id with a new name, so it replaces the old one instead of adding
  // a peer. The old name was looked up successfully just before, so an answer remembered from that
  // lookup would be caught here.
  quorl::repo::PeerInfo renamed;
  renamed.NodeID = c.ID();
  renamed.Name = "delta";
  renamed.Host = "127.0.0.1";
  renamed.Port = 1;
  ASSERT_TRUE(a.R().RememberPeer(renamed));
  EXPECT_FALSE(a.H().Resolve("charlie"));
  EXPECT_EQ(a.H().Resolve("delta").value().ID, c.ID());
  // Still ambiguous at this point; once b2 is forgotten, the same name has one holder left and
  // resolves to b1.
  EXPECT_FALSE(a.H().Resolve("bravo"));
  ASSERT_TRUE(a.R().ForgetPeer(b2.ID()).value());
  EXPECT_EQ(a.H().Resolve("bravo").value().ID, b1.ID());

  // Names resolve to ids in the table; collect peers too.
  ASSERT_TRUE(a.H().Open("mail", {"delta", b1.ID()}, {"delta"}));
  // The table holds ids, in the order the senders were given: "delta" has become charlie's id, and
  // the id given for b1 stays as it is. The second list is the collect peers.
  EXPECT_EQ(a.H().Channels().at("mail"), (ch::Opened{{c.ID(), b1.ID()}, {c.ID()}}));
}

TEST(ChannelTable, StateFileSurvivesAndIsReplacedWhole) {
  Node a("alpha"), c("charlie");
  a.Knows(c);
  const std::string path = a.R().Root + "/channels.json";
  ASSERT_TRUE(a.H().Open("mail", {"any"}, {}));
  ASSERT_TRUE(a.H().Open("news", {"charlie"}, {"charlie"}));
  a.H().setPulled("news", c.ID(), 7);
  a.H().setPulled("news", c.ID(), 3);  // marks only rise
  // The whole text is compared, which fixes the layout: one space of indent, "mail" without a
  // "collect_from" because its list is empty, the id in place of the name "charlie", and the mark
  // still 7 after the attempt to set 3.
  EXPECT_EQ(Slurp(path), "{\n \"channels\": {\n  \"mail\": {\n   \"from\": [\n    \"any\"\n   ]\n  },\n"
                         "  \"news\": {\n   \"from\": [\n    \"" + c.ID() + "\"\n   ],\n   \"collect_from\": [\n    \"" +
                             c.ID() + "\"\n   ]\n  }\n },\n \"pulled\": {\n  \"news\": {\n   \"" + c.ID() +
                             "\": 7\n  }\n }\n}");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask drops the file type bits of the mode and leaves the permissions, here read and write
  // for the owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A crash after the temporary file was written and before the rename:
  // the next start reads the previous file, not the half-made one.
  { std::ofstream(path + ".tmp") << "{\"channels\": {\"bro"; }
  // A second hub over the same store stands for the restart: what it knows of channels and marks
  // comes from the file, and is compared with the first hub's memory.
  auto again = ch::Hub::New(a.st.R);
  EXPECT_EQ(again->Channels(), a.H().Channels());
  EXPECT_EQ(again->pulled("news", c.ID()), 7);

  // A save that cannot write its temporary file leaves the previous file
  // whole; the table in memory holds the change.
  const std::string before = Slurp(path);
  // The leftover file has to go first, since a directory cannot be created under a name a file
  // holds.
  fs::remove(path + ".tmp");
  fs::create_directory(path + ".tmp");
  // With an entry inside, the directory can be neither opened for writing nor removed as an empty
  // one, so the save has no way round it.
  fs::create_directory(path + ".tmp/x");
  a.H().Close("mail");
  EXPECT_EQ(Slurp(path), before);
  EXPECT_FALSE(a.H().Channels().contains("mail"));
  fs::remove_all(path + ".tmp");
  // This save succeeds and writes the table as it stands in memory, so "mail", whose own save
  // failed, is gone from the file as well. The pulled mark of "news" outlives the closing of its
  // channel.
  a.H().Close("news");
  EXPECT_EQ(Slurp(path), "{\n \"channels\": {},\n \"pulled\": {\n  \"news\": {\n   \"" + c.ID() + "\": 7\n  }\n }\n}");

  // A file that is not JSON starts the hub with no channels.
  { std::ofstream(path) << "not json"; }
  EXPECT_TRUE(ch::Hub::New(a.st.R)->Channels().empty());
}

TEST(ChannelFiles, KeepChecksSizesDigestsAndNames) {
  Node a("alpha");
  const std::string files = a.R().Root + "/channel-files";
  const int64_t MiB = 1 << 20;
  // Reaches the hub's private keep through HubTesting. The list is moved along because its texts
  // can be many megabytes.
  auto keep = [&](std::vector<ch::Attachment> l) { return ch::HubTesting::Keep(a.H(), std::move(l)); };

  // Exactly 16 MiB passes; 8 MiB and 8 MiB + 1 fail on the second.
  auto full = keep({ch::testing::Bytes("full.bin", 16 * MiB)});
  ASSERT_TRUE(full) << full.error().Message();
  // The helper that made the attachment sets no size, so this number was counted from the bytes.
  // The data comes back empty, as the bytes now live in a file.
  EXPECT_EQ((*full)[0].Size, 16 * MiB);
  EXPECT_TRUE((*full)[0].Data.empty());
  const std::string limit =
      "a message's attachments may total 16 MiB; put anything larger in the library and send its hash";
  // Together 16 MiB and one byte, the smallest excess. The fill letters differ so that the two
  // would be stored under different digests, and a leftover of either would change the count of
  // files.
  auto over = keep({ch::testing::Bytes("a.bin", 8 * MiB, 'a'), ch::testing::Bytes("b.bin", 8 * MiB + 1, 'b')});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), limit);
  const size_t stored = ch::testing::FilesIn(files);
  EXPECT_EQ(stored, 1u);  // the full one; the refused list left nothing, its first half included
  // A single attachment over the limit gets the same answer as a list that adds up to more. Its
  // fill letter is new, so a leftover could not hide behind the file already stored.
  auto big = keep({ch::testing::Bytes("big.bin", 17 * MiB, 'z')});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), limit);
  EXPECT_EQ(ch::testing::FilesIn(files), stored);

  // Digests: a named digest must be the lower-case one of the bytes.
  ch::Attachment hello;
  // The folders of a Windows path are dropped and the last part, "Holiday.JPG", is kept as
  // written. The capital extension still gives image/jpeg, and the stored file ends in ".jpg".
  hello.Name = "C:\\Users\\ann\\Pictures\\Holiday.JPG";
  hello.Data = b::Base64Encode(b::AsBytes(std::string("hello")));
  const std::string sum = b::Sha256Hex(std::string("hello"));
  ch::Attachment upper = hello;
  // The loop's range is the assignment itself: it copies the digest into the attachment and then
  // raises its letters in place. The expected message therefore sets 2cf24dba5fb0 against
  // 2CF24DBA5FB0, the same value in the wrong case.
  for (auto& x : upper.SHA256 = sum) x = static_cast<char>(std::toupper(x));
  auto bad = keep({upper});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "attachment \"Holiday.JPG\": the bytes hash to " + sum.substr(0, 12) + ", not the " +
                                       upper.SHA256.substr(0, 12) + " it names");
  ch::Attachment named = hello;
  named.SHA256 = sum;
  // A path that comes in with an attachment is not taken over: the result below has an empty path,
  // and the file lands in the hub's own folder under its digest.
  named.Path = "/etc/passwd";
  auto ok = keep({named});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)[0], (ch::Attachment{"Holiday.JPG", "image/jpeg", 5, sum, "", ""}));
  const std::string file = files + "/" + sum + ".jpg";
  EXPECT_EQ(Slurp(file), "hello");
  // Two ways to one file: from the attachment, and from the digest alone without knowing the
  // extension.
  EXPECT_EQ(a.H().FilePath((*ok)[0]), file);
  EXPECT_EQ(a.H().FindFile(sum), file);
  struct stat sb {};
  ASSERT_EQ(::stat(files.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Reuse by digest: no bytes, the stored file gives the size.
  auto reuse = keep({ch::Attachment{"again.jpg", "", 999, sum, "", ""}});
  ASSERT_TRUE(reuse) << reuse.error().Message();
  EXPECT_EQ((*reuse)[0].Size, 5);

  struct Refusal {
    const char* name;
    ch::Attachment in;
    std::string err;
  };
  // "aGk=" is valid base64 of "hi", so the second case fails on its type alone. The type is
  // lower-cased before it is judged, which is why the message says "text plain".
  const Refusal refusals[] = {
      {"base64 junk", {"junk.txt", "", 0, "", "@@not base64@@", ""}, "attachment \"junk.txt\": data is not base64: "},
      {"not a media type", {"x", "Text Plain", 0, "", "aGk=", ""}, "attachment \"x\": \"text plain\" is not a media type"},
      {"no bytes, unknown digest", {"gone.png", "", 5, std::string(64, 'a'), "", ""},
       "attachment \"gone.png\" came without its bytes"},
      {"no bytes, no digest", {"nothing", "", 0, "", "", ""}, "attachment \"nothing\" came without its bytes"},
  };
  for (const auto& r : refusals) {
    auto got = keep({r.in});
    ASSERT_FALSE(got) << r.name;
    // Only the beginning is compared, because the base64 case goes on with the decoder's own
    // reason.
    EXPECT_EQ(got.error().Message().substr(0, r.err.size()), r.err) << r.name;
  }
  // A file still being written beside a stored one is never found.
  const std::string other = b::Sha256Hex(std::string("other"));
  { std::ofstream(files + "/" + other + ".png.tmp1234") << "half"; }
  // The name starts with the digest, but what follows marks it as unfinished, so the search must
  // not stop at a matching start.
  EXPECT_EQ(a.H().FindFile(other), "");
  EXPECT_EQ(a.H().FindFile("XYZ"), "");
}

// Attachments are decoded, hashed and written a piece at a time: every
// text, whatever length and wherever a fault falls, gets the answer its
// whole decoding gives, and a refused one leaves no file behind.
TEST(ChannelFiles, KeptBytesAreTheWholeDecodingsWhereverTheTextIsCut) {
  Node a("alpha");
  const std::string files = a.R().Root + "/channel-files";
  auto keep = [&](std::vector<ch::Attachment> l) { return ch::HubTesting::Keep(a.H(), std::move(l)); };
  // A fixed seed gives the same bytes on every run, so a failing case can be repeated.
  uint32_t x = 20261225;
  auto random = [&](size_t n) {
    std::string out(n, '\0');
    // The multiplication wraps at 32 bits, which is well defined for an unsigned type. The byte is
    // taken from bits 16 to 23 because the low bits of such a generator repeat after short
    // periods.
    for (auto& c : out) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    return out;
  };
  auto text = [](const std::string& bytes) { return b::Base64Encode(b::AsBytes(bytes)); };
  // A piece of text is 128 KiB, 96 KiB of bytes.
  constexpr size_t kPieceBytes = 96 << 10;
  struct Case {
    const char* name;
    std::string data;  // the base64 text sent
  };
  std::vector<Case> cases;
  // One, two and three bytes end in two, one and no padding characters. The next three sizes,
  // 98303, 98304 and 98305, lie around the end of one piece, and the last fills three pieces and
  // runs two bytes into a fourth.
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}, kPieceBytes - 1, kPieceBytes, kPieceBytes + 1, 3 * kPieceBytes + 2})
    cases.push_back({"random bytes", text(random(n))});
  // Padding where a piece ends but the text goes on; junk in a later
  // piece; the last piece one character short.
  cases.push_back({"padding at a piece's end", text(random(kPieceBytes - 1)) + text(random(40))});
  // The first text is exactly one piece without padding, so the "==" of the single byte falls near
  // the start of the second piece, with more text after it.
  cases.push_back({"padding inside a later piece", text(random(kPieceBytes)) + text(random(1)) + text(random(6))});
  std::string junk = text(random(2 * kPieceBytes));
  // 96 KiB of bytes make 131072 characters, so this is the 78th character of the second piece. By
  // then the first piece has been decoded and must not remain as a file.
  junk[kPieceBytes * 4 / 3 + 77] = '*';
  cases.push_back({"junk in a later piece", junk});
  // 98309 bytes make 131080 characters; without the first there are 131079, a full piece and then
  // 7, which is not a whole number of groups of four.
  cases.push_back({"one character short", text(random(kPieceBytes + 5)).substr(1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.data.size()) + " characters");
    const size_t before = ch::testing::FilesIn(files);
    ch::Attachment at;
    at.Name = "a.bin";
    at.Data = c.data;
    auto got = keep({at});
    // Decoding the text in one go is the reference for the outcome: whether it is accepted, the
    // exact error, and the bytes, digest and size.
    auto whole = b::Base64Decode(c.data);
    if (!whole) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "attachment \"a.bin\": data is not base64: " + whole.error().Message());
      EXPECT_EQ(ch::testing::FilesIn(files), before);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    const std::string want(b::AsText(*whole));
    EXPECT_EQ((*got)[0].SHA256, b::Sha256Hex(want));
    EXPECT_EQ((*got)[0].Size, static_cast<int64_t>(want.size()));
    EXPECT_EQ(Slurp(a.H().FilePath((*got)[0])), want);
    // The same bytes again: the file kept is the one there, and the
    // second writing leaves nothing beside it.
    const size_t kept = ch::testing::FilesIn(files);
    auto again = keep({at});
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ((*again)[0].SHA256, (*got)[0].SHA256);
    EXPECT_EQ(ch::testing::FilesIn(files), kept);
    // Named with another digest: refused, and nothing left.
    at.SHA256 = b::Sha256Hex(want + "x");
    auto wrong = keep({at});
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().Message().find("the bytes hash to " + b::Sha256Hex(want).substr(0, 12)), std::string::npos);
    EXPECT_EQ(ch::testing::FilesIn(files), kept);
  }
}

TEST(ChannelFiles, MediaTypes) {
  struct Case {
    const char* name;
    std::string_view in, type;
  };
  // The extension is looked for in the last part of the path only, after either kind of slash;
  // otherwise "release.d/README" would offer the dot of its folder. A name with no extension, an
  // empty one or an unknown one falls back to application/octet-stream.
  const Case cases[] = {
      {"capital JPG", "PHOTO.JPG", "image/jpeg"},
      {"jpeg", "a.jpeg", "image/jpeg"},
      {"windows path", "C:\\Users\\ann\\Desktop\\scan.PNG", "image/png"},
      {"gif", "x.gif", "image/gif"},
      {"webp", "x.webp", "image/webp"},
      {"system table: pdf", "report.pdf", "application/pdf"},
      {"system table: text", "notes.txt", "text/plain"},
      {"system table: json", "data.json", "application/json"},
      {"dotted folder, no dot in the name", "release.d/README", "application/octet-stream"},
      {"dotted windows folder", "C:\\v1.2\\Makefile", "application/octet-stream"},
      {"unknown extension", "a.qqqzzz", "application/octet-stream"},
      {"trailing dot", "a.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ch::TypeFor(c.in), c.type) << c.name;
}

// A client's message read with its long strings passed around the JSON
// library is the value json::Parse makes of the same text, and fails where
// it fails, whatever the text does around those strings.
TEST(ChannelWire, LongStringsParseAsTheLibraryParsesThem) {
  // Longer than the 4096 characters of kLongString and made of plain letters, so these strings are
  // really cut out and put back.
  const std::string b64(6000, 'Q');
  std::string escapedQuotes;
  // Gives 6000 characters that are long but not plain, so the string stays in the text. Each inner
  // quote follows one backslash, an odd run, and must not be taken for the closing quote.
  for (int i = 0; i < 3000; ++i) escapedQuotes += "\\\"";
  // One level deeper than the parser allows, around a string that is cut, so the depth error has
  // to survive the replacement.
  const std::string deep = std::string(json::MaxDepth + 1, '[') + "\"" + b64 + "\"" + std::string(json::MaxDepth + 1, ']');
  struct Case {
    const char* name;
    std::string text;
  };
  // Keys are never cut, even with white space before the colon. In the case with two strings of
  // 6002 characters, the first takes over the text's buffer and the other is copied out before
  // that. A string left open stops the cutting, and the parser then sees the whole text.
  const Case cases[] = {
      {"an attachment's data", "{\"attachments\":[{\"name\":\"a\",\"data\":\"" + b64 + "\"}],\"body\":1}"},
      {"two long strings and a short one", "{\"a\":\"" + b64 + "\",\"b\":\"hi\",\"c\":[\"" + b64 + "R\"]}"},
      {"the longest string first, then a shorter one", "[\"" + b64 + "RR\",\"" + b64 + "\",\"" + b64 + "RR\"]"},
      {"a long key", "{\"" + b64 + "\":\"" + b64 + "\"}"},
      {"spaces before a colon", "{\"" + b64 + "\" \n\t:1}"},
      {"escapes next to a long string", "[\"" + b64 + "\\\\\",\"\\\"" + b64 + "\\\"\"]"},
      {"a long string of escaped quotes", "[\"" + escapedQuotes + "\",\"" + b64 + "\"]"},
      {"a stand-in's shape from the client", "[\"\\u0001" + std::string(32, 'a') + ":0\",\"" + b64 + "\"]"},
      {"a string left open", "{\"a\":\"" + b64},
      {"not JSON after a long string", "{\"a\":\"" + b64 + "\",}"},
      {"nested too deep", deep},
      {"no long string at all", "{\"a\":[1,2.5,null,true,\"x\"]}"},
  };
  for (const Case& c : cases)
    for (const bool given : {false, true}) {
      // Given, the text's own buffer becomes its longest string's.
      SCOPED_TRACE(std::string(c.name) + (given ? ", the text given" : ""));
      auto want = json::Parse(c.text);
      // The given text is a copy, since its buffer is consumed and the case is used again. The
      // explicit types pick the overload: one takes the string over, the other only looks at it.
      auto got = given ? ch::ParseLongStrings(std::string(c.text)) : ch::ParseLongStrings(std::string_view(c.text));
      // If the two disagree, exactly one of them holds an error, and the message shown is that
      // one's.
      ASSERT_EQ(bool(got), bool(want)) << (got ? want.error().Message() : got.error().Message());
      if (want) {
        EXPECT_TRUE(*got == *want);  // (values of kilobytes: not printed)
      } else {
        // Failures are compared by kind, not by wording.
        EXPECT_EQ(b::Is(got.error(), json::ErrTooDeep), b::Is(want.error(), json::ErrTooDeep));
      }
    }
}

TEST(ChannelWire, RoundTripAndRefusals) {
  ch::Message m;
  m.ID = "0123456789abcdef01234567";
  m.Channel = "mail";
  m.From = std::string(64, 'a');
  m.To = std::string(64, 'b');
  m.Body = R"({"text":"hi","n":[1,2.5]})";
  m.TS = 1700000000123;
  m.Seq = 3;
  m.Status = "queued";
  m.Attachments = {{"a.txt", "text/plain", 2, std::string(64, 'c'), "aGk=", ""}};
  const std::string text = ch::EncodeMessages({m});
  // Sender name, thread, reply id, receive number and path are unset and so leave no member
  // behind. The body is written as JSON rather than as a quoted string, with "text" still ahead of
  // "n".
  EXPECT_EQ(text, "[{\"_id\":\"0123456789abcdef01234567\",\"channel\":\"mail\",\"from\":\"" + m.From +
                      "\",\"to\":\"" + m.To +
                      "\",\"body\":{\"text\":\"hi\",\"n\":[1,2.5]},\"ts\":1700000000123,\"seq\":3,\"status\":\"queued\","
                      "\"attachments\":[{\"name\":\"a.txt\",\"type\":\"text/plain\",\"size\":2,\"sha256\":\"" +
                      std::string(64, 'c') + "\",\"data\":\"aGk=\"}]}]");
  auto back = ch::DecodeMessages(text);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Attachments, m.Attachments);
  EXPECT_EQ((*back)[0].Seq, 3);
  EXPECT_EQ(ch::EncodeMessages(*back), text);

  // Long strings go around the JSON library's character-at-a-time path:
  // the text is the library's own, byte for byte, and reads back the same.
  const std::string b64(6000, 'Q'), quoted(6000, '"'), utf8 = std::string(3000, 'x') + "\xc3\xa9" + "\x01";
  struct Enc {
    const char* name;
    std::vector<ch::Attachment> atts;
    std::string body;
  };
  const Enc encs[] = {
      {"long base64", {{"a.bin", "application/octet-stream", 4500, std::string(64, 'c'), b64, ""}}, "null"},
      {"data and a path", {{"a.bin", "", 4500, std::string(64, 'c'), b64, "/x/a.bin"}}, "null"},
      {"two, and a short one", {{"a", "", 1, "", b64, ""}, {"b", "", 1, "", "aGk=", ""}, {"c", "", 1, "", b64 + "R", ""}},
       "1"},
      {"long data that needs escapes", {{"q", "", 1, "", quoted, ""}, {"u", "", 1, "", utf8, ""}}, "null"},
      {"a long string in the body", {}, "{\"k\":\"" + b64 + "\",\"" + b64 + "\":[\"" + b64 + "\"]}"},
  };
  for (const auto& c : encs) {
    ch::Message x = m;
    x.Attachments = c.atts;
    x.Body = c.body;
    std::vector<ch::Message> two{x, m};
    two[1].ID = "second";
    nlohmann::ordered_json ref = nlohmann::ordered_json::array();
    for (const auto& y : two) ref.push_back(ch::toJSON(y));
    // The reference is the library's dump with the data in full, using the same replacement of
    // invalid UTF-8 as the encoder.
    const std::string want = ref.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const std::string got = ch::EncodeMessages(two);
    EXPECT_TRUE(got == want) << c.name;  // (texts of kilobytes: not printed)
    auto read = ch::DecodeMessages(got);
    ASSERT_TRUE(read) << c.name << ": " << read.error().Message();
    auto plain = nlohmann::ordered_json::parse(want);
    ASSERT_EQ(read->size(), 2u) << c.name;
    EXPECT_TRUE((*read)[0].Body == plain[0]["body"].dump()) << c.name;
    for (size_t i = 0; i < c.atts.size(); ++i)
      EXPECT_TRUE((*read)[0].Attachments[i].Data == plain[0]["attachments"][i]["data"].get<std::string>())
          << c.name << ", attachment " << i;
  }
  // What a peer writes: a long key, escapes, something shaped like a
  // stand-in, and a long string left open.
  const std::string head = "[{\"_id\":\"x\",\"body\":";
  struct Dec {
    const char* name;
    std::string body;
  };
  const Dec decs[] = {
      {"a long key", "{\"" + b64 + "\":1}"},
      {"escaped quotes and backslashes", "[\"" + b64 + "\\\\\",\"\\\"" + b64 + "\\\"\"]"},
      {"a stand-in's shape", "[\"\\u0001" + std::string(32, 'a') + ":0\",\"" + b64 + "\"]"},
      {"spaces before a colon", "{\"" + b64 + "\"  \n:\"" + b64 + "\"}"},
  };
  for (const auto& c : decs) {
    const std::string text = head + c.body + "}]";
    auto read = ch::DecodeMessages(text);
    ASSERT_TRUE(read) << c.name << ": " << read.error().Message();
    EXPECT_TRUE((*read)[0].Body == nlohmann::ordered_json::parse(c.body).dump()) << c.name;
  }
  // The first text has no closing quote at all; in the second, the only candidate is escaped. Both
  // end inside a string, so nothing is cut and the parse of the whole text reports the failure.
  for (const std::string& open : {head + "\"" + b64 + "}]", head + "\"" + b64 + "\\\"}]"}) {
    auto got = ch::DecodeMessages(open);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().rfind("messages are not a JSON array: ", 0), 0u);
  }

  // The first two are not JSON and the third is no array. The others are arrays whose element is
  // not a message: a number, an empty id, a sequence number given as text, attachments that are an
  // object, and a size given as text. One bad element refuses the whole batch.
  const char* bad[] = {"", "[", "{}", "[1]", "[{\"_id\":\"\"}]", "[{\"_id\":\"x\",\"seq\":\"1\"}]",
                       "[{\"_id\":\"x\",\"attachments\":{}}]", "[{\"_id\":\"x\",\"attachments\":[{\"size\":\"big\"}]}]"};
  for (const char* t : bad) {
    auto got = ch::DecodeMessages(t);
    ASSERT_FALSE(got) << t;
    EXPECT_EQ(got.error().Message().rfind("messages are not a JSON array: ", 0), 0u) << t;
  }
}

}  // namespace
