// Decisions: a decision turns a text into one of a fixed list of answers.
// An embedder turns the text into a vector; the head, a small linear model,
// turns the vector into a probability for every answer.
//
// Two layers live here. The head layer (first half of this header) is pure:
// Train fits a Head from labelled example vectors (logistic regression by
// Adam, or normalised class means), choosing a weight decay and a
// temperature on the calibration share; Marshal writes it as a
// ".decision-head" file and ParseHead reads and checks one; Decide applies
// it to a vector; Eval measures it on the held-out share. Every example falls
// into a fixed share by the SHA-256 of its id (Bucket), so a held-out example
// stays held out for as long as it keeps its id.
//
// Every answer, trained weight and metric is the same bit for bit on every
// node and for any number of threads: the arithmetic is our own, rounded
// step by step in a fixed order (no fused multiply-add, no reassociation;
// the folder's CMakeLists refuses flags that would allow either). That is
// why the exponential and logarithm are hand-written (the C library's differ
// between versions and processors) and why no BLAS serves the sums (they
// reorder them). The head layer does no input or output and keeps no state.
//
// The service layer (second half) keeps a library's decisions: each is a
// specification (Spec) stored as a document of "_quorl_decisions", its
// labelled examples in "decisions.<name>.examples" (with the vectors of its
// embedder stored inside them, so a text is embedded once), and its trained
// heads as versions of the library file "<name>.decision-head", which
// replicate like any file. Train gathers the examples (embedding those
// without a current vector in one call), fits and stores a head; LoadHead
// finds the head that answers (the champion, else the newest) through a
// process-wide cache of parsed heads; decideVector turns a vector into the
// decision's Result; Eval measures the current head and records it.
// Decide and DecideRow answer a text or a row, SystemOne a batch of
// questions about one text; an answer under the threshold of a decision
// with `escalate` is put to a person or a language-model node over a
// channel of the running node (UseChannels), whose reply becomes a new
// example; every answer then goes to the decision log.
//
// Files: fdmath.cpp (exponential, logarithm), head.cpp (scores, softmax,
// Decide, Expected, Bits), headfile.cpp (the file form), buckets.cpp
// (Bucket, Split), eval.cpp (metrics), train.cpp (Train, prototype heads,
// temperature), logistic.cpp (the parallel Adam fit); definition.cpp
// (specifications, their checks and JSON), store.cpp (Put, Get, List, head
// files and the head cache), embedders.cpp (the embedders and stored
// vectors), service.cpp (examples, training, deciding, evaluation),
// decide.cpp (texts, rows, batch questions), escalate.cpp (escalation).
//
// Threads: every function may be called from any number of threads at once;
// a Head is shared read-only. The service layer holds no lock of its own but
// the head cache's and the escalators'; the document store, the library and
// the embedders guard themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/base.h"
#include "engine/embed/embed.h"

namespace quorl::repo {
class Repo;
}

namespace quorl::decisions {

using Vector = std::vector<double>;

// Bucket numbers: 0 held out, 1 calibration, 2 to 4 training.
inline constexpr int BucketHeldOut = 0;
inline constexpr int BucketCalibration = 1;
// Confidence bins of the calibration error.
inline constexpr int ConfidenceBins = 15;
// Calibration examples from which weight decays are compared and a
// temperature is fitted.
inline constexpr int MinCalibration = 30;

// How a head was trained. Steps, LR and WeightDecay are set for logistic
// heads only and written only when not zero.
struct TrainInfo {
  int64_t Examples = 0;     // "examples": size of the training share
  int64_t Calibration = 0;  // "calibration": size of the calibration share
  std::string Digest;       // "digest": 32 lower-case hex digits of the data
  int64_t Steps = 0;        // "steps"
  double LR = 0;            // "lr"
  double WeightDecay = 0;   // "weight_decay"
};

// One head's answer.
struct Decision {
  std::string Answer;  // the chosen label
  int Index = 0;       // its index in the head's labels
  double P = 0;        // its probability
  Vector Probs;        // every label's probability, in label order

