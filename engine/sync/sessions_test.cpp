// Request sessions against real secure servers on 127.0.0.1, and the
// channel-only sessions a node serves on its channels topic.
#include <atomic>
#include <future>

#include "engine/sync/internal.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::sync {
namespace {

using namespace testing;

// What the channel hooks of a node were asked, in order.
struct Calls {
  // Guards seen, because hooks add to it from the server's side while the test reads. All()
  // returns a copy, so the caller compares without the lock.
  std::mutex mu;
  std::vector<std::string> seen;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// A node whose hub takes puts (refusing the channel "closed") and answers
// waits with what it was asked.
std::function<void(Server&)> hub(Calls& calls, bool waits = true) {
  // Calls is captured by reference and must outlive the server. The tests declare it before the
  // Node, so it is destroyed after it.
  return [&calls, waits](Server& s) {
    s.OnChanPut = [&calls](const std::string& node, const std::string& ch, const std::string& msgs) {
      // Recorded before the refusal is decided, so refused puts show up in the list too.
      calls.Add("put " + node.substr(0, 6) + " " + ch + " " + msgs);
      if (ch == "closed") return ChanPutAnswer{"", "channel closed is not open to you"};
      return ChanPutAnswer{"acked-" + msgs, ""};
    };
    // Leaving OnChanWait unset gives a node that takes puts but has no way to answer waits.
    if (!waits) return;
    s.OnChanWait = [&calls](const std::string& node, const std::string& ch, int64_t after, int64_t waitMs) {
      calls.Add(b::Sprintf("wait %s %s %d %d", node.substr(0, 6), ch, after, waitMs));
      // Echoes the wait as the server passed it on, which lets a test see any change made to the
      // requested value.
      return ChanWaitAnswer{b::Sprintf("[%d]", waitMs), ""};
    };
  };
}

TEST(ReqSession, NeedsTheNodesKeys) {
  Store me = Store::New("nokeys");
  // Nothing needs to listen on port 1, since the missing keys are noticed before the dial.
  auto s = OpenSecureSession("127.0.0.1", 1, "lib", me.Identity(), std::nullopt, 5s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "the secure wire needs this node's keys (QUORL_WIRE_TLS=0, or a library with none)");
}

TEST(ReqSession, CarriesSeveralRequestsInOrder) {
  Calls calls;
  Node n("reqsrv", true, [&](Server& s) {
    hub(calls)(s);
    s.OnUpdateNow = [&calls] {
      calls.Add("update-now");
      return std::string("updating");
    };
  });
  Store me = Store::New("reqcli");
  auto s = OpenSecureSession("127.0.0.1", n.Port(), "lib", me.Identity(), me.Sec(n.st.ID()), 10s);
  ASSERT_TRUE(s) << s.error().Message();

  auto a = s->ChanPut("inbox", "[1]", 5s);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, "acked-[1]");

  // A refusal by the hub is told apart and leaves the session usable.
  auto r = s->ChanPut("closed", "[2]", 5s);
  ASSERT_FALSE(r);
  // The detail attached to the error, not its text, is what marks this as a refusal rather than a
  // lost connection.
  const ChanRefused* why = b::As<ChanRefused>(r.error());
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->Msg, "channel closed is not open to you");
  EXPECT_EQ(r.error().Message(), why->Msg);

  // Do carries kinds that have no method of their own; the caller names the answer kind to wait
  // for.
  auto u = s->Do({{"t", "update-now"}}, "update-now-result", 5s);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(TextOf(*u, "msg"), "updating");

  auto w = s->ChanWait("inbox", 7, std::chrono::microseconds(1500));
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, "[1]");  // 1.5 ms travels as 1 ms
  // The hub answers at once, so asking for 10 s costs no time here and only shows the conversion
  // to 10000 ms.
  auto w2 = s->ChanWait("inbox", 8, 10s);
  ASSERT_TRUE(w2) << w2.error().Message();
  EXPECT_EQ(*w2, "[10000]");

  EXPECT_LT(s->Idle(), 5s);
  s->Close();

  const std::string me6 = me.ID().substr(0, 6);
  // The order shows that the requests reached the hooks one after another on the same session, the
  // refused put included.
  EXPECT_EQ(calls.All(), (std::vector<std::string>{"put " + me6 + " inbox [1]", "put " + me6 + " closed [2]",
                                                   "update-now", "wait " + me6 + " inbox 7 1",
                                                   "wait " + me6 + " inbox 8 10000"}));
}

