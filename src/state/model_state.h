// Saving and loading fitted models as self-contained byte blobs.
//
// A blob is a fixed 32-byte header (magic, format version, model kind,
// payload length, payload checksum) followed by the model's payload: its
// settings, every fitted attribute and every tree with all of its nodes, so
// that a loaded model predicts, walks and reports exactly like the saved
// one. A tree's row lists are saved when its nodes hold them (a fit with
// keep_training_rows), and only then. All numbers are little-endian; arrays
// are stored as a count followed by the raw elements so that saving and
// loading are mostly bulk copies. docs/model_format.md describes the layout.
//
// Saving writes the oldest format version that holds the model: 3 for a
// model whose settings, and every tree's, search exactly (max_bins 0), so
// that its blob is the one earlier builds wrote; 4, which adds max_bins to
// the tree settings, for a binned model; 5, which adds
// weighted_initial_score to boosting's settings, for a boosting model with
// it on; 6, which adds the split nodes' records (whether their training rows
// had missing values of their feature, regression splits' means), for a
// model whose trees have them; 7, which adds the nodes' covers (the training
// weight and rows that reached them), for a model whose trees know them
// (fits of this build). Loading reads every version up to the newest. Trees
// of any depth are saved and loaded: nothing recurses once per level.
//
// Loading trusts nothing in the blob: every count is checked against the
// bytes that remain before anything is allocated, and every index, child
// link, enumeration value and size is checked against the invariants of a
// fitted model, so a truncated, corrupted or hostile blob throws
// std::invalid_argument and never reads outside the blob or builds a model
// that could read outside its own arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "boosting/gradient_boosting.h"
#include "forest/random_forest.h"
#include "state/checksum.h"
#include "tree/model.h"

namespace qmv {

enum class ModelKind : std::uint32_t {
    tree = 1,
    forest = 2,
    boosting = 3
};

// The newest version, which loading reads and saving writes for models
// whose trees know their covers; the version saving writes for other models
// whose trees have split records, for other boosting models with a weighted
// initial score, for other binned models and for exact ones; the oldest one
// loading still reads.
inline constexpr std::uint32_t kStateFormatVersion = 7;
inline constexpr std::uint32_t kSplitRecordsStateFormatVersion = 6;
inline constexpr std::uint32_t kWeightedScoreStateFormatVersion = 5;
inline constexpr std::uint32_t kBinnedStateFormatVersion = 4;
inline constexpr std::uint32_t kExactStateFormatVersion = 3;
inline constexpr std::uint32_t kOldestStateFormatVersion = 1;
inline constexpr std::size_t kStateHeaderSize = 32;

using StateBytes = std::vector<std::uint8_t>;

// The format version a blob of the model is written in (see above).
std::uint32_t state_version(const QMVModel& model);
std::uint32_t state_version(const RandomForestModel& model);
std::uint32_t state_version(const GradientBoostingModel& model);

// Exact blob size of a model, header included.
std::size_t state_size(const QMVModel& model);
std::size_t state_size(const RandomForestModel& model);
std::size_t state_size(const GradientBoostingModel& model);

// Writes the blob into `out`, whose size must be state_size(model)
// (std::invalid_argument otherwise). Lets a caller write straight into a
// buffer it owns, such as a Python bytes object.
void write_state(const QMVModel& model, std::span<std::uint8_t> out);
void write_state(const RandomForestModel& model, std::span<std::uint8_t> out);
void write_state(const GradientBoostingModel& model, std::span<std::uint8_t> out);
// The same without sizing the model again, for a caller that has just taken
// out.size() from state_size(model) and kept the model from changing since
// (by holding its lock). A size that is not the model's still throws, but
// only once the bytes are written (std::logic_error).
void write_sized_state(const QMVModel& model, std::span<std::uint8_t> out);
void write_sized_state(const RandomForestModel& model, std::span<std::uint8_t> out);
void write_sized_state(const GradientBoostingModel& model, std::span<std::uint8_t> out);

// state_size + write_state into a new vector. A model that could not be
// loaded back is refused with std::invalid_argument: an ensemble whose trees
// and column lists disagree in number (a fit that failed part-way), or a
// tree whose nodes disagree with its shape, depth features or classes.
StateBytes save_state(const QMVModel& model);
StateBytes save_state(const RandomForestModel& model);
StateBytes save_state(const GradientBoostingModel& model);

// Checks the header (magic, version, length, checksum) and returns the kind
// of model the blob holds; throws std::invalid_argument otherwise.
ModelKind state_kind(std::span<const std::uint8_t> blob);

// Each loader refuses a blob of another kind. A loaded tree is a standalone
// tree (not owned by an ensemble); the trees of a loaded ensemble are marked
// as the ensemble's own, as after a fit. Every loaded model, and each of its
// trees, has the keep_training_rows it was saved with (true from version 1,
// which always kept the rows).
QMVModel load_tree_state(std::span<const std::uint8_t> blob);
RandomForestModel load_forest_state(std::span<const std::uint8_t> blob);
GradientBoostingModel load_boosting_state(std::span<const std::uint8_t> blob);

// The payload checksum stored in the header is state_checksum
// (state/checksum.h).

// Recomputes the header's payload length and checksum after the payload was
// edited in place, so that tools and tests can reach the payload checks.
// Throws std::invalid_argument for a blob shorter than the header.
void reseal_state(std::span<std::uint8_t> blob);

}  // namespace qmv