  // The fixed byte form of an answer: the low 32 bits of Index little-endian,
  // then every probability as 8 little-endian IEEE-754 bytes.
  base::Bytes Bits() const;
};

// One trained head; the JSON key of each field follows it. A Head that
// ParseHead or Train gave is consistent (at least two labels, one weight row
// of Dims numbers and one bias per label, T > 0); the methods rely on that.
struct Head {
  int64_t Format = 1;        // "format": always 1
  std::string Decision;      // "decision": the decision's name
  std::string Type;          // "type": "noul", "choice" or "score"
  std::string Kind;          // "kind": "logistic" or "prototype"
  std::string Embedder;      // "embedder": model label of the vectors read
  std::vector<std::string> Labels;  // "labels": the answers, in index order
  int64_t Dims = 0;          // "dims": length of every input vector
  std::vector<Vector> W;     // "w": one row of Dims weights per label
  Vector B;                  // "b": one bias per label
  double T = 1;              // "temperature"
  TrainInfo Train;           // "train"

  // The file form: indented JSON (one space per level), keys in the order
  // above, numbers in the shortest text that reads back to the same double.
  // Fails only for a number JSON cannot hold ("json: unsupported value: NaN").
  base::Result<std::string> Marshal() const;

  // Probabilities of every label for `v`: linear scores over the temperature,
  // then a softmax; ties go to the lower index. Deciding never abstains: the
  // caller compares P with its threshold. Fails with "a %d-dimension vector
  // for a head over %d (%s): not this embedder's" when v.size() != Dims.
  base::Result<decisions::Decision> Decide(std::span<const double> v) const;

