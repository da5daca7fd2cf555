#include "state/model_state.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace qmv {
namespace {

// Numbers are copied in and out with the host's byte order, which is what
// makes the bulk copies possible; the format is little-endian.
static_assert(std::endian::native == std::endian::little,
              "model state is stored little-endian; this host is not");

// Chosen so that a text-mode transfer or a truncated first line garbles it.
constexpr std::uint8_t kMagic[8] = {0x89, 'Q', 'M', 'V', '\r', '\n', 0x1A, '\n'};

constexpr std::uint8_t kFlagInternal = 1;  // the node has both children
constexpr std::uint8_t kFlagHasSplit = 2;
constexpr std::uint8_t kFlagTerminal = 4;
constexpr std::uint8_t kKnownFlags = kFlagInternal | kFlagHasSplit | kFlagTerminal;

// Per-node bytes of the node table: flags, feature, threshold, value and the
// two list lengths.
constexpr std::size_t kNodeRecordBytes = 1 + 4 + 8 + 8 + 4 + 4;
// Smallest possible tree payload (settings, n_features and three counts).
constexpr std::size_t kMinTreeBytes = 28 + 8 + 8 + 8 + 8;

constexpr std::uint64_t kMaxRows = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void refuse(const std::string& what) {
    throw std::invalid_argument("invalid model state: " + what);
}

[[noreturn]] void refuse_save(const std::string& what) {
    throw std::invalid_argument("cannot save model: " + what);
}

const char* kind_name(ModelKind kind) {
    switch (kind) {
        case ModelKind::tree: return "a tree";
        case ModelKind::forest: return "a random forest";
        case ModelKind::boosting: return "a gradient boosting model";
    }
    return "an unknown model";
}

// ---------------------------------------------------------------- checksum
// XXH64 with seed 0: fast enough to cost little next to the copies, and it
// turns a flipped byte anywhere into a refusal instead of a different model.

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ULL;

inline std::uint64_t read64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline std::uint32_t read32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t hash_round(std::uint64_t acc, std::uint64_t input) {
    acc += input * P2;
    acc = std::rotl(acc, 31);
    return acc * P1;
}

inline std::uint64_t hash_merge(std::uint64_t acc, std::uint64_t val) {
    acc ^= hash_round(0, val);
    return acc * P1 + P4;
}

// ------------------------------------------------------------------ writing
// One encoder drives two passes: a Sizer that only counts, then a Writer
// into a buffer of exactly that size.

class Sizer {
public:
    template <class T> void put(T) { n_ += sizeof(T); }
    template <class T> void put_raw(const T*, std::size_t count) { n_ += sizeof(T) * count; }
    std::size_t size() const { return n_; }

private:
    std::size_t n_ = 0;
};

class Writer {
public:
    Writer(std::uint8_t* p, std::uint8_t* end) : p_(p), end_(end) {}
    template <class T> void put(T v) {
        reserve(sizeof(T));
        std::memcpy(p_, &v, sizeof(T));
        p_ += sizeof(T);
    }
    template <class T> void put_raw(const T* data, std::size_t count) {
        const std::size_t bytes = sizeof(T) * count;
        reserve(bytes);
        if (bytes) std::memcpy(p_, data, bytes);
        p_ += bytes;
    }
    std::uint8_t* pos() const { return p_; }

private:
    void reserve(std::size_t bytes) {
        // Both passes see the same model, so this only guards against a
        // model changed between them.
        if (bytes > static_cast<std::size_t>(end_ - p_))
            throw std::logic_error("model state: the model changed while it was being saved");
    }
    std::uint8_t* p_;
    std::uint8_t* end_;
};

template <class Out> void put_bool(Out& o, bool b) { o.put(static_cast<std::uint8_t>(b ? 1 : 0)); }

template <class Out, class T> void put_array(Out& o, const std::vector<T>& v) {
    o.put(static_cast<std::uint64_t>(v.size()));
    o.put_raw(v.data(), v.size());
}

template <class Out> void put_params(Out& o, const TreeParams& p) {
    o.put(static_cast<std::int32_t>(p.task));
    o.put(static_cast<std::int32_t>(p.criterion));
    o.put(p.max_depth);
    o.put(p.min_samples_split);
    o.put(p.min_samples_leaf);
    o.put(p.min_impurity_decrease);
}

template <class Out> void put_max_features(Out& o, const MaxFeaturesSpec& s) {
    o.put(s.kind);
    o.put(s.int_value);
    o.put(s.fraction);
}

// Nodes in preorder (node, left subtree, right subtree). Trees that the
// loader would refuse for their shape are refused here already.
void preorder(const Node* root, std::vector<const Node*>& order) {
    order.clear();
    if (!root) return;
    std::vector<std::pair<const Node*, std::int64_t>> stack{{root, 0}};
    while (!stack.empty()) {
        const auto [n, depth] = stack.back();
        stack.pop_back();
        order.push_back(n);
        if (!n->left != !n->right) refuse_save("a tree node has only one child");
        if (n->left && depth + 1 > kMaxStateTreeDepth)
            refuse_save("a tree is deeper than " + std::to_string(kMaxStateTreeDepth) + " levels");
        if (n->right) stack.emplace_back(n->right.get(), depth + 1);
        if (n->left) stack.emplace_back(n->left.get(), depth + 1);
    }
}

template <class Out>
void encode_tree(Out& o, const QMVModel& m, std::vector<const Node*>& order) {
    put_params(o, m.params);
    o.put(m.n_features);
    put_array(o, m.classes_);

    if (m.depth_features_.size() != m.depth_improvements_.size())
        refuse_save("the tree's two depth maps differ in size");
    o.put(static_cast<std::uint64_t>(m.depth_features_.size()));
    for (const auto& [depth, feature] : m.depth_features_) o.put(depth);
    for (const auto& [depth, feature] : m.depth_features_) o.put(feature);
    auto f = m.depth_features_.begin();
    for (const auto& [depth, improvement] : m.depth_improvements_) {
        if (f->first != depth) refuse_save("the tree's two depth maps have different depths");
        o.put(improvement);
        ++f;
    }

    preorder(m.root.get(), order);
    o.put(static_cast<std::uint64_t>(order.size()));
    if (order.empty()) return;
    for (const Node* n : order) {
        std::uint8_t flags = 0;
        if (n->left) flags |= kFlagInternal;
        if (n->has_split) flags |= kFlagHasSplit;
        if (n->is_terminal) flags |= kFlagTerminal;
        o.put(flags);
    }
    for (const Node* n : order) o.put(n->split_feature);
    for (const Node* n : order) o.put(n->split_threshold);
    for (const Node* n : order) o.put(n->value);
    for (const Node* n : order) {
        if (n->indices.size() > kMax32) refuse_save("a node's row list exceeds 32 bits");
        o.put(static_cast<std::uint32_t>(n->indices.size()));
    }
    for (const Node* n : order) {
        if (n->class_counts.size() > kMax32) refuse_save("a node's class counts exceed 32 bits");
        o.put(static_cast<std::uint32_t>(n->class_counts.size()));
    }
    for (const Node* n : order) o.put_raw(n->indices.data(), n->indices.size());
    for (const Node* n : order) o.put_raw(n->class_counts.data(), n->class_counts.size());
}

template <class Out> void encode(Out& o, const QMVModel& m) {
    std::vector<const Node*> order;
    encode_tree(o, m, order);
}

template <class Out> void encode(Out& o, const RandomForestModel& m) {
    const ForestParams& p = m.params;
    put_params(o, p.tree);
    o.put(p.n_estimators);
    put_max_features(o, p.max_features);
    put_bool(o, p.bootstrap);
    o.put(p.max_samples);
    put_bool(o, p.oob_score);
    o.put(p.random_state);
    o.put(p.n_jobs);

    o.put(m.n_features);
    o.put(m.n_samples);
    o.put(m.oob_score_);
    put_array(o, m.classes_);
    put_array(o, m.feature_importances_);

    const RandomForestModel::Trees& trees = m.trees();
    if (m.feature_subsets_.size() != trees.size())
        refuse_save("the forest's trees and column lists differ in number; fit it again");
    put_bool(o, m.estimators_ != nullptr);
    o.put(static_cast<std::uint64_t>(trees.size()));
    std::vector<const Node*> order;
    for (std::size_t i = 0; i < trees.size(); ++i) {
        put_array(o, m.feature_subsets_[i]);
        encode_tree(o, trees[i], order);
    }
}

template <class Out> void encode(Out& o, const GradientBoostingModel& m) {
    const BoostingParams& p = m.params;
    put_params(o, p.tree);
    o.put(p.n_estimators);
    o.put(p.learning_rate);
    o.put(p.subsample);
    put_max_features(o, p.max_features);
    o.put(static_cast<std::int32_t>(p.loss));
    o.put(p.validation_fraction);
    o.put(p.n_iter_no_change);
    o.put(p.tol);
    o.put(p.reg_alpha);
    o.put(p.reg_lambda);
    o.put(p.huber_delta);
    o.put(p.quantile_alpha);
    o.put(p.random_state);
    o.put(p.n_jobs);

    o.put(m.n_features);
    o.put(m.trees_per_stage);
    o.put(m.n_estimators_fitted_);
    put_array(o, m.classes_);
    put_array(o, m.init_scores);
    put_array(o, m.feature_importances_);
    put_array(o, m.train_score_);

    if (m.feature_subsets.size() != m.trees.size())
        refuse_save("the model's trees and column lists differ in number; fit it again");
    o.put(static_cast<std::uint64_t>(m.trees.size()));
    std::vector<const Node*> order;
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
        put_array(o, m.feature_subsets[t]);
        encode_tree(o, m.trees[t], order);
    }
}

