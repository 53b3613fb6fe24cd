// Mechanism shared by the files of the decisions component and their tests.
#pragma once

#include <atomic>
#include <functional>
#include <cfloat>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/decisions/decisions.h"

// The arithmetic must be IEEE-754 doubles rounded step by step; the
// CMakeLists refuses the flags that change that, and these catch the rest.
#if defined(__FAST_MATH__)
#error "decision heads must not be built with -ffast-math or -Ofast"
#endif
#if FLT_EVAL_METHOD != 0
#error "decision heads need double arithmetic without extended precision"
#endif

namespace quorl::docstore {
struct DeltaRow;
}

namespace quorl::decisions {

// fdlibm's exp and log, rounded step by step: the same bits on every
// processor. pexp(0) is 1, pexp(-1000) 0, pexp(710) +Inf; plog(1) is 0,
// plog(0) -Inf, plog of a negative number the NaN 0x7FF8000000000001.
double pexp(double x);
double plog(double x);

// p[c] = pexp(z[c] - z[best]) / sum, the sum added in index order; returns
// best, the first index of the largest score.
int softmaxInto(std::span<const double> z, std::span<double> p);

// Scores (W[c] . v + B[c]) / T into z and their softmax into p; returns the
// chosen index. z and p hold one entry per label.
int probs(const Head& h, std::span<const double> v, std::span<double> z, std::span<double> p);

// Indices of the examples in Split's order: by id, then label, vector and
// source.
std::vector<size_t> idOrder(std::span<const Example> examples);

// The dot product added in index order from 0, starting at 0.
inline double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Training vectors, row after row.
struct Matrix {
  size_t Rows = 0, Cols = 0;
  std::vector<double> Data;
  std::span<const double> Row(size_t i) const { return {Data.data() + i * Cols, Cols}; }
};

struct Fit {
  std::vector<Vector> W;
  Vector B;
};

// Rows one worker handles as a unit of the gradient.
inline constexpr size_t kChunk = 256;

// 32 hex digits: SHA-256 over each list's examples (id, 0, label, 0, the
// vector's little-endian doubles), a 1 byte after each list; first 16 bytes.
std::string digest(std::span<const std::span<const Example* const>> lists);

// Normalised class means; labels without rows keep zeros; zero biases.
Fit prototype(const Matrix& x, std::span<const int> y, int k);

// Multinomial logistic regression by full-batch Adam from zero, the
// gradient summed per chunk of kChunk rows and the chunks added in order,
// on up to `workers` threads (the result does not depend on their number).
Fit logistic(const Matrix& x, std::span<const int> y, int k, int64_t steps, double lr, double wd, int workers);

// The temperature of least mean log loss on the calibration vectors, by a
// golden-section search of 60 rounds over its logarithm in [-8, 4].
double fitTemperature(const Head& h, std::span<const std::span<const double>> x, std::span<const int> y);

// The processors this process may run on (its affinity mask at start).
int processors();


// ---------------------------------------------------------------- service

// The embedder given, else the decision's own.
Embedder pick(const Spec& spec, const Embedder* e);

// The vector `e` stored in the document for `text`, or none: with a Field,
// Field + "_of" must be TextDigest(text) and Field a list of at least one
// number (each rounded to single precision) or base64 of little-endian
// single-precision numbers; without one, "embedding_model" must be e.Model
// and "embedding" such a list (used unchanged) or base64.
std::optional<Vector> storedVector(const nlohmann::json& doc, const Embedder& e, std::string_view text);
// Stores the vector as storedVector reads it back: the Field as the raw
// VectorJSON array and Field + "_of" the digest; without a Field,
// "embedding" (full precision) and "embedding_model".
void setVector(nlohmann::json& doc, const Embedder& e, std::string_view text, const Vector& v);

// Stores a trained head as a new version of the decision's head file
// through a private temporary folder ("orvantis-head-*" in the system's
// temporary folder, removed on every path); the new file's hash.
base::Result<std::string> saveHead(repo::Repo& r, std::string_view name, const Head& head);

// Heads parsed by LoadHead since the process started (cache misses).
extern std::atomic<int64_t> headParses;

// A head file is read whole into memory; larger blobs are refused.
inline constexpr int64_t kMaxHeadBytes = int64_t(32) << 20;

// ---------------------------------------------------------------- optimisation

// The one-sided sign test: P(X >= chosenOnly) for X ~ Binomial(n, 1/2),
// n the two counts' sum; 1 when n is 0 or the champion has as many.
double signTest(int64_t chosenOnly, int64_t championOnly);
// The first grid threshold at which the calibration answers with P at or
// above it are right at least `target` of the time; else `fallback`.
double thresholdFor(const Head& head, std::span<const Example> calibration, double target, double fallback);
// Whether the chosen becomes the champion, and why: always without a
// comparable champion (res.Champion unset), never with fewer than
// minHeldOut held-out items, else when more items are right only for it;
// "would promote: …" when `promote` is off.
struct Verdict {
  bool Promoted = false;
  std::string Reason;
};
Verdict verdict(const OptimizeResult& res, double chosenAccuracy, std::string_view model, bool promote);
// One evaluation row per candidate (and the champion) in one put.
base::Status recordOptimize(repo::Repo& r, const Spec& spec, const OptimizeResult& res, const Candidate& chosen);

// ---------------------------------------------------------------- decide() in SQL

// The embedder whose Model and Field a decide() call without a vector
// reads; EmbedderFor, replaceable by tests.
using SQLEmbedderFn = std::function<Embedder(const Spec&)>;
extern SQLEmbedderFn sqlEmbedder;

// Where a real call begins and where its argument list begins (just after
// "(").
struct CallPos {
  size_t Start = 0;
  size_t Open = 0;
};
// The next decide( call at or after `from` outside quotes and "--"
// comments, not preceded by an identifier's character or "."; none.
std::optional<CallPos> nextCall(std::string_view sql, size_t from);

struct CallArgs {
  std::vector<std::string> Args;  // each trimmed of white space
  size_t End = 0;                 // just after the closing parenthesis
};
// The arguments from `pos` (after the opening parenthesis) to the closing
// one: brackets and parentheses nest, quotes are skipped.
// "decide(: no closing parenthesis".
base::Result<CallArgs> callArgs(std::string_view sql, size_t pos);
// The expression that replaces a call with these arguments.
base::Result<std::string> decideExpr(repo::Repo& r, const std::vector<std::string>& args);
// The head as one DuckDB expression over the vector expression `v`.
base::Result<std::string> headSQL(const Head& head, const Spec& spec, std::string_view v);
// Decide's exponential of x (a lambda parameter's name) as a DuckDB
// expression, in DuckDB's own arithmetic, for SQL that must give Decide's
// bits.
std::string PexpSQL(std::string_view x);

// Finished expressions kept at most (least recently used dropped first).
inline constexpr size_t kExprCacheMax = 256;
size_t exprCacheSize();

// Sets lake::SQLExpand to ExpandSQL (done by Init).
void installSQLExpand();

// ---------------------------------------------------------------- arrival and log

// The arrival hook (docstore::ArrivalEmbed): the rows with the vector of the
// collection's decision spliced in; rows of "_" collections and collections
// no decision reads come back untouched. A write to "_quorl_decisions"
// drops the library's cached sources.
std::vector<docstore::DeltaRow> arrive(repo::Repo& r, std::string_view coll, std::vector<docstore::DeltaRow> rows);
// The store's hand-back of the rows a write stored (docstore::ArrivalDone):
// the buffers of those the hook grew on this thread are kept for the next
// rows it grows here, up to some megabytes.
void keepRowBuffers(std::vector<docstore::DeltaRow>& rows);
// The room of the buffers kept on this thread, in bytes.
size_t keptRowBytes();
// Drops the library's cached map of collections embedded on arrival.
void forgetSources(repo::Repo& r);
// Threads the hook shares out a pass over n rows to, the caller's included.
size_t hookThreads(size_t n);
// What the hook needs of a row's text, read without building the document:
// the string under `key` at the top level, decoded (the last one, as the
// decoded document keeps it; empty when that value is not a string), and
// whether a top-level key is `field` or `field` + "_of", when the hook
// decodes the whole document after all. The text is a view into the row,
// or into `decoded` when it was written with escapes. None unless the text
// is a JSON object that json::Parse would read.
struct RowFields {
  std::string_view text;
  bool hasField = false;
};
std::optional<RowFields> scanRow(std::string_view row, std::string_view key, std::string_view field,
                                 std::string& decoded);
// The document text with the vector: the two keys appended to the raw text
// (its bytes kept) when the document has neither, else re-encoded whole.
std::string withVector(std::string_view raw, nlohmann::json doc, const Embedder& e, std::string_view text,
                       std::span<const double> v);
Backfill embedSource(repo::Repo& r, std::string_view name, const Embedder* e, const base::Log& log);

// Test seams: the embedder of a name for arrival and warm-up (embedderNamed),
// the clock of the arrival warning, the log's flush delay.
using EmbedderByName = std::function<Embedder(std::string_view name)>;
extern EmbedderByName arrivalEmbedder;
extern std::function<std::chrono::steady_clock::time_point()> arrivalClock;
extern std::atomic<int64_t> logEveryMs;
// A logged text: whole up to 2,000 bytes, else cut on a character boundary
// at most there and "…" added.
std::string logText(std::string_view text);


// ---------------------------------------------------------------- escalation

// One escalated text, the document "_id" = ID of the decision's
// escalations collection, written whole on every change.
struct Escalation {
  std::string ID;         // "_id": escalationID
  std::string Decision;   // "decision"
  std::string Text;       // "text"
  std::string Status;     // "status": "sent", "answered", "error", "unparsed"
  std::string HeadValue;  // "head_value", optional: the head's answer as text
  double HeadP = 0;       // "head_p", optional
  std::string Answer;     // "answer", optional
  std::string Reply;      // "reply", optional: error text or unparsable reply
  double CostUSD = 0;     // "cost_usd", optional
  int64_t SentAt = 0;     // "sent_at": Unix ms
  int64_t AnsweredAt = 0; // "answered_at", optional
  std::string To;         // "to": the node id the question went to; only its replies count
  int64_t Attempts = 0;   // "attempts": questions sent; each after the first has its own message id
};

// "esc-" + name + "-" + TextDigest(text).
std::string escalationID(std::string_view name, std::string_view text);
// The message id of an attempt: the escalation id for the first, then
// "<id>.<attempt>" (a repeated id would be dropped by the outbox).
std::string attemptID(std::string_view escID, int64_t attempt);
// The escalation id an in-reply-to answers, and the decision's name; none
// unless it starts with "esc-" and names a decision.
std::optional<std::pair<std::string, std::string>> answeredID(std::string_view inReplyTo);
// A missing or unreadable record is none.
std::optional<Escalation> readEscalation(repo::Repo& r, std::string_view name, std::string_view id);
base::Status putEscalation(repo::Repo& r, std::string_view name, const Escalation& e);

// The question's text.
std::string prompt(const Spec& spec, std::string_view text);
// The question message's body as JSON text.
std::string questionBody(const Spec& spec, std::string_view text);
// The label a reply names, or none.
std::optional<std::string> parseAnswer(const Spec& spec, std::string_view reply);
struct ReplyRead {
  std::string Text;   // the answer text
  std::string Error;  // the answering node's error
  double Cost = 0;    // total_cost_usd
};
// A reply body (JSON text) read.
ReplyRead replyText(std::string_view body);
// The value becomes the answer (a noul's boolean), the head's moves to
// HeadValue, AnsweredBy "llm".
void applyLLM(const Spec& spec, Result& res, const std::string& answer);

// Lower case of UTF-8 text (bytes that are not UTF-8 kept as they are).
std::string lowerText(std::string_view s);
// Words split at white space, joined by single spaces, lower-cased.
std::string sameWords(std::string_view s);
// The decision that answers a batch question, or why none does.
base::Result<Spec> match(const std::vector<Spec>& decisions, const SystemOneQuestion& q);

}  // namespace quorl::decisions
