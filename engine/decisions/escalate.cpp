// Escalation: an abstained answer goes as a question over a channel to a
// person or a language-model node; the reply settles the escalation record
// and becomes a labelled example for the next training.
#include <utf8proc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>

#include "engine/decisions/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/embed/embed.h"
#include "engine/json/json.h"
#include "engine/repo/repo.h"

namespace quorl::decisions {

namespace b = quorl::base;

namespace {

using json::Ordered;
using json::Value;
using namespace std::chrono_literals;

// How long one watcher's wait on a channel lasts, and its pause after a
// failed one.
constexpr auto kWatchWait = 30s;
constexpr auto kWatchPause = 5s;
// A deciding call waits at most this long whatever wait_ms says: a larger
// figure would overflow the clock's arithmetic.
constexpr int64_t kMaxWaitMs = 24 * 3600 * 1000;

// Bytes that are not valid UTF-8 become the replacement character here; with the default handler
// dump() would throw on such text.
std::string dumpJSON(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string dumpJSON(const Ordered& v) { return v.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string_view trimSpace(std::string_view s) {
  const auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string answerText(const Answer& a) {
  if (const bool* v = std::get_if<bool>(&a)) return *v ? "true" : "false";
  return std::get<std::string>(a);
}

// A JSON value as text: a string as it is, anything else in its JSON form.
std::string valueText(const Value& v) { return v.is_string() ? v.get<std::string>() : dumpJSON(v); }

// Runs of UTF-8 code points; a byte that does not start a valid one is
// handed over alone as -1.
template <class F>
void codePoints(std::string_view s, F each) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t at = 0;
  while (at < s.size()) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
    if (n <= 0) {
      each(-1, s.substr(at, 1));
      at += 1;
      continue;
    }
    each(cp, s.substr(at, static_cast<size_t>(n)));
    at += static_cast<size_t>(n);
  }
}

// Letters and numbers of any script count, but combining marks do not. An invalid byte (-1) ends a
// word.
bool wordChar(utf8proc_int32_t cp) {
  if (cp == '_' || cp == '-') return true;
  if (cp < 0) return false;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The words of a text: runs of letters, digits, "_" and "-".
std::set<std::string> wordsOf(std::string_view s) {
  std::set<std::string> out;
  std::string cur;
  codePoints(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (wordChar(cp)) {
      cur.append(bytes);
    } else if (!cur.empty()) {
      out.insert(std::move(cur));
      cur.clear();
    }
  });
  if (!cur.empty()) out.insert(std::move(cur));
  return out;
}

// Trimmed, stripped of quotes, brackets and punctuation at both ends, in
// lower case: how a label and an answer are compared.
std::string normal(std::string_view s) {
  // For example, "(Spam)." becomes "spam". Characters in the middle stay, so "not-spam" keeps its
  // hyphen.
  static constexpr std::string_view kStrip = " \t\n\"'`.*!:;,()[]{}";
  s = trimSpace(s);
  while (!s.empty() && kStrip.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kStrip.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return lowerText(s);
}

// Zero values are left out and readEscalation reads them back as zero. Status is written in every
// case, as the start-up scan counts records by it. A non-finite number is dropped because JSON
// cannot express it.
Value escalationJSON(const Escalation& e) {
  Value o = Value::object();
  o["_id"] = e.ID;
  o["decision"] = e.Decision;
  o["text"] = e.Text;
  o["status"] = e.Status;
  if (!e.HeadValue.empty()) o["head_value"] = e.HeadValue;
  if (e.HeadP != 0 && std::isfinite(e.HeadP)) o["head_p"] = e.HeadP;
  if (!e.Answer.empty()) o["answer"] = e.Answer;
  if (!e.Reply.empty()) o["reply"] = e.Reply;
  if (e.CostUSD != 0 && std::isfinite(e.CostUSD)) o["cost_usd"] = e.CostUSD;
  o["sent_at"] = e.SentAt;
  if (e.AnsweredAt != 0) o["answered_at"] = e.AnsweredAt;
  if (!e.To.empty()) o["to"] = e.To;
  if (e.Attempts != 0) o["attempts"] = e.Attempts;
  return o;
}

std::string str(const Value& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}
double num(const Value& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_number() ? it->get<double>() : 0;
}
int64_t whole(const Value& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

// One deciding call's wait for a settled record: filled once, by settle.
struct Slot {
  // Shared between the deciding call, which waits on it, and settle, which fills it from a
  // watcher's task; the shared_ptr keeps it alive if the call gives up in between.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Escalation> rec;
};

}  // namespace

// ---- the escalator of one library

struct escalator {
  std::shared_ptr<repo::Repo> r;
  std::shared_ptr<Channels> ch;
  b::Log logf;
  b::TaskGroup tasks;  // the watchers and the start-up scan; its context ends the escalator

  std::mutex mu;  // guards watching and waiters
  std::set<std::string> watching;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Slot>>> waiters;

  escalator(const b::Context& ctx, std::shared_ptr<repo::Repo> repo, std::shared_ptr<Channels> c, b::Log log)
      : r(std::move(repo)), ch(std::move(c)), logf(std::move(log)), tasks(ctx) {}
  // The tasks use this object: they end before it does.
  ~escalator() { tasks.Stop(); }

  std::shared_ptr<Slot> enlist(const std::string& id) {
    auto s = std::make_shared<Slot>();
    std::lock_guard lock(mu);
    waiters[id].push_back(s);
    return s;
  }
  void unlist(const std::string& id, const std::shared_ptr<Slot>& s) {
    std::lock_guard lock(mu);
    auto it = waiters.find(id);
    if (it == waiters.end()) return;
    std::erase(it->second, s);
    if (it->second.empty()) waiters.erase(it);
  }
  // The predicate is tested before sleeping, so a record filled in before the call is returned at
  // once. Returns none when the time runs out.
  static std::optional<Escalation> take(Slot& s, b::Duration d) {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, d, [&] { return s.rec.has_value(); });
    return s.rec;
  }
  // Starts one watcher task per channel; for a channel already watched the new mark is ignored. A
  // mark of 0 reads the channel from its start, a negative one begins at its current end.
  void watch(const std::string& channel, int64_t mark) {
    {
      std::lock_guard lock(mu);
      if (!watching.insert(channel).second) return;
    }
    // Found on the caller's thread, before watch returns: escalate sends its question afterwards,
    // so even an immediate reply lies beyond this mark. If the end cannot be read, the start is
    // used, and settle skips what is already answered.
    if (mark < 0) {
      auto end = ch->Wait(tasks.Ctx(), channel, -1, b::Duration::zero());
      mark = end ? end->Mark : 0;
    }
    tasks.Go([this, channel, mark](const b::Context& ctx) mutable {
      while (!ctx.Done()) {
        auto got = ch->Wait(ctx, channel, mark, kWatchWait);
        if (ctx.Done()) return;
        if (!got) {
          logf("decisions: watching channel %s: %v", channel, got.error());
          if (!ctx.Sleep(kWatchPause)) return;
          continue;
        }
        for (const auto& reply : got->Replies) {
          if (ctx.Done()) return;
          settle(reply);
        }
        mark = got->Mark;
      }
    });
  }

  void settle(const Reply& reply);
};

namespace {

std::mutex escMu;
// By the store's directory. Never destroyed: a late task still finds it.
std::unordered_map<std::string, std::shared_ptr<escalator>>& escalators() {
  static auto* m = new std::unordered_map<std::string, std::shared_ptr<escalator>>;
  return *m;
}

// Null when no channels were given for this store or its escalator has been stopped; escalate can
// then neither send nor wait. The returned shared_ptr keeps the escalator alive even if
// UseChannels replaces it meanwhile.
std::shared_ptr<escalator> escalatorFor(repo::Repo& r) {
  std::lock_guard lock(escMu);
  auto it = escalators().find(r.Root);
  if (it == escalators().end() || it->second->tasks.Ctx().Done()) return nullptr;
  return it->second;
}

}  // namespace

// Runs on a watcher's task for each reply read. It matches the reply to its record, stores the
// outcome, then wakes the waiting calls. Messages that answer no escalation, or whose decision or
// record cannot be read, are passed over silently.
void escalator::settle(const Reply& reply) {
  auto ids = answeredID(reply.InReplyTo);
  if (!ids) return;
  const auto& [id, name] = *ids;
  auto spec = Get(*r, name);
  if (!spec) return;
  auto rec = readEscalation(*r, name, id);
  // An answered record is final, so replies read again from a channel's start change nothing. A
  // record marked error or unparsed can still be settled by a later reply.
  if (!rec || rec->Status == "answered") return;
  // Only the node asked may answer: any other node the channel admits
  // could otherwise change the answer and plant a training example.
  if (rec->To.empty() || reply.From != rec->To) {
    logf("decisions: %s: reply to %s from %s ignored: the question went to %s", name, id, b::ShortID(reply.From),
         rec->To.empty() ? std::string("no node") : b::ShortID(rec->To));
    return;
  }
  const ReplyRead read = replyText(reply.Body);
  rec->CostUSD = read.Cost;
  rec->AnsweredAt = b::NowMillis();
  // A record may hold the outcome of an earlier reply; without clearing, an answer could be stored
  // beside an old error text.
  rec->Answer.clear();
  rec->Reply.clear();
  if (!read.Error.empty()) {
    rec->Status = "error";
    rec->Reply = logText(read.Error);
  } else if (auto label = parseAnswer(*spec, read.Text)) {
    rec->Status = "answered";
    rec->Answer = *label;
    Value ex = Value::object();
    // Cuts "esc-", the name and a hyphen: for "esc-spam-ab12" that is 4 + 4 + 1 = 9 characters,
    // leaving "llm-ab12". The id follows from the text, so asking again about the same text yields
    // the same example id.
    ex["_id"] = "llm-" + id.substr(std::string_view("esc-").size() + name.size() + 1);
    ex["text"] = rec->Text;
    ex["label"] = *label;
    ex["source"] = "llm";
    ex["escalation"] = id;
    ex["at"] = rec->AnsweredAt;
    std::vector<Value> batch;
    batch.push_back(std::move(ex));
    if (auto put = docstore::DocPutTS(*r, ExamplesColl(name), std::move(batch)); !put)
      logf("decisions: %s: storing the answer as an example: %v", name, put.error());
  } else {
    rec->Status = "unparsed";
    rec->Reply = logText(read.Text);
  }
  if (auto st = putEscalation(*r, name, *rec); !st)
    logf("decisions: %s: recording escalation %s: %v", name, id, st.error());
  // Slots are collected after the record is stored: a call that enlists too late for this list
  // finds the outcome in its second read. They are copied so that mu is released before a slot's
  // own lock is taken.
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu);
    if (auto it = waiters.find(id); it != waiters.end()) slots = it->second;
  }
  for (const auto& s : slots) {
    std::lock_guard lock(s->mu);
    if (s->rec) continue;
    s->rec = *rec;
    s->cv.notify_all();
  }
}

std::string EscalationsColl(std::string_view name) { return "decisions." + std::string(name) + ".escalations"; }

// The same decision and text give the same id, so a repeated text meets its earlier record instead
// of a new one.
std::string escalationID(std::string_view name, std::string_view text) {
  return "esc-" + std::string(name) + "-" + embed::TextDigest(text);
}

// The first attempt uses the bare id; the third gives "esc-spam-ab12.3". answeredID removes the
// suffix, so replies to any attempt lead to the same record.
std::string attemptID(std::string_view escID, int64_t attempt) {
  if (attempt <= 1) return std::string(escID);
  return b::Sprintf("%s.%d", escID, attempt);
}

std::optional<std::pair<std::string, std::string>> answeredID(std::string_view inReplyTo) {
  if (!inReplyTo.starts_with("esc-")) return std::nullopt;
  std::string_view rest = inReplyTo.substr(4);
  // Searched from the right because a decision name may contain hyphens itself:
  // "esc-not-spam-ab12.2" gives the name "not-spam" and the id "esc-not-spam-ab12". A dash at 0
  // would mean an empty name.
  const size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::string_view digest = rest.substr(dash + 1);
  // A later attempt's ".<n>": decision names and digests hold no full stop.
  digest = digest.substr(0, digest.find('.'));
  const std::string name(rest.substr(0, dash));
  return std::pair{"esc-" + name + "-" + std::string(digest), name};
}

std::optional<Escalation> readEscalation(repo::Repo& r, std::string_view name, std::string_view id) {
  auto text = docstore::DocGet(r, EscalationsColl(name), id);
  if (!text || text->empty()) return std::nullopt;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Escalation e;
  e.ID = str(*doc, "_id");
  e.Decision = str(*doc, "decision");
  e.Text = str(*doc, "text");
  e.Status = str(*doc, "status");
  e.HeadValue = str(*doc, "head_value");
  e.HeadP = num(*doc, "head_p");
  e.Answer = str(*doc, "answer");
  e.Reply = str(*doc, "reply");
  e.CostUSD = num(*doc, "cost_usd");
  e.SentAt = whole(*doc, "sent_at");
  e.AnsweredAt = whole(*doc, "answered_at");
  e.To = str(*doc, "to");
  e.Attempts = whole(*doc, "attempts");
  return e;
}

b::Status putEscalation(repo::Repo& r, std::string_view name, const Escalation& e) {
  std::vector<Value> batch;
  batch.push_back(escalationJSON(e));
  auto put = docstore::DocPutTS(r, EscalationsColl(name), std::move(batch));
  if (!put) return b::Fail(put.error());
  return b::Ok();
}

// The forms of answer asked for here are ones parseAnswer recognises, so the two must change
// together; yes and no, for instance, are mapped there to true and false.
std::string prompt(const Spec& spec, std::string_view text) {
  std::string p = "You are labelling data for a classifier. Answer the question about the text.\n\n";
  p += "Question: " + (spec.Instructions.empty() ? "Decision " + spec.ID : spec.Instructions) + "\n\n";
  p += "Text:\n\"\"\"\n";
  p += text;
  p += "\n\"\"\"\n\n";
  const auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
  };
  if (spec.Type == "noul") p += "Answer yes or no.";
  else if (spec.Type == "score") p += "Answer with one level, from lowest to highest: " + joined(spec.Levels) + ".";
  else p += "Answer with exactly one of: " + joined(spec.Options) + ".";
  p += "\nReply with the answer only, nothing else.";
  return p;
}