  // The expected level of a score decision: the sum of (c + 1) * p[c].
  double Expected(std::span<const double> p) const;
};

// Reads and checks a head file. Failures, checked in this order:
//   "head file: %w" (not JSON of the head's shape; the cause says where),
//   "head file format %d; this build reads format 1",
//   "head file: %d labels, %d weight rows, %d biases" (fewer than two labels,
//     or the three counts differ),
//   "head file: a weight row of %d, dims %d" (the first row of another length),
//   "head file: temperature %v" (not above 0).
// Keys it does not know are ignored; absent keys keep their zero values.
// Nothing is sized from "dims" or any other count in the file.
base::Result<Head> ParseHead(std::string_view bytes);

// One labelled example.
struct Example {
  std::string ID;      // the example document's id
  std::vector<double> Vector;  // its embedding
  std::string Label;   // its answer
  std::string Source;  // where it came from; carried, not interpreted
};

// The share of an id: SHA-256 of its bytes, the first 8 bytes big-endian,
// modulo 5. "abc" is in 4 (training), "a" in 0 (held out).
int Bucket(std::string_view id);

// Copies of the examples in id order (byte order; equal ids by label, then
// vector, then source, so that the input order never matters), by share.
struct Shares {
  std::vector<Example> Training, Calibration, HeldOut;
};
Shares Split(std::span<const Example> examples);

// Evaluation on held-out examples; every ratio divides by N.
struct Metrics {
  int64_t N = 0;            // "n": examples given, skipped ones included
  double Accuracy = 0;      // "accuracy"
  double MacroF1 = 0;       // "macro_f1"
  double ECE = 0;           // "ece": expected calibration error, 15 bins
  double Brier = 0;         // "brier"
  double AbstainAt = 0;     // "abstain_at": the threshold given
  double Answered = 0;      // "answered": share with P >= the threshold
  double AnsweredOK = 0;    // "answered_accuracy": right among the answered
};

// Metrics on exactly `examples`. An example whose label the head does not
// know counts in N and changes nothing else. The first Decide error is
// returned and no metrics.
base::Result<Metrics> EvalOn(const Head& head, std::span<const Example> examples, double abstain);
// EvalOn on the held-out share of `examples`.
base::Result<Metrics> Eval(const Head& head, std::span<const Example> examples, double abstain);

// Training options; zero values take the defaults.
struct Options {
  std::string Kind;                 // "logistic" (or empty) or "prototype"
  int64_t Steps = 0;                // below 1: 400
  double LR = 0;                    // not above 0: 0.05
  std::vector<double> WeightDecays; // empty: DefaultWeightDecays
  // Threads for the logistic fit; 0 or below: the processors this process
  // may run on. The head does not depend on it.
  int Workers = 0;
};
inline const std::vector<double> DefaultWeightDecays = {0.0001, 0.00001, 0.000004, 0.000001};

// Fits a head for `labels` (their order gives the indices) from the training
// share of `examples`, choosing the weight decay and fitting the temperature
// on the calibration share when it holds at least MinCalibration examples.
// The same examples, in any order, and options give the same head. Failures:
//   "a decision needs at least two answers, got %d",
//   "answer %q listed twice",
//   "no examples in the training buckets (%d examples in all; a fifth are
//     held out and a fifth calibrate)",
//   "example %q has no vector",
//   "example %q has a %d-dimension vector, others %d: two embedders",
//   "example %q is labelled %q, not one of the decision's answers %q",
//   "unknown head %q (prototype or logistic)".
// Held-out examples are not looked at.
base::Result<Head> Train(std::string_view decision, std::string_view type, std::string_view embedder,
                         std::span<const std::string> labels, std::span<const Example> examples,
                         const Options& options = {});


// ====================================================================
// The service layer: a library's decisions.
//
// "The library" is the open store; the documents go through the document
// store (engine/docstore), the head files through the store's files. Errors
// of the store and the embedders are returned unchanged unless a step below
// names a wrapping. No operation returns a partial result with an error.

// Where abstained questions of a decision are sent; used by escalation.
struct Escalate {
  std::string Channel;  // "channel"
  std::string To;       // "to": the node to send to
  std::string Model;    // "model", optional: the answering model's name
  int64_t WaitMs = 0;   // "wait_ms", optional: how long to wait for an answer
};

// The data collection whose rows a decision reads.
struct Source {
  std::string Collection;  // "collection"
  std::string Field;       // "field": the key holding the text to decide
};

// A decision's specification, stored as the document "_id" = ID of
// "_quorl_decisions"; the JSON key of each field follows it (optional keys
// are left out when empty or zero).
struct Spec {
  std::string ID;            // "_id": the decision's name
  std::string Type;          // "type": "noul", "choice" or "score"
  std::string Instructions;  // "instructions", optional
  std::vector<std::string> Options;  // "options", optional: a choice's answers
  std::vector<std::string> Levels;   // "levels", optional: a score's answers, lowest first
  std::string Head;          // "head", optional: "logistic" or "prototype"
  double AbstainBelow = 0;   // "abstain_below", optional: 0 means 0.7
  std::string Champion;      // "champion", optional: hash of the head file that answers
  std::string Embedder;      // "embedder", optional: "bge-small" (empty), "potion-32m" or "node"
  std::optional<decisions::Source> Source;      // "source", optional
  std::optional<decisions::Escalate> Escalate;  // "escalate", optional
  std::string Log;           // "log", optional: "all", "abstained" or "none"
  double TargetPrecision = 0;  // "target_precision", optional