// Batches of megabytes (mail with attachments) leave from where they are
// and are taken out of the request on arrival: both ways, whole.
TEST(ReqSession, CarriesBatchesOfMegabytesWhole) {
  std::string big(5u << 20, '\0');
  // The pattern repeats every 26 bytes, so a lost block shows up in what follows: dropping 4096
  // bytes shifts the letters by 14, as 4096 = 157 * 26 + 14.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('A' + i % 26);
  std::mutex mu;
  std::string put;
  Node n("bigsrv", true, [&](Server& s) {
    s.OnChanPut = [&](const std::string&, const std::string&, const std::string& msgs) {
      std::lock_guard lk(mu);
      put = msgs;
      // The answer is the size the hook saw, 5242880 for the 5 MiB batch, so the client can check
      // the length as well.
      return ChanPutAnswer{std::to_string(msgs.size()), ""};
    };
    s.OnChanWait = [&](const std::string&, const std::string&, int64_t, int64_t) { return ChanWaitAnswer{big, ""}; };
  });
  Store me = Store::New("bigcli");
  auto s = OpenSecureSession("127.0.0.1", n.Port(), "lib", me.Identity(), me.Sec(n.st.ID()), 10s);
  ASSERT_TRUE(s) << s.error().Message();
  auto a = s->ChanPut("inbox", big, 20s);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, std::to_string(big.size()));
  {
    std::lock_guard lk(mu);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(put == big);
  }
  auto w = s->ChanWait("inbox", 0, 10s);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE(*w == big) << w->size();
  // The session goes on after them.
  auto small = s->ChanPut("inbox", "[1]", 5s);
  ASSERT_TRUE(small) << small.error().Message();
  // The hook answers with the length, and "[1]" is three bytes.
  EXPECT_EQ(*small, "3");
  s->Close();
}

// What a put's hook holds is let go only once its answer is on its way: a
// hold that waits for the client to have the answer ends, whichever of the
// two threads runs first.
TEST(ReqSession, APutsHoldIsLetGoAfterItsAnswer) {
  // The client sets read once ChanPut has returned; the hold's deleter sets released when it has
  // finished.
  std::promise<void> read, released;
  std::shared_future<void> hadIt = read.get_future().share();
  std::atomic<bool> after{false};
  Node n("holdsrv", true, [&](Server& s) {
    s.OnChanPut = [&](const std::string&, const std::string&, const std::string&) {
      ChanPutAnswer a{"[\"x\"]", ""};
      // A shared_ptr built with a deleter runs it when the last copy goes, even though the pointer
      // is null. The deleter therefore marks the moment the server lets go of the hold.
      a.Hold = std::shared_ptr<void>(nullptr, [&, hadIt](void*) {
        // This limit is longer than the client's 10 s. If the hold were dropped before the answer
        // was sent and blocked the sending, the put would time out first and the check on its
        // result would fail.
        after = hadIt.wait_for(20s) == std::future_status::ready;
        released.set_value();
      });
      return a;
    };
  });
  Store me = Store::New("holdcli");
  auto s = OpenSecureSession("127.0.0.1", n.Port(), "lib", me.Identity(), me.Sec(n.st.ID()), 10s);
  ASSERT_TRUE(s) << s.error().Message();
  auto a = s->ChanPut("inbox", "[1]", 10s);
  // Set whether or not the put succeeded, so a failed put does not leave the deleter waiting out
  // its 20 s.
  read.set_value();
  // Waits for the deleter before any assertion can leave the test, and makes its write to after
  // visible to the check below.
  released.get_future().wait();
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, "[\"x\"]");
  EXPECT_TRUE(after);
  s->Close();
}

TEST(ReqSession, PinnedToTheWrongNodeFails) {
  Calls calls;
  Node n("pinsrv", true, hub(calls));
  Store me = Store::New("pincli");
  // The client expects its own id while the server proves another, so the secure handshake must
  // fail. The "secure: " prefix checked below shows it was that step and not a later one.
  auto s = OpenSecureSession("127.0.0.1", n.Port(), "lib", me.Identity(), me.Sec(me.ID()), 10s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("secure: ", 0), 0u) << s.error().Message();
}

// ================================================== channel-only serving

TEST(ChanOnly, ConnectionThatProvedNoNodeIsRefusedWithItsLogLine) {
  Calls calls;
  Node n("chplain", true, hub(calls));
  // A raw connection skips the secure handshake, so the server has no proven node id for it even
  // though the topic is right.
  Raw r = Raw::Dial(n.Port());
  ASSERT_TRUE(r.w->WriteHandshake(ChannelsTopic(n.st.ID()), wire::MakePeerID()));
  EXPECT_TRUE(r.ClosedSilently());
  EXPECT_TRUE(n.log.WaitFor("sync: channels-only connection from 127.0.0.1:"));
  EXPECT_TRUE(n.log.Has("without the secure wire: refused")) << n.log.All();
  // The refusal comes before any request is read, so no hook may have run.
  EXPECT_TRUE(calls.All().empty());
}