std::string questionBody(const Spec& spec, std::string_view text) {
  Ordered o = Ordered::object();
  o["text"] = prompt(spec, text);
  Ordered d = Ordered::object();
  d["decision"] = spec.ID;
  d["type"] = spec.Type;
  d["answers"] = spec.Labels();
  d["state"] = std::string(text);
  o["decide"] = std::move(d);
  if (spec.Escalate && !spec.Escalate->Model.empty()) o["model"] = spec.Escalate->Model;
  return dumpJSON(o);
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  codePoints(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (cp < 0) {
      out.append(bytes);
      return;
    }
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  });
  return out;
}

std::string sameWords(std::string_view s) {
  std::string out;
  size_t at = 0;
  while (at < s.size()) {
    while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    size_t end = at;
    while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
    if (end > at) out += (out.empty() ? "" : " ") + std::string(s.substr(at, end - at));
    at = end;
  }
  return lowerText(out);
}

// Tries the strict reading first, where the whole reply is a label, then looks for a single label
// mentioned in a longer one. None means no label or more than one, and settle marks the record
// unparsed.
std::optional<std::string> parseAnswer(const Spec& spec, std::string_view reply) {
  const std::vector<std::string> labels = spec.Labels();
  std::string subject(reply);
  const std::string_view trimmed = trimSpace(reply);
  if (trimmed.starts_with("{")) {
    if (auto v = json::Parse(trimmed); v && v->is_object() && v->contains("answer")) subject = valueText((*v)["answer"]);
  }
  const std::string a = normal(subject);
  const bool noul = spec.Type == "noul";
  if (noul) {
    if (a == "n" || a == "no" || a == "false") return "false";
    if (a == "y" || a == "yes" || a == "true") return "true";
  }
  for (const auto& l : labels)
    if (normal(l) == a) return l;

  const std::string lower = lowerText(reply);
  const std::set<std::string> words = wordsOf(lower);
  // The spaces let a label at either end match, and this search finds labels of several words,
  // such as "not sure". The word set adds labels next to punctuation: "It is spam." holds the word
  // "spam". Since hyphens belong to words, "not-spam" does not count as "spam".
  const std::string padded = " " + lower + " ";
  std::vector<std::string> found;
  for (const auto& l : labels) {
    const std::string n = normal(l);
    if (n.empty()) continue;
    if (padded.find(" " + n + " ") != std::string::npos || words.contains(n)) found.push_back(l);
  }
  if (found.size() == 1) return found.front();
  // Two labels in one reply, as in "spam or ham", are ambiguous and no guess is made.
  if (!found.empty()) return std::nullopt;
  if (noul) {
    // Reached when neither "true" nor "false" occurs. "Yes, it is" gives true; a reply with both
    // words or neither stays undecided.
    const bool yes = words.contains("yes"), no = words.contains("no");
    if (yes != no) return yes ? "true" : "false";
  }
  return std::nullopt;
}