  // The first rule broken, in this order, or none: the name
  // ("decision name %q: lower-case letters, digits, - and _, up to 64");
  // the type and its answers ("a noul decision answers true or false; it
  // takes no options or levels", "a choice needs 2–255 options, got %d",
  // "a score needs 2–10 levels, got %d", "decision type %q: noul, choice or
  // score"); "answer %q is empty or listed twice"; "head %q: logistic or
  // prototype"; "embedder %q: bge-small (the default), potion-32m or node";
  // the source ("a source needs a collection and a text field", "source %q:
  // a decision reads data, not its own collections", "a source is embedded
  // on arrival, which the node embedder does not do (use bge-small or
  // potion-32m)"); "log %q: all, abstained, or none"; "escalate needs a
  // channel and the node to send to"; "target_precision %v: between 0 and
  // 1"; "abstain_below %v: between 0 and 1".
  base::Status Validate() const;
  // ["false", "true"] for "noul", the levels for "score", else the options.
  std::vector<std::string> Labels() const;
  // AbstainBelow when above 0, else 0.7.
  double Abstain() const;
  // Embedder, or "bge-small" when empty.
  std::string embedderName() const;
  // The stored JSON form (keys in the order above); fails only for a
  // number JSON cannot hold (NaN, infinities), which Validate refuses.
  base::Result<std::string> Marshal() const;
};

// A stored document as a Spec: unknown keys are ignored, null and absent
// keys keep the zero value; a key of the wrong type fails ("%s: want %s").
// Does not validate.
base::Result<Spec> ParseSpec(std::string_view json);

inline constexpr std::string_view SpecsColl = "_quorl_decisions";
std::string ExamplesColl(std::string_view name);  // "decisions.<name>.examples"
std::string EvalsColl(std::string_view name);     // "decisions.<name>.evals"
std::string HeadFile(std::string_view name);      // "<name>.decision-head"

// Validates and stores the specification (a later Put of the same name
// replaces it); the validation's or the store's error, nothing stored.
base::Status Put(repo::Repo& r, const Spec& spec);
// The stored specification. "no decision named %q in this library (orvantis
// decide create makes one)" when the read fails or finds nothing; "decision
// %q: %w" when it does not decode; the validation message when it no longer
// validates.
base::Result<Spec> Get(repo::Repo& r, std::string_view name);
// Every stored specification that decodes and validates, by name (byte
// order); the others are skipped. An empty list for a library that never
// stored one (no DuckDB needed then); the read's error otherwise.
base::Result<std::vector<Spec>> List(repo::Repo& r);

// A head as stored: the parsed head (shared, read-only) and its file hash.
struct StoredHead {
  std::shared_ptr<const decisions::Head> Head;
  std::string Hash;
};
// The head that answers: the champion's when set, else the newest head file
// of the decision, parsed once per hash for the life of the process. Fails
// with "decision %q has no trained head yet (orvantis decide train %s)";
// "the head %s of %q is not on this node and no peer handed it over: %v"
// (the first 12 characters of the hash; also for a champion that is not 64
// lower-case hexadecimal digits, which is never used as a blob name); the
// listing's, the read's or ParseHead's error.
base::Result<StoredHead> LoadHead(repo::Repo& r, const Spec& spec);

// A text embedder as decisions use it. Only vectors of the same Model may be
// fed to a head trained on it.
struct Embedder {
  std::string Model;  // model label; a head records it as its Embedder
  std::string Build;  // the embedding program, reported with answers
  // Document key of this embedder's stored vectors (with Field + "_of" the
  // digest of the text); empty for one that stores none (the node embedder,
  // whose vectors live under "embedding" and "embedding_model").
  std::string Field;
  std::function<base::Result<Vector>(std::string_view text)> Embed;  // set when Batch is not
  std::function<base::Result<std::vector<Vector>>(const std::vector<std::string>& texts)> Batch;
  // Batch's work for an embedder that can take the texts as views and
  // write the vectors into a block the caller gives it (empty; one vector
  // pushed per text): it spares a caller with a thousand rows a copy of
  // each text and a vector to make and free per row.
  std::function<base::Status(std::span<const std::string_view> texts, embed::Vectors& out)> Block;