TEST(ChanOnly, ServesPutsAndWaitsToAProvenNode) {
  Calls calls;
  Node n("chsrv", true, hub(calls));
  Store me = Store::New("chcli");
  // OpenSecureSession always uses a library topic, so the channels topic needs openSecure with the
  // channel-only flag.
  auto s = openSecure("127.0.0.1", n.Port(), ChannelsTopic(n.st.ID()), true, me.Identity(), me.Sec(n.st.ID()), 10s);
  ASSERT_TRUE(s) << s.error().Message();

  // The server's hello marks the channel-only session.
  auto hello = s->Do({{"t", "hello"}, {"node", me.ID()}}, "hello", 5s);
  // What is read here is the hello sent in reply to the extension handshake. The server gives a
  // hello message no answer of its own.
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(IntOf(*hello, "chan"), 1);
  EXPECT_EQ(TextOf(*hello, "node"), n.st.ID());

  auto a = s->ChanPut("inbox", "[1]", 5s);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, "acked-[1]");

  // A requested wait out of range becomes 25 s; 0 stays 0.
  struct Case {
    int64_t asked, got;
  };
  for (const Case& c : {Case{120000, 25000}, Case{-5, 25000}, Case{0, 0}, Case{300, 300}}) {
    // Sent through Do to put the raw number on the wire. With ChanWait, the 120000 case would also
    // allow the client 150 s before giving up.
    auto w = s->Do({{"t", "chan-wait"}, {"channel", "inbox"}, {"wait", c.asked}}, "chan-wait-result", 5s);
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(TextOf(*w, "msgs"), b::Sprintf("[%d]", c.got)) << c.asked;
  }
  s->Close();
}

TEST(ChanOnly, WithoutAWaitHookWaitsAreRefusedAndTheSessionGoesOn) {
  Calls calls;
  Node n("chnowait", true, hub(calls, false));
  Store me = Store::New("chnowaitcli");
  auto s = openSecure("127.0.0.1", n.Port(), ChannelsTopic(n.st.ID()), true, me.Identity(), me.Sec(n.st.ID()), 10s);
  ASSERT_TRUE(s) << s.error().Message();
  auto w = s->ChanWait("inbox", 0, 1s);
  ASSERT_FALSE(w);
  ASSERT_NE(b::As<ChanRefused>(w.error()), nullptr);
  // The refusal text comes from the server itself, as this node has no wait hook to supply one.
  EXPECT_EQ(w.error().Message(), "this node does not serve channels");
  auto a = s->ChanPut("inbox", "[3]", 5s);
  ASSERT_TRUE(a) << a.error().Message();
  // A refused wait must not end the session, so a put on the same connection still has to work.
  EXPECT_EQ(*a, "acked-[3]");
  s->Close();
}

TEST(ChanOnly, AnyOtherKindClosesTheSessionWithItsLogLine) {
  for (const std::string kind : {"vector", "query"}) {
    Calls calls;
    Node n("chother", true, hub(calls));
    Store me = Store::New("chothercli");
    auto s =
        openSecure("127.0.0.1", n.Port(), ChannelsTopic(n.st.ID()), true, me.Identity(), me.Sec(n.st.ID()), 10s);
    ASSERT_TRUE(s) << s.error().Message();
    // No answer has the kind asked for here, so Do can end only by a failed read or its 5 s
    // deadline. Ruling out the timeout below shows that the server closed the connection.
    auto r = s->Do({{"t", kind}, {"v", "{}"}}, kind + "-never", 5s);
    ASSERT_FALSE(r);
    EXPECT_FALSE(b::Is(r.error(), stream::ErrTimeout)) << r.error().Message();
    EXPECT_TRUE(n.log.WaitFor(b::Sprintf("sync: %s asked a channels-only connection for %q: closed",
                                         b::ShortID(me.ID()), kind)))
        << n.log.All();
    s->Close();
  }
}

TEST(ChanOnly, ANodeWithoutChannelsDoesNotServeTheTopic) {
  // No setup function is passed, so the test gives this node no channel hooks.
  Node n("chnone", true);
  Store me = Store::New("chnonecli");
  // The short timeout keeps the test quick if the server leaves the connection open without
  // answering.
  auto s = openSecure("127.0.0.1", n.Port(), ChannelsTopic(n.st.ID()), true, me.Identity(), me.Sec(n.st.ID()), 3s);
  EXPECT_FALSE(s);
}

TEST(ChanOnly, TopicBelongsToOneNode) {
  EXPECT_EQ(ChannelsTopic("a"), ChannelsTopic("a"));
  EXPECT_NE(ChannelsTopic("a"), ChannelsTopic("b"));
  // The channels label keeps a node's topic apart from that of a library whose name equals the
  // node id.
  EXPECT_NE(ChannelsTopic("a"), TopicInfohash("a"));
}

}  // namespace
}  // namespace quorl::sync