ReplyRead replyText(std::string_view body) {
  ReplyRead out;
  auto v = json::Parse(body);
  if (!v) {
    out.Text = std::string(body);
    return out;
  }
  if (v->is_string()) {
    out.Text = v->get<std::string>();
    return out;
  }
  if (!v->is_object()) {
    out.Text = dumpJSON(*v);
    return out;
  }
  // An error wins over an answer in the same object; an error that is empty or not a string is
  // ignored.
  if (auto err = str(*v, "error"); !err.empty()) {
    out.Error = std::move(err);
    return out;
  }
  if (auto it = v->find("answer"); it != v->end()) {
    out.Text = valueText(*it);
  } else if (auto t = v->find("text"); t != v->end() && t->is_string()) {
    out.Text = t->get<std::string>();
  } else {
    out.Text = dumpJSON(*v);
    return out;
  }
  out.Cost = num(*v, "total_cost_usd");
  return out;
}

void applyLLM(const Spec& spec, Result& res, const std::string& answer) {
  // Saved before the next lines overwrite Value. P and Abstained keep what the head gave.
  res.HeadValue = res.Value;
  if (spec.Type == "noul") res.Value = answer == "true";
  else res.Value = answer;
  res.AnsweredBy = "llm";
}

namespace {

// What a record settled while the caller waited does to its result.
void settled(const Spec& spec, Result& res, const Escalation& e) {
  if (e.Status == "answered") applyLLM(spec, res, e.Answer);
  else if (e.Status == "error") res.EscalationError = e.Reply;
}

}  // namespace