  // One vector per text, in order: Batch, else Block, else Embed text by
  // text (the first error ends it). "the embedder %s returned %d vectors
  // for %d texts" when a batch answers another count.
  base::Result<std::vector<Vector>> all(const std::vector<std::string>& texts) const;
  // The same into `out`, emptied first: Block when set, else all's
  // vectors put in it. `out` holds nothing after a failure.
  base::Status block(std::span<const std::string_view> texts, embed::Vectors& out) const;
  base::Result<Vector> one(std::string_view text) const;
};
// The node embedder (EmbedText; model label of the node), bge-small
// ("_emb_bge_small") and the static potion-base-32M ("_emb_potion_32m").
Embedder NodeEmbedder();
Embedder BgeSmall();
Embedder Static();
// "node", "potion-32m", else bge-small.
Embedder embedderNamed(std::string_view name);
Embedder EmbedderFor(const Spec& spec);

// An answer's label value: the boolean of a noul decision, else the label.
using Answer = std::variant<std::string, bool>;

// A decision's answer; the JSON key of each field follows it (optional keys
// left out when empty).
struct Result {
  std::string Decision;  // "decision"
  Answer Value;          // "value"
  double P = 0;          // "p": probability of the chosen label
  std::map<std::string, double> Probabilities;  // "probabilities"
  std::optional<double> Expected;  // "expected", optional: score decisions only
  bool Abstained = false;  // "abstained": P below the decision's threshold
  std::string Head;        // "head": hash of the head file that answered
  std::string Embedder;    // "embedder": the head's embedder label
  std::string Build;       // "build", optional
  bool Stored = false;     // "stored", optional: a vector stored in the row was used
  double Micros = 0;       // "micros"
  std::string Escalation;  // "escalation", optional
  std::string AnsweredBy;  // "answered_by", optional
  std::optional<Answer> HeadValue;  // "head_value", optional
  std::string EscalationError;      // "escalation_error", optional

  std::string Marshal() const;
};

// The head's answer for the vector as the decision's Result; the head's
// Decide error. Micros counts from t0 to right after deciding.
base::Result<Result> decideVector(const Spec& spec, const StoredHead& head, std::span<const double> vector,
                                  std::chrono::steady_clock::time_point t0);

// The decision's examples, those without a current vector of `e` embedded
// in one call and written back in batches of 500; the examples and how many
// were embedded. Failures: "examples of %q (%s): %w", "example %q has no
// label", "example %q has neither a text nor a vector from %s", "embedding
// %d example(s): %w", "storing the new embeddings: %w".
struct Gathered {
  std::vector<Example> Examples;
  int64_t Embedded = 0;
};
base::Result<Gathered> Examples(repo::Repo& r, const Spec& spec, const Embedder& e);

// Every call below takes an embedder, or null for the decision's own.

// LoadHead, refused when the head reads another embedder's vectors:
// "decision %q's head reads vectors from %s, not %s — retrain it (orvantis
// decide train %s)".
base::Result<StoredHead> headFor(repo::Repo& r, const Spec& spec, const Embedder& e);

struct TrainResult {
  decisions::Head Head;
  std::string Hash;      // the stored head file's hash
  int64_t Embedded = 0;  // examples embedded while gathering them
};
// Gathers the examples, trains a head (of options.Kind, else the decision's
// Head) and stores it as a new version of the decision's head file, with
// the metadata "decision", "kind" and "embedder".
base::Result<TrainResult> Train(repo::Repo& r, std::string_view name, const Embedder* e, const Options& options = {});

struct EvalResult {
  decisions::Metrics Metrics;
  std::string Decision;  // "decision"
  std::string Head;      // "head": the head's hash
  std::string Kind;      // "kind"
  std::string Embedder;  // "embedder"
  std::string At;        // "at": UTC, RFC 3339 in whole seconds

