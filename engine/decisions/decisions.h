// Decision heads: a decision turns a text into one of a fixed list of
// answers. An embedder turns the text into a vector; the head, a small
// linear model, turns the vector into a probability for every answer.
//
// Data flow: Train fits a Head from labelled example vectors (logistic
// regression by Adam, or normalised class means), choosing a weight decay and
// a temperature on the calibration share; Marshal writes it as a
// ".decision-head" file and ParseHead reads and checks one; Decide applies it
// to a vector; Eval measures it on the held-out share. Every example falls
// into a fixed share by the SHA-256 of its id (Bucket), so a held-out example
// stays held out for as long as it keeps its id.
//
// Every answer, trained weight and metric is the same bit for bit on every
// node and for any number of threads: the arithmetic is our own, rounded
// step by step in a fixed order (no fused multiply-add, no reassociation;
// the folder's CMakeLists refuses flags that would allow either). That is
// why the exponential and logarithm are hand-written (the C library's differ
// between versions and processors) and why no BLAS serves the sums (they
// reorder them).
//
// Nothing here does input or output or keeps state; every function may be
// called from any number of threads at once, and a Head is shared read-only.
//
// Files: fdmath.cpp (exponential, logarithm), head.cpp (scores, softmax,
// Decide, Expected, Bits), headfile.cpp (the file form), buckets.cpp
// (Bucket, Split), eval.cpp (metrics), train.cpp (Train, prototype heads,
// temperature), logistic.cpp (the parallel Adam fit).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"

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

}  // namespace quorl::decisions