// Fills in `res` from an existing answer, joins a pending question or sends a new one. Failures go
// into EscalationError, so the caller still has the head's answer.
void escalate(repo::Repo& r, const Spec& spec, std::string_view text, Result& res) {
  if (!res.Abstained || !spec.Escalate || blank(text)) return;
  const Escalate& how = *spec.Escalate;
  const std::string id = escalationID(spec.ID, text);
  auto rec = readEscalation(r, spec.ID, id);
  if (rec) res.Escalation = id;
  if (rec && rec->Status == "answered") {
    applyLLM(spec, res, rec->Answer);
    return;
  }
  auto esc = escalatorFor(r);
  const auto wait = std::chrono::milliseconds(std::min(how.WaitMs, kMaxWaitMs));
  // A pending question is not sent again. A call that may wait joins it; otherwise it returns with
  // the id.
  if (rec && rec->Status == "sent") {
    if (how.WaitMs > 0 && esc) {
      auto s = esc->enlist(id);
      // A reply settled between the read above and the enlisting would
      // never reach this waiter: look once more.
      auto now = readEscalation(r, spec.ID, id);
      if (now && now->Status != "sent") settled(spec, res, *now);
      else if (auto got = escalator::take(*s, wait)) settled(spec, res, *got);
      esc->unlist(id, s);
    }
    return;
  }
  // From here a new question goes out: there is no record, or the last attempt ended in error or
  // unparsed.
  if (!esc) {
    res.EscalationError = std::string(kNoChannels);
    return;
  }

  const std::string body = questionBody(spec, text);
  // Watching and enlisting both come before sending, so that a reply arriving at once is neither
  // read past nor left without a waiter.
  esc->watch(how.Channel, -1);
  std::shared_ptr<Slot> slot;
  if (how.WaitMs > 0) slot = esc->enlist(id);
  // Leaves the waiting list on each way out below, the early returns included. Declared after
  // `esc` and `slot`, it is destroyed before them, while its references still hold.
  struct Unlist {
    escalator& e;
    const std::string& id;
    std::shared_ptr<Slot>& s;
    ~Unlist() {
      if (s) e.unlist(id, s);
    }
  } unlist{*esc, id, slot};

  Escalation e;
  e.ID = id;
  e.Decision = spec.ID;
  e.Text = std::string(text);
  e.Status = "sent";
  e.HeadValue = answerText(res.Value);
  e.HeadP = res.P;
  e.SentAt = b::NowMillis();
  e.Attempts = (rec ? rec->Attempts : 0) + 1;
  // The node is resolved once, here: the record names the node whose reply
  // alone may settle it, and the question goes to that very node.
  auto to = esc->ch->Resolve(how.To);
  b::Status sent = to ? b::Ok() : b::Status(b::Fail(to.error()));
  if (to) {
    e.To = *to;
    // Stored before sending, as settle drops a reply without a record. If storing fails, the
    // question is not sent.
    if (auto st = putEscalation(r, spec.ID, e); !st) {
      res.EscalationError = st.error().Message();
      return;
    }
    sent = esc->ch->Send(how.Channel, *to, body, attemptID(id, e.Attempts));
  }
  if (!sent) {
    res.EscalationError = sent.error().Message();
    // Marked as an error so that the next call for this text tries again; left as "sent" it would
    // wait for a reply to a question that never went out.
    e.Status = "error";
    e.Reply = logText(sent.error().Message());
    (void)putEscalation(r, spec.ID, e);
    return;
  }
  res.Escalation = id;
  if (slot) {
    // On a timeout the result keeps the head's answer, and a later reply can still settle the
    // record for the next call.
    if (auto got = escalator::take(*slot, wait)) settled(spec, res, *got);
  }
}