  // The metrics' keys first, then the ones above.
  std::string Marshal() const;
};
// Evaluates the answering head on the held-out examples and records it in
// "decisions.<name>.evals" under "_id" = the hash's first 16 characters,
// "@" and At.
base::Result<EvalResult> Eval(repo::Repo& r, std::string_view name, const Embedder* e);

// ---- champion optimisation

// The fewest held-out items with which a champion can be beaten.
inline constexpr int64_t minHeldOut = 30;
// Abstain thresholds tried, in order, for a decision's target precision.
inline constexpr double thresholdGrid[] = {0.3,  0.35, 0.4, 0.45, 0.5,  0.55, 0.6,
                                           0.65, 0.7,  0.75, 0.8, 0.85, 0.9, 0.95};

// One head weighed by Optimize; the JSON key of each field follows it.
struct Candidate {
  std::string Name;      // "name": "logistic-400 all", "champion <12 hex>"
  std::string Kind;      // "kind"
  int64_t Steps = 0;     // "steps", left out when 0
  std::string Examples;  // "examples": the set's name ("all", "human"); the champion's training count
  double Abstain = 0;    // "abstain_below": the threshold it is measured with
  int64_t CalRight = 0;  // "calibration_right"
  int64_t CalN = 0;      // "calibration_n"
  decisions::Metrics Held;  // "held_out"
  std::shared_ptr<const decisions::Head> head;  // not written
};

struct OptimizeResult {
  std::string Decision;  // "decision"
  std::string Run;       // "run": the start in UTC, as 20250131T142500Z
  int64_t HeldOut = 0;   // "held_out"
  std::vector<Candidate> Candidates;  // "candidates", in training order
  std::string Chosen;    // "chosen"
  std::optional<Candidate> Champion;  // "champion", left out when none is comparable
  int64_t ChosenOnly = 0;    // "chosen_only_right"
  int64_t ChampionOnly = 0;  // "champion_only_right"
  double P = 0;              // "p": the sign test's, 0 without a champion
  bool Promoted = false;     // "promoted"
  std::string Reason;        // "reason"
  std::string Head;          // "head": the new champion's hash, left out unless promoted