template <class Model> constexpr ModelKind kind_of();
template <> constexpr ModelKind kind_of<QMVModel>() { return ModelKind::tree; }
template <> constexpr ModelKind kind_of<RandomForestModel>() { return ModelKind::forest; }
template <> constexpr ModelKind kind_of<GradientBoostingModel>() { return ModelKind::boosting; }

template <class Model> std::size_t size_of(const Model& m) {
    Sizer s;
    encode(s, m);
    return kStateHeaderSize + s.size();
}

template <class Model> void write_blob(const Model& m, std::span<std::uint8_t> out) {
    if (out.size() < kStateHeaderSize)
        throw std::invalid_argument("model state: the output buffer is smaller than the header");
    std::uint8_t* base = out.data();
    Writer payload(base + kStateHeaderSize, base + out.size());
    encode(payload, m);
    if (payload.pos() != base + out.size())
        throw std::invalid_argument("model state: the output buffer does not match the model's size");
    Writer header(base, base + kStateHeaderSize);
    header.put_raw(kMagic, sizeof kMagic);
    header.put(kStateFormatVersion);
    header.put(static_cast<std::uint32_t>(kind_of<Model>()));
    const std::span<const std::uint8_t> body(base + kStateHeaderSize, out.size() - kStateHeaderSize);
    header.put(static_cast<std::uint64_t>(body.size()));
    header.put(state_checksum(body));
}