void UseChannels(const b::Context& ctx, std::shared_ptr<repo::Repo> r, std::shared_ptr<Channels> ch, b::Log log) {
  if (!r || !ch) return;
  auto esc = std::make_shared<escalator>(ctx, r, std::move(ch), std::move(log));
  std::shared_ptr<escalator> old;
  {
    std::lock_guard lock(escMu);
    auto& slot = escalators()[r->Root];
    // Moved out rather than overwritten, because ending the old escalator waits for its tasks, and
    // escMu would be held that long.
    old = std::move(slot);
    slot = esc;
  }
  old.reset();  // its watchers end here, outside the lock
  // Replies that came while no watcher ran (the node was down) are still
  // in the inbox: read those channels from their start.
  esc->tasks.Go([e = esc.get()](const b::Context& c) {
    // The task holds a plain pointer: a shared_ptr in the escalator's own task would keep it from
    // being destroyed. The destructor stops the tasks first, so the pointer stays valid.
    auto specs = List(*e->r);
    if (!specs) return;
    for (const auto& s : *specs) {
      if (c.Done()) return;
      if (!s.Escalate) continue;
      auto n = docstore::DocCount(*e->r, EscalationsColl(s.ID), Value{{"status", "sent"}});
      if (n && *n > 0) e->watch(s.Escalate->Channel, 0);
    }
  });
}

void EndChannels(repo::Repo& r) {
  std::shared_ptr<escalator> esc;
  {
    std::lock_guard lock(escMu);
    auto it = escalators().find(r.Root);
    if (it == escalators().end()) return;
    esc = std::move(it->second);
    escalators().erase(it);
  }
  // Stopped explicitly because a deciding call may still hold the escalator, which would put off
  // its destructor. Done outside escMu, so calls for other stores are not held up.
  esc->tasks.Stop();
}

}  // namespace quorl::decisions