  std::string Marshal() const;
};

// Trains the candidates (prototype, logistic 400 and 1000 steps, on every
// example and, when some came from escalation answers (source "llm"), on
// the others), chooses the one most right on the calibration share (the
// first trained among equals), compares it item by item with the head in
// force on the held-out share, records every candidate in the evaluations
// collection, and, when it wins and `promote` is set, stores it and makes
// it the champion with its threshold. Errors: Get's, Examples', "%s: %d
// calibration and %d held-out examples — optimize needs both (a fifth of
// the examples each, by id)", "%s: no candidate could be trained", and the
// evaluation's, the record's, the head store's and the decision's own write.
base::Result<OptimizeResult> Optimize(repo::Repo& r, std::string_view name, const Embedder* e, bool promote);

// ---- decide() in SQL

// The query with every decide('<name>'[, <vector>]) call (any letter case,
// outside quotes and "--" comments) replaced by one DuckDB expression of
// the decision's head in force, a struct {value, p, abstained} per row,
// NULL for a vector of another length. Without a vector the call reads the
// row's stored vector from its "doc" column. A text without a call comes
// back unchanged. Errors: "decide(: no closing parenthesis", "decide()
// takes a decision name and, optionally, a vector", "decide(): the
// decision's name is a string literal, got %s", "decide('%s'): its embedder
// stores no vectors with rows; pass the vector: decide('%s', <vector>)",
// "decide('%s'): the head reads %s vectors, the decision names %s —
// retrain it", "decide('%s'): the vector %s is not one complete expression", and
// Get's and LoadHead's. Init installs it as the lake's SQLExpand.
base::Result<std::string> ExpandSQL(repo::Repo& r, std::string_view sql);

// ---- deciding a text or a row, with escalation and logging

// The answering head's result for a text: the decision's embedder (or `e`)
// embeds it, the head answers, escalation may replace the answer, and the
// decision log records it. Errors: the head's (LoadHead, headFor), the
// embedder's, the head's Decide; escalation and logging never fail it.
base::Result<Result> DecideSpec(const std::shared_ptr<repo::Repo>& r, const Spec& spec, std::string_view text,
                                const Embedder* e);
// Get, then DecideSpec.
base::Result<Result> Decide(const std::shared_ptr<repo::Repo>& r, std::string_view name, std::string_view text,
                            const Embedder* e);
// The answer for a row of the decision's source collection: the vector
// stored in the row when it was made for the row's current text (Stored
// set, no Build), else the text embedded again. Errors: Get's; "decision
// %q has no source collection to find row %q in"; the head's; "no row %q
// in %s"; the row's JSON error; "row %q has no text in %q"; the
// embedder's.
base::Result<Result> DecideRow(const std::shared_ptr<repo::Repo>& r, std::string_view name, std::string_view id,
                               const Embedder* e);

// ---- escalation over channels
//
// An abstained answer of a decision with `escalate` goes as a question to
// a node over a channel; the reply settles the escalation record
// ("decisions.<name>.escalations", id "esc-<name>-<digest of the text>")
// and becomes the example "llm-<digest>". Only a process whose node gave
// its channel hub (UseChannels) sends; elsewhere the answer carries
// kNoChannels in its escalation_error.

inline constexpr std::string_view kNoChannels = "this process has no channels (escalation runs in a node: use its API)";

// One received message as escalation sees it.
struct Reply {
  std::string InReplyTo;  // the id of the message it answers
  std::string From;       // the node id the wire proved for its sender
  std::string Body;       // any JSON value, as JSON text
};

// The transport of escalation; the engine node adapts its channel hub.
class Channels {
 public:
  virtual ~Channels() = default;
  // Sends `body` (JSON text) on the channel to the node id `to` under the
  // message id `id`; a second send of an id already sent sends nothing.
  virtual base::Status Send(std::string_view channel, std::string_view to, std::string_view body,
                            std::string_view id) = 0;
  struct Waited {
    std::vector<Reply> Replies;  // arrived after the mark, in receive order
    int64_t Mark = 0;            // the new mark
  };
  // The replies after `after` (below 0: none, only the channel's current
  // end), waiting up to `wait` for some, or until the context ends.
  virtual base::Result<Waited> Wait(const base::Context& ctx, std::string_view channel, int64_t after,
                                    base::Duration wait) = 0;
  // The node id a name or id stands for, as the hub resolves it.
  virtual base::Result<std::string> Resolve(std::string_view to) = 0;
};

// Makes the library's escalator (replacing an earlier one): questions go
// over `ch`, replies are watched per channel until `ctx` ends or
// EndChannels, and channels with records still "sent" are watched from
// their start, so replies that arrived while the node was down settle too.
// Lines: "decisions: watching channel %s: %v", "decisions: %s: storing the
// answer as an example: %v", "decisions: %s: recording escalation %s: %v",
// "decisions: %s: reply to %s from %s ignored: the question went to %s".
void UseChannels(const base::Context& ctx, std::shared_ptr<repo::Repo> r, std::shared_ptr<Channels> ch,
                 base::Log log = {});
// Ends the library's escalator and waits for its tasks: nothing settles
// after it returns. Does nothing without one.
void EndChannels(repo::Repo& r);

// "decisions.<name>.escalations".
std::string EscalationsColl(std::string_view name);

// Escalates an abstained result of a decision with `escalate` and a text
// that is not blank: fills `Escalation`, `EscalationError`, and on an answer
// the value, `HeadValue` and `AnsweredBy` "llm". Waits at most the
// decision's wait_ms. Never fails.
void escalate(repo::Repo& r, const Spec& spec, std::string_view text, Result& res);

// ---- batch questions about one text

struct SystemOneQuestion {
  std::string Type;                   // "type": "noul", "choice" or "score"
  std::string Instructions;           // "instructions", optional
  std::vector<std::string> Options;   // "options", optional
  std::vector<std::string> Levels;    // "levels", optional
  std::string Decision;               // "decision", optional: the decision that answers it
};
struct SystemOneRequest {
  std::string State;  // "state": the text every question is about
  std::string Model;  // "model", optional; not used
  std::map<std::string, SystemOneQuestion> Questions;  // "questions", by id
};
// Every key is left out when empty.
struct SystemOneAnswer {
  std::optional<Answer> Value;                  // "value"
  std::map<std::string, double> Probabilities;  // "probabilities"
  std::optional<double> Expected;               // "expected"
  bool Abstained = false;                       // "abstained"
  std::string Decision;                         // "decision"
  std::string Head;                             // "head"
  std::string Escalation;                       // "escalation"
  std::string AnsweredBy;                       // "answered_by"
  std::string Error;                            // "error"
};
struct SystemOneUsage {
  int64_t Questions = 0;   // "questions"
  int64_t Answered = 0;    // "answered"
  int64_t Embeddings = 0;  // "embeddings": distinct embedders used
  double Micros = 0;       // "micros"
};
struct SystemOneResponse {
  std::string Model = "orvantis-decide";           // "model"
  std::map<std::string, SystemOneAnswer> Answers;  // "answers"
  SystemOneUsage Usage;                            // "usage"