template <class Model> StateBytes save_blob(const Model& m) {
    StateBytes blob(size_of(m));
    write_blob(m, blob);
    return blob;
}

// ------------------------------------------------------------------ reading

// An array inside the blob, read element by element with unaligned copies.
template <class T> struct BlobArray {
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    T operator[](std::size_t i) const {
        T v;
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));
        return v;
    }
    void copy_to(T* out, std::size_t first, std::size_t count) const {
        if (count) std::memcpy(out, p + first * sizeof(T), count * sizeof(T));
    }
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    bool at_end() const { return p_ == end_; }

    const std::uint8_t* take(std::size_t bytes, const char* what) {
        if (bytes > remaining()) refuse(std::string("the blob ends inside ") + what);
        const std::uint8_t* q = p_;
        p_ += bytes;
        return q;
    }

    template <class T> T get(const char* what) {
        T v;
        std::memcpy(&v, take(sizeof(T), what), sizeof(T));
        return v;
    }

    bool get_bool(const char* what) {
        const auto b = get<std::uint8_t>(what);
        if (b > 1) refuse(std::string(what) + " is not a boolean");
        return b == 1;
    }

    std::int32_t get_enum(const char* what, std::int32_t max_value) {
        const auto v = get<std::int32_t>(what);
        if (v < 0 || v > max_value) refuse(std::string(what) + " is out of range");
        return v;
    }

    // A count of elements that must all still fit in the blob; checking it
    // before allocating keeps every allocation below the blob's own size.
    std::uint64_t count(std::size_t min_element_bytes, const char* what) {
        const auto n = get<std::uint64_t>(what);
        if (n > remaining() / min_element_bytes) refuse(std::string(what) + " exceeds the blob");
        return n;
    }

    template <class T> BlobArray<T> raw(std::size_t n, const char* what) {
        // n was checked against the blob, so n * sizeof(T) cannot overflow.
        return BlobArray<T>{take(n * sizeof(T), what), n};
    }

    template <class T> std::vector<T> array(const char* what) {
        const std::uint64_t n = count(sizeof(T), what);
        std::vector<T> v(n);
        raw<T>(n, what).copy_to(v.data(), 0, n);
        return v;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_params(const TreeParams& a, const TreeParams& b) {
    return a.task == b.task && a.criterion == b.criterion && a.max_depth == b.max_depth &&
           a.min_samples_split == b.min_samples_split && a.min_samples_leaf == b.min_samples_leaf &&
           same_bits(a.min_impurity_decrease, b.min_impurity_decrease);
}

TreeParams read_params(Reader& r) {
    TreeParams p;
    p.task = static_cast<Task>(r.get_enum("the task", 1));
    p.criterion = static_cast<Criterion>(r.get_enum("the criterion", 3));
    p.max_depth = r.get<std::int32_t>("max_depth");
    p.min_samples_split = r.get<std::int32_t>("min_samples_split");
    p.min_samples_leaf = r.get<std::int32_t>("min_samples_leaf");
    p.min_impurity_decrease = r.get<double>("min_impurity_decrease");
    return p;
}

MaxFeaturesSpec read_max_features(Reader& r) {
    MaxFeaturesSpec s;
    s.kind = r.get_enum("the max_features kind", static_cast<std::int32_t>(MaxFeaturesKind::Float));
    s.int_value = r.get<std::int32_t>("the max_features count");
    s.fraction = r.get<double>("the max_features fraction");
    return s;
}

// Class labels as a fit leaves them: ascending, distinct and never NaN
// (classification), or none at all (regression).
void check_classes(const std::vector<double>& classes, Task task, const char* owner) {
    if (task != Task::classification) {
        if (!classes.empty()) refuse(std::string(owner) + " is a regression model but has classes");
        return;
    }
    for (std::size_t i = 0; i < classes.size(); ++i) {
        if (std::isnan(classes[i])) refuse(std::string(owner) + " has a NaN class label");
        if (i > 0 && !(classes[i - 1] < classes[i]))
            refuse(std::string(owner) + "'s class labels are not ascending and distinct");
    }
}

// Column lists of an ensemble's trees: ascending, distinct, inside the
// training matrix.
void check_subset(const IndexList& cols, std::uint64_t n_features) {
    for (std::size_t j = 0; j < cols.size(); ++j) {
        if (cols[j] >= n_features) refuse("a tree's column list names a column beyond n_features");
        if (j > 0 && !(cols[j - 1] < cols[j]))
            refuse("a tree's column list is not ascending and distinct");
    }
}

// Checks that `left` and `right` split the ascending list `parent` between
// them, each keeping the parent's order: then both are ascending subsets of
// the parent and nothing else.
bool is_partition(const BlobArray<std::uint32_t>& rows, std::size_t parent, std::size_t n_parent,
                  std::size_t left, std::size_t n_left, std::size_t right, std::size_t n_right) {
    std::size_t a = 0, b = 0;
    for (std::size_t k = 0; k < n_parent; ++k) {
        const std::uint32_t v = rows[parent + k];
        if (a < n_left && rows[left + a] == v)
            ++a;
        else if (b < n_right && rows[right + b] == v)
            ++b;
        else
            return false;
    }
    return a == n_left && b == n_right;
}

QMVModel read_tree(Reader& r) {
    const TreeParams params = read_params(r);
    const auto n_features = r.get<std::uint64_t>("n_features");
    std::vector<double> classes = r.array<double>("the tree's classes");
    check_classes(classes, params.task, "a tree");
    const bool classification = params.task == Task::classification;

    // Depth maps: depths 0, 1, ... without gaps, one feature each.
    const std::uint64_t n_depths = r.count(4 + 4 + 8, "the tree's depth count");
    const auto depth_keys = r.raw<std::int32_t>(n_depths, "the depth keys");
    const auto depth_feats = r.raw<std::int32_t>(n_depths, "the depth features");
    const auto depth_imps = r.raw<double>(n_depths, "the depth improvements");
    const std::int64_t depth_limit = std::min<std::int64_t>(std::max(params.max_depth, 0), kMaxStateTreeDepth);
    if (static_cast<std::int64_t>(n_depths) > depth_limit)
        refuse("a tree records more split depths than its max_depth allows");
    for (std::size_t i = 0; i < n_depths; ++i) {
        if (depth_keys[i] != static_cast<std::int32_t>(i))
            refuse("a tree's split depths are not 0, 1, 2, ...");
        const std::int32_t f = depth_feats[i];
        if (f < 0 || static_cast<std::uint64_t>(f) >= n_features)
            refuse("a tree's depth feature is outside its columns");
    }

    const std::uint64_t n_nodes = r.count(kNodeRecordBytes, "the node count");
    if (n_nodes > kMax32 - 1) refuse("a tree has too many nodes");

    QMVModel model(params);
    model.n_features = n_features;
    if (n_nodes == 0) {
        if (!classes.empty() || n_depths != 0 || n_features != 0)
            refuse("an unfitted tree carries fitted attributes");
        return model;
    }

    const auto flags = r.raw<std::uint8_t>(n_nodes, "the node flags");
    const auto features = r.raw<std::int32_t>(n_nodes, "the node features");
    const auto thresholds = r.raw<double>(n_nodes, "the node thresholds");
    const auto values = r.raw<double>(n_nodes, "the node values");
    const auto n_rows = r.raw<std::uint32_t>(n_nodes, "the row list lengths");
    const auto n_counts = r.raw<std::uint32_t>(n_nodes, "the class count lengths");

    // Structure: rebuild the child links from the preorder and the
    // internal flags, with an explicit stack (no recursion on blob data).
    std::vector<std::uint32_t> left(n_nodes, kNone), right(n_nodes, kNone);
    std::vector<std::int32_t> depth(n_nodes, 0);
    std::vector<std::uint32_t> open;  // internal nodes still waiting for their right child
    std::int32_t height = 0;
    std::uint64_t total_rows = 0, total_counts = 0;
    for (std::uint32_t i = 0; i < n_nodes; ++i) {
        if (i > 0) {
            if (open.empty()) refuse("a tree has nodes after its last leaf");
            const std::uint32_t parent = open.back();
            if (left[parent] == kNone) {
                left[parent] = i;
            } else {
                right[parent] = i;
                open.pop_back();
            }
            depth[i] = depth[parent] + 1;
            if (depth[i] > depth_limit) refuse("a tree is deeper than its max_depth allows");
            height = std::max(height, depth[i]);
        }
        const std::uint8_t f = flags[i];
        if (f & ~kKnownFlags) refuse("a node has unknown flags");
        const bool internal = (f & kFlagInternal) != 0;
        if (((f & kFlagHasSplit) != 0) != internal || ((f & kFlagTerminal) != 0) == internal)
            refuse("a node's split and leaf flags disagree with its children");
        const std::int32_t feature = features[i];
        if (internal) {
            if (static_cast<std::uint64_t>(depth[i]) >= n_depths ||
                feature != depth_feats[static_cast<std::size_t>(depth[i])])
                refuse("an internal node's feature is not its depth's feature");
            if (n_counts[i] != 0) refuse("an internal node has class counts");
            open.push_back(i);
        } else {
            if (feature != -1) refuse("a leaf has a split feature");
            const std::uint64_t expected = classification ? classes.size() : 0;
            if (n_counts[i] != expected) refuse("a leaf's class counts do not match the classes");
        }
        total_rows += n_rows[i];
        total_counts += n_counts[i];
    }
    if (!open.empty()) refuse("a tree ends before all of its internal nodes have children");
    if (static_cast<std::int64_t>(n_depths) > static_cast<std::int64_t>(height) + 1)
        refuse("a tree records split depths below its deepest node");

    if (total_rows > r.remaining() / 4) refuse("the row lists exceed the blob");
    const auto rows = r.raw<std::uint32_t>(total_rows, "the row lists");
    if (total_counts > r.remaining() / 8) refuse("the class counts exceed the blob");
    const auto counts = r.raw<double>(total_counts, "the class counts");

    std::vector<std::uint64_t> row_at(n_nodes), count_at(n_nodes);
    for (std::uint64_t i = 0, ro = 0, co = 0; i < n_nodes; ++i) {
        row_at[i] = ro;
        count_at[i] = co;
        ro += n_rows[i];
        co += n_counts[i];
    }

    // Row lists: the root holds 0 .. n-1, and every split hands each of its
    // rows to exactly one non-empty child, in the parent's order.
    const std::uint64_t root_rows = n_rows[0];
    if (root_rows > kMaxRows) refuse("a tree's root holds more rows than a fit supports");
    for (std::uint64_t k = 0; k < root_rows; ++k)
        if (rows[k] != k) refuse("a tree's root does not hold the rows 0 to n-1");
    for (std::uint32_t i = 0; i < n_nodes; ++i) {
        if (left[i] == kNone) continue;
        const std::uint32_t a = left[i], b = right[i];
        if (n_rows[a] == 0 || n_rows[b] == 0 ||
            static_cast<std::uint64_t>(n_rows[a]) + n_rows[b] != n_rows[i] ||
            !is_partition(rows, row_at[i], n_rows[i], row_at[a], n_rows[a], row_at[b], n_rows[b]))
            refuse("a split's children do not divide its rows between them");
    }

    // Everything is checked: build the nodes, then link them.
    std::vector<std::unique_ptr<Node>> owned(n_nodes);
    std::vector<Node*> node(n_nodes);
    for (std::uint32_t i = 0; i < n_nodes; ++i) {
        owned[i] = std::make_unique<Node>();
        Node& n = *owned[i];
        node[i] = &n;
        n.has_split = left[i] != kNone;
        n.is_terminal = left[i] == kNone;
        n.split_feature = features[i];
        n.split_threshold = thresholds[i];
        n.value = values[i];
        n.indices.resize(n_rows[i]);
        rows.copy_to(n.indices.data(), row_at[i], n_rows[i]);
        n.class_counts.resize(n_counts[i]);
        counts.copy_to(n.class_counts.data(), count_at[i], n_counts[i]);
    }
    for (std::uint32_t i = 0; i < n_nodes; ++i) {
        if (left[i] == kNone) continue;
        node[i]->left = std::move(owned[left[i]]);
        node[i]->right = std::move(owned[right[i]]);
    }
    model.root = std::shared_ptr<Node>(std::move(owned[0]));
    model.classes_ = std::move(classes);
    for (std::size_t i = 0; i < n_depths; ++i) {
        model.depth_features_.emplace_hint(model.depth_features_.end(), depth_keys[i], depth_feats[i]);
        model.depth_improvements_.emplace_hint(model.depth_improvements_.end(), depth_keys[i],
                                               depth_imps[i]);
    }
    return model;
}

// A tree of an ensemble: its column list, then the tree, which must have
// been grown on exactly that many columns.
QMVModel read_member_tree(Reader& r, IndexList& subset, std::uint64_t n_features) {
    subset = r.array<std::uint32_t>("a tree's column list");
    check_subset(subset, n_features);
    QMVModel tree = read_tree(r);
    if (tree.root && tree.n_features != subset.size())
        refuse("a tree's column count differs from its column list");
    tree.owned_by_ensemble = true;
    return tree;
}

// Checks the header and returns the payload.
std::span<const std::uint8_t> open_blob(std::span<const std::uint8_t> blob, ModelKind* kind_out) {
    if (blob.size() < kStateHeaderSize) refuse("the blob is shorter than its header");
    if (std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) refuse("the blob is not a saved model");
    Reader h(blob.first(kStateHeaderSize).subspan(sizeof kMagic));
    const auto version = h.get<std::uint32_t>("the version");
    if (version != kStateFormatVersion)
        refuse("format version " + std::to_string(version) + " is not supported (expected " +
               std::to_string(kStateFormatVersion) + ")");
    const auto kind = h.get<std::uint32_t>("the kind");
    if (kind < 1 || kind > 3) refuse("unknown model kind " + std::to_string(kind));
    const auto length = h.get<std::uint64_t>("the payload length");
    const auto checksum = h.get<std::uint64_t>("the checksum");
    const std::span<const std::uint8_t> payload = blob.subspan(kStateHeaderSize);
    if (length != payload.size())
        refuse(length > payload.size() ? "the blob is truncated" : "the blob has trailing bytes");
    if (state_checksum(payload) != checksum) refuse("the checksum does not match; the blob is corrupted");
    *kind_out = static_cast<ModelKind>(kind);
    return payload;
}

Reader open_expected(std::span<const std::uint8_t> blob, ModelKind expected) {
    ModelKind kind;
    const auto payload = open_blob(blob, &kind);
    if (kind != expected)
        refuse(std::string("the blob holds ") + kind_name(kind) + ", not " + kind_name(expected));
    return Reader(payload);
}

void expect_end(const Reader& r) {
    if (!r.at_end()) refuse("the payload has trailing bytes");
}

}  // namespace

