// The blob around a payload: the header, the choice of codec by model kind
// and format version, and the public entry points.
#include "state/model_state.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "state/byte_io.h"
#include "state/ensemble_codec.h"
#include "state/tree_codec.h"

namespace qmv {
namespace {

using state_detail::Reader;
using state_detail::refuse;
using state_detail::Sizer;
using state_detail::Writer;

// Chosen so that a text-mode transfer or a truncated first line garbles it.
constexpr std::uint8_t kMagic[8] = {0x89, 'Q', 'M', 'V', '\r', '\n', 0x1A, '\n'};

// Used for the message when a blob holds another kind than the one asked for.
const char* kind_name(ModelKind kind) {
    switch (kind) {
        case ModelKind::tree: return "a tree";
        case ModelKind::forest: return "a random forest";
        case ModelKind::boosting: return "a gradient boosting model";
    }
    return "an unknown model";
}

// These overloads give the three model types one name, so size_of and write_sized can be written
// once. The order vector is working space for encode_tree and holds nothing the caller needs.
template <class Out> void encode(Out& o, const QMVModel& m, std::uint32_t version) {
    std::vector<const Node*> order;
    state_detail::encode_tree(o, m, order, version);
}
template <class Out> void encode(Out& o, const RandomForestModel& m, std::uint32_t version) {
    state_detail::encode_forest(o, m, version);
}
template <class Out> void encode(Out& o, const GradientBoostingModel& m, std::uint32_t version) {
    state_detail::encode_boosting(o, m, version);
}

// The oldest version that holds the settings: max_bins came with version 4,
// weighted_initial_score with version 5.
std::uint32_t version_for(const TreeParams& p) {
    // A max_bins of 0 does not need the newer layout, so such a model is written in the exact
    // version, which older readers can still open.
    return p.max_bins != 0 ? kBinnedStateFormatVersion : kExactStateFormatVersion;
}

// A tree's split records (what its splits saw of missing values, their
// means) came with version 6, its nodes' covers with version 7.
std::uint32_t version_for(const QMVModel& tree) {
    // Two independent needs, the settings' and the split records', so the newer of both wins.
    return std::max(version_for(tree.params), state_detail::records_version(tree));
}

// A blob has a single version for its settings and all its trees, so one tree that needs a newer
// version raises it for the whole ensemble.
std::uint32_t version_for(const TreeParams& p, const std::vector<QMVModel>& trees) {
    std::uint32_t version = version_for(p);
    for (const QMVModel& t : trees) version = std::max(version, version_for(t));
    return version;
}

// The primary template has no body, so a model type without a specialization here cannot be saved
// by accident. The values end up in the header, where open_blob accepts 1 to 3.
template <class Model> constexpr ModelKind kind_of();
template <> constexpr ModelKind kind_of<QMVModel>() { return ModelKind::tree; }
template <> constexpr ModelKind kind_of<RandomForestModel>() { return ModelKind::forest; }
template <> constexpr ModelKind kind_of<GradientBoostingModel>() { return ModelKind::boosting; }

// Runs the real encoder against a counter, so the size cannot drift from what is written; the cost
// is a full walk over the model.
template <class Model> std::size_t size_of(const Model& m) {
    Sizer s;
    encode(s, m, state_version(m));
    return kStateHeaderSize + s.size();
}

// Writes into a buffer of exactly size_of(m) bytes.
template <class Model> void write_sized(const Model& m, std::span<std::uint8_t> out) {
    std::uint8_t* base = out.data();
    const std::uint32_t version = state_version(m);
    Writer payload(base + kStateHeaderSize, base + out.size());
    encode(payload, m, version);
    // The Writer already throws when the payload would run over; this catches the opposite case, a
    // payload that came out shorter than its buffer.
    if (payload.pos() != base + out.size())
        throw std::logic_error("model state: the model changed while it was being saved");
    // The fields are 8 bytes of magic, 4 of version, 4 of kind, 8 of length and 8 of checksum, 32
    // in all. open_blob reads them in this order.
    Writer header(base, base + kStateHeaderSize);
    header.put_raw(kMagic, sizeof kMagic);
    header.put(version);
    header.put(static_cast<std::uint32_t>(kind_of<Model>()));
    const std::span<const std::uint8_t> body(base + kStateHeaderSize, out.size() - kStateHeaderSize);
    header.put(static_cast<std::uint64_t>(body.size()));
    header.put(state_checksum(body));
}

// A caller's buffer is measured against the model before anything is
// written into it.
template <class Model> void write_blob(const Model& m, std::span<std::uint8_t> out) {
    const std::size_t size = size_of(m);
    if (out.size() != size)
        throw std::invalid_argument("model state: the output buffer holds " + std::to_string(out.size()) +
                                    " bytes, but the model takes " + std::to_string(size));
    write_sized(m, out);
}

template <class Model> StateBytes save_blob(const Model& m) {
    // Sized from the same model just before writing, so it goes straight to write_sized and spares
    // the second counting pass write_blob would make.
    StateBytes blob(size_of(m));
    write_sized(m, blob);
    return blob;
}

// A checked header: the format version and kind, and the payload after it.
struct Opened {
    std::uint32_t version;
    ModelKind kind;
    std::span<const std::uint8_t> payload;
};

Opened open_blob(std::span<const std::uint8_t> blob) {
    // The order of the checks matters: the size before the memcmp that needs 8 bytes, the magic
    // before fields are interpreted, and the length before the checksum, so that a cut-off blob is
    // reported as truncated rather than corrupted.
    if (blob.size() < kStateHeaderSize) refuse("the blob is shorter than its header");
    if (std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) refuse("the blob is not a saved model");
    Reader h(blob.first(kStateHeaderSize).subspan(sizeof kMagic));
    const auto version = h.get<std::uint32_t>("the version");
    if (version < kOldestStateFormatVersion || version > kStateFormatVersion)
        refuse("format version " + std::to_string(version) + " is not supported (this build reads versions " +
               std::to_string(kOldestStateFormatVersion) + " to " + std::to_string(kStateFormatVersion) + ")");
    const auto kind = h.get<std::uint32_t>("the kind");
    // Checked while still an integer, so the cast to ModelKind below yields only one of the three
    // known kinds.
    if (kind < 1 || kind > 3) refuse("unknown model kind " + std::to_string(kind));
    const auto length = h.get<std::uint64_t>("the payload length");
    const auto checksum = h.get<std::uint64_t>("the checksum");
    const std::span<const std::uint8_t> payload = blob.subspan(kStateHeaderSize);
    // The stored length is only compared with the bytes present and never used to size or index
    // anything.
    if (length != payload.size())
        refuse(length > payload.size() ? "the blob is truncated" : "the blob has trailing bytes");
    if (state_checksum(payload) != checksum) refuse("the checksum does not match; the blob is corrupted");
    return Opened{version, static_cast<ModelKind>(kind), payload};
}

// Opens a blob of the expected kind and reads it to its last byte.
template <class Read> auto load_blob(std::span<const std::uint8_t> blob, ModelKind expected, Read&& read) {
    // The kind is settled before the payload is parsed, so a forest blob given to the tree loader
    // fails with a clear message instead of being read as tree fields.
    const Opened opened = open_blob(blob);
    if (opened.kind != expected)
        refuse(std::string("the blob holds ") + kind_name(opened.kind) + ", not " + kind_name(expected));
    Reader r(opened.payload);
    auto model = read(r, opened.version);
    // A payload can match its checksum and still hold more than the reader consumed; leftover
    // bytes are refused here.
    r.expect_end();
    return model;
}

}  // namespace

std::uint32_t state_version(const QMVModel& model) { return version_for(model); }
std::uint32_t state_version(const RandomForestModel& model) {
    return version_for(model.params.tree, model.trees());
}
std::uint32_t state_version(const GradientBoostingModel& model) {
    const std::uint32_t version = version_for(model.params.tree, model.trees);
    // Raises the version only as far as needed: trees that already require a newer one keep it
    // through the max.
    return model.params.weighted_initial_score ? std::max(version, kWeightedScoreStateFormatVersion) : version;
}

// Recomputes the length and checksum in place after a payload was edited or resized. Magic,
// version and kind are left as they are and not checked.
void reseal_state(std::span<std::uint8_t> blob) {
    if (blob.size() < kStateHeaderSize)
        throw std::invalid_argument("model state: the blob is shorter than its header");
    const std::span<const std::uint8_t> payload(blob.data() + kStateHeaderSize,
                                                blob.size() - kStateHeaderSize);
    // Offset 16 skips the magic (8 bytes), the version (4) and the kind (4), landing on the
    // length; the checksum follows it. This must move with the header layout in write_sized.
    Writer w(blob.data() + 16, blob.data() + kStateHeaderSize);
    w.put(static_cast<std::uint64_t>(payload.size()));
    w.put(state_checksum(payload));
}

std::size_t state_size(const QMVModel& model) { return size_of(model); }
std::size_t state_size(const RandomForestModel& model) { return size_of(model); }
std::size_t state_size(const GradientBoostingModel& model) { return size_of(model); }

void write_state(const QMVModel& model, std::span<std::uint8_t> out) { write_blob(model, out); }
void write_state(const RandomForestModel& model, std::span<std::uint8_t> out) { write_blob(model, out); }
void write_state(const GradientBoostingModel& model, std::span<std::uint8_t> out) { write_blob(model, out); }

// Unlike write_state, these do not measure the model again: the caller must pass exactly
// state_size(model) bytes and leave the model unchanged in between.
void write_sized_state(const QMVModel& model, std::span<std::uint8_t> out) { write_sized(model, out); }
void write_sized_state(const RandomForestModel& model, std::span<std::uint8_t> out) { write_sized(model, out); }
void write_sized_state(const GradientBoostingModel& model, std::span<std::uint8_t> out) {
    write_sized(model, out);
}

StateBytes save_state(const QMVModel& model) { return save_blob(model); }
StateBytes save_state(const RandomForestModel& model) { return save_blob(model); }
StateBytes save_state(const GradientBoostingModel& model) { return save_blob(model); }

// Makes all of open_blob's checks, the checksum included, so it reads the whole payload just to
// report the kind.
ModelKind state_kind(std::span<const std::uint8_t> blob) { return open_blob(blob).kind; }

// A loaded model predicts through its compiled form, as a fitted one does.
QMVModel load_tree_state(std::span<const std::uint8_t> blob) {
    QMVModel model = load_blob(blob, ModelKind::tree, state_detail::read_tree);
    // The compiled form is rebuilt from the nodes after loading; a tree without a root has nothing
    // to compile.
    if (model.root) model.compiled = compile(model);
    return model;
}

RandomForestModel load_forest_state(std::span<const std::uint8_t> blob) {
    RandomForestModel model = load_blob(blob, ModelKind::forest, state_detail::read_forest);
    if (!model.trees().empty()) model.compiled = compile(model);
    return model;
}

GradientBoostingModel load_boosting_state(std::span<const std::uint8_t> blob) {
    GradientBoostingModel model = load_blob(blob, ModelKind::boosting, state_detail::read_boosting);
    // Tests the initial scores rather than the trees, so a model fitted with zero stages is
    // compiled too, while an unfitted one is not.
    if (!model.init_scores.empty()) model.compiled = compile(model);
    return model;
}

}  // namespace qmv