  std::string Marshal() const;
};
// The request's JSON form; "%s: want %s" for a key of the wrong type.
base::Result<SystemOneRequest> ParseSystemOne(std::string_view json);

// Answers every question about the state from the library's decisions, in
// id order, embedding the state once per embedder (`e`, else each
// decision's own); every answer is escalated and logged. Errors: "state is
// empty", "no questions", List's, the embedder's. A question without an
// answer carries its `error`.
base::Result<SystemOneResponse> SystemOne(const std::shared_ptr<repo::Repo>& r, const SystemOneRequest& req,
                                          const Embedder* e);

// ---- the service in a running node

// Once per process, before any document write that should get vectors:
// installs the arrival hook (rows written to a decision's examples or
// source collection get their vectors inside the write, one embedder call
// per batch; a failing embedder never fails the write) and ExpandSQL as
// the lake's SQL expansion. Idempotent.
void Init();

// What a backfill did: documents embedded and written back, documents that
// already had a current vector, and the first error (the counts stand).
struct Backfill {
  int64_t Embedded = 0;
  int64_t Had = 0;
  base::Error Err;
};
// Embeds the stored rows of the decision's examples and source collections
// that lack a current vector, 512 at a time, logging "%s: %d embedded"
// (running totals). Errors: Get's; "decision %q uses the node embedder,
// which stores no vectors with rows"; "%s: %w" when the source cannot be
// read; the embedder's and the write's.
Backfill EmbedSource(repo::Repo& r, std::string_view name, const base::Log& log);

// Loads every embedder the library's decisions use, once each, in name
// order: "decisions: %s ready in %s" or "decisions: %s (used by %q) is not
// ready: %v". Nothing for node-embedder decisions or none. Returns between
// embedders once `ctx` is done, and logs nothing more then.
void Warm(repo::Repo& r, const base::Log& log, const base::Context& ctx = base::Context::Background());
// Warm in two steps, for a caller that must let go of the library while an
// embedder loads: the embedders to load (the store read here), then the
// loading (no store needed).
struct WarmStep {
  std::string Embedder;  // the embedder's name, as in a Spec
  std::string Decision;  // the first decision, by name, that uses it
};
std::vector<WarmStep> WarmSteps(repo::Repo& r);
void WarmUp(const std::vector<WarmStep>& steps, const base::Log& log, const base::Context& ctx);

// "decisions.<name>.log".
std::string LogColl(std::string_view name);
// Buffers the answer's record when the decision's log setting asks for it
// (row id given: "row", else the text cut to 2,000 bytes: "state"). Never
// fails and never waits for the store: records are written a second later,
// at once when a decision gathers 256, or by Flush. The buffer keeps the
// library open until its records are written.
void logDecision(const std::shared_ptr<repo::Repo>& r, const Spec& spec, const Result& res, std::string_view text,
                 std::string_view rowID);
// Writes every buffered record, each decision's in one write; a failed
// write is reported on standard error ("decisions: %d log row(s) of %s
// lost: %v") and its records dropped. Returns once no flush is writing.
// Any task, any number of times.
void Flush();

}  // namespace quorl::decisions