// -------------------------------------------------------------- public API

std::uint64_t state_checksum(std::span<const std::uint8_t> payload) {
    const std::uint8_t* p = payload.data();
    const std::uint8_t* const end = p + payload.size();
    const std::uint64_t len = payload.size();
    std::uint64_t h;
    if (len >= 32) {
        std::uint64_t v1 = P1 + P2, v2 = P2, v3 = 0, v4 = 0 - P1;
        const std::uint8_t* const limit = end - 32;
        do {
            v1 = hash_round(v1, read64(p));
            v2 = hash_round(v2, read64(p + 8));
            v3 = hash_round(v3, read64(p + 16));
            v4 = hash_round(v4, read64(p + 24));
            p += 32;
        } while (p <= limit);
        h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
        h = hash_merge(h, v1);
        h = hash_merge(h, v2);
        h = hash_merge(h, v3);
        h = hash_merge(h, v4);
    } else {
        h = P5;
    }
    h += len;
    while (end - p >= 8) {
        h ^= hash_round(0, read64(p));
        h = std::rotl(h, 27) * P1 + P4;
        p += 8;
    }
    if (end - p >= 4) {
        h ^= static_cast<std::uint64_t>(read32(p)) * P1;
        h = std::rotl(h, 23) * P2 + P3;
        p += 4;
    }
    while (p < end) {
        h ^= static_cast<std::uint64_t>(*p) * P5;
        h = std::rotl(h, 11) * P1;
        ++p;
    }
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

void reseal_state(std::span<std::uint8_t> blob) {
    if (blob.size() < kStateHeaderSize)
        throw std::invalid_argument("model state: the blob is shorter than its header");
    const std::span<const std::uint8_t> payload(blob.data() + kStateHeaderSize,
                                                blob.size() - kStateHeaderSize);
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

StateBytes save_state(const QMVModel& model) { return save_blob(model); }
StateBytes save_state(const RandomForestModel& model) { return save_blob(model); }
StateBytes save_state(const GradientBoostingModel& model) { return save_blob(model); }

ModelKind state_kind(std::span<const std::uint8_t> blob) {
    ModelKind kind;
    open_blob(blob, &kind);
    return kind;
}

QMVModel load_tree_state(std::span<const std::uint8_t> blob) {
    Reader r = open_expected(blob, ModelKind::tree);
    QMVModel tree = read_tree(r);
    expect_end(r);
    return tree;
}

RandomForestModel load_forest_state(std::span<const std::uint8_t> blob) {
    Reader r = open_expected(blob, ModelKind::forest);
    ForestParams p;
    p.tree = read_params(r);
    p.n_estimators = r.get<std::int32_t>("n_estimators");
    p.max_features = read_max_features(r);
    p.bootstrap = r.get_bool("bootstrap");
    p.max_samples = r.get<double>("max_samples");
    p.oob_score = r.get_bool("oob_score");
    p.random_state = r.get<std::uint64_t>("random_state");
    p.n_jobs = r.get<std::int32_t>("n_jobs");
    RandomForestModel f(p);

    f.n_features = r.get<std::uint64_t>("n_features");
    f.n_samples = r.get<std::uint64_t>("n_samples");
    if (f.n_features > kMax32 || f.n_samples > kMax32)
        refuse("the forest's training matrix exceeds 32-bit rows or columns");
    f.oob_score_ = r.get<double>("oob_score_");
    f.classes_ = r.array<double>("the forest's classes");
    check_classes(f.classes_, p.tree.task, "the forest");
    f.feature_importances_ = r.array<double>("the feature importances");
    if (!f.feature_importances_.empty() && f.feature_importances_.size() != f.n_features)
        refuse("the forest's importances are not one per column");

    const bool has_trees = r.get_bool("the tree marker");
    const std::uint64_t n_trees = r.count(8 + kMinTreeBytes, "the tree count");
    if (!has_trees && n_trees != 0) refuse("an unfitted forest holds trees");
    if (has_trees) {
        if (p.n_estimators < 0 || n_trees != static_cast<std::uint64_t>(p.n_estimators))
            refuse("the forest's tree count differs from n_estimators");
        auto trees = std::make_shared<RandomForestModel::Trees>();
        trees->reserve(n_trees);
        f.feature_subsets_.resize(n_trees);
        const TreeParams expected = f.tree_params();
        for (std::uint64_t i = 0; i < n_trees; ++i) {
            trees->push_back(read_member_tree(r, f.feature_subsets_[i], f.n_features));
            if (!same_params(trees->back().params, expected))
                refuse("a tree's settings differ from the forest's");
        }
        f.estimators_ = std::move(trees);
    }
    expect_end(r);
    return f;
}

GradientBoostingModel load_boosting_state(std::span<const std::uint8_t> blob) {
    Reader r = open_expected(blob, ModelKind::boosting);
    BoostingParams p;
    p.tree = read_params(r);
    p.n_estimators = r.get<std::int32_t>("n_estimators");
    p.learning_rate = r.get<double>("learning_rate");
    p.subsample = r.get<double>("subsample");
    p.max_features = read_max_features(r);
    p.loss = static_cast<Loss>(r.get_enum("the loss", static_cast<std::int32_t>(Loss::quantile)));
    p.validation_fraction = r.get<double>("validation_fraction");
    p.n_iter_no_change = r.get<std::int32_t>("n_iter_no_change");
    p.tol = r.get<double>("tol");
    p.reg_alpha = r.get<double>("reg_alpha");
    p.reg_lambda = r.get<double>("reg_lambda");
    p.huber_delta = r.get<double>("huber_delta");
    p.quantile_alpha = r.get<double>("quantile_alpha");
    p.random_state = r.get<std::uint64_t>("random_state");
    p.n_jobs = r.get<std::int32_t>("n_jobs");
    const TreeParams& params = p.tree;
    GradientBoostingModel g(p);

    g.n_features = r.get<std::uint64_t>("n_features");
    if (g.n_features > kMax32) refuse("the model's training matrix exceeds 32-bit columns");
    const auto K = r.get<std::uint64_t>("trees_per_stage");
    const auto stages = r.get<std::uint64_t>("n_estimators_fitted_");
    g.classes_ = r.array<double>("the model's classes");
    check_classes(g.classes_, params.task, "the model");
    g.init_scores = r.array<double>("the initial scores");
    g.feature_importances_ = r.array<double>("the feature importances");
    if (!g.feature_importances_.empty() && g.feature_importances_.size() != g.n_features)
        refuse("the model's importances are not one per column");
    g.train_score_ = r.array<double>("the training scores");
    const std::uint64_t n_trees = r.count(8 + kMinTreeBytes, "the tree count");

    // One tree per class column and stage; a model without initial scores
    // was never fitted.
    if (K == 0) refuse("trees_per_stage is 0");
    const bool classification = params.task == Task::classification;
    if (g.init_scores.empty()) {
        if (n_trees != 0 || stages != 0 || !g.train_score_.empty())
            refuse("an unfitted model holds trees or scores");
        if (K > std::max<std::uint64_t>(1, g.classes_.size())) refuse("trees_per_stage exceeds the classes");
    } else {
        if (g.init_scores.size() != K) refuse("the initial scores are not one per class column");
        const std::uint64_t expected_k =
            classification ? (g.classes_.size() > 2 ? g.classes_.size() : 1) : 1;
        if (classification && g.classes_.size() < 2) refuse("a fitted classifier has fewer than two classes");
        if (K != expected_k) refuse("trees_per_stage does not match the classes");
    }
    if (stages == 0 ? n_trees != 0 : (n_trees % stages != 0 || n_trees / stages != K))
        refuse("the tree count is not trees_per_stage times the stages run");
    if (p.n_estimators < 0 || stages > static_cast<std::uint64_t>(p.n_estimators))
        refuse("more stages were run than n_estimators allows");
    if (g.train_score_.size() != stages) refuse("the training scores are not one per stage");
    g.trees_per_stage = K;
    g.n_estimators_fitted_ = stages;

    TreeParams expected = params;
    expected.task = Task::regression;
    expected.criterion = Criterion::mse;
    g.trees.reserve(n_trees);
    g.feature_subsets.resize(n_trees);
    for (std::uint64_t t = 0; t < n_trees; ++t) {
        g.trees.push_back(read_member_tree(r, g.feature_subsets[t], g.n_features));
        if (!g.trees.back().root) refuse("a stage tree is not fitted");
        if (!same_params(g.trees.back().params, expected))
            refuse("a stage tree's settings differ from the model's");
    }
    expect_end(r);
    return g;
}

}  // namespace qmv
