/*
 * Gives each draw of a tree's sample a weight that evens out the classes: with sample weights of
 * 1, the classes drawn end up with equal total weight. Both public functions go through one
 * routine, which counts the draws per class, sums the counts over the parts if there are some, and
 * then weighs the rows. The weighing has to come last, because each weight depends on the final
 * totals.
 */
#include "forest/class_balance.h"

#include <algorithm>
#include <cstdint>

#include "parts/part_exchange.h"

namespace qmv {

namespace {

// Both: a null `counts` makes every entry of rows one draw.
std::vector<double> balanced_weights(const std::vector<double>& classes, const VectorView& y,
                                     const VectorView* sample_weight, const IndexList& rows,
                                     const std::vector<std::uint32_t>* counts, const PartLink* parts) {
    // The binary search relies on `classes` being ascending. A label that is absent, NaN included,
    // gives -1.
    const auto class_of = [&classes](double label) -> std::ptrdiff_t {
        const auto pos = std::lower_bound(classes.begin(), classes.end(), label);
        return pos != classes.end() && *pos == label ? pos - classes.begin() : -1;
    };
    std::vector<std::ptrdiff_t> cls(rows.size());
    std::vector<double> draws(classes.size(), 0.0);
    double n = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double m = counts ? static_cast<double>((*counts)[i]) : 1.0;
        // A draw whose label is outside `classes` still counts in n, though its own weight stays
        // 0.
        n += m;
        cls[i] = class_of(y[rows[i]]);
        if (cls[i] >= 0) draws[static_cast<std::size_t>(cls[i])] += m;
    }
    if (parts) {
        // Whole numbers below 2^53: their sums are exact either way.
        std::vector<std::int64_t> totals(draws.size() + 1);
        for (std::size_t c = 0; c < draws.size(); ++c) totals[c] = static_cast<std::int64_t>(draws[c]);
        // The total n travels in the last slot, behind the class counts, so one reduction brings
        // back both.
        totals.back() = static_cast<std::int64_t>(n);
        Reduction r;
        r.add_sums(std::move(totals));
        reduce_parts(parts, r);
        for (std::size_t c = 0; c < draws.size(); ++c) draws[c] = static_cast<double>(r.segments[0].ints[c]);
        n = static_cast<double>(r.segments[0].ints.back());
    }
    double present = 0.0;
    // Counted after the reduction, so a class drawn only in another part still counts as present
    // here.
    for (double c : draws) present += c > 0.0 ? 1.0 : 0.0;
    std::vector<double> out(rows.size(), 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (cls[i] < 0) continue;
        const double w = sample_weight ? (*sample_weight)[rows[i]] : 1.0;
        // With 10 draws, 8 of one class and 2 of another, the factors are 10 / (2 * 8) = 0.625 and
        // 10 / (2 * 2) = 2.5, and each class totals 5.
        out[i] = w * (n / (present * draws[static_cast<std::size_t>(cls[i])]));
        if (counts) out[i] *= static_cast<double>((*counts)[i]);
    }
    return out;
}

}  // namespace

std::vector<double> balanced_sample_weights(const std::vector<double>& classes, const VectorView& y,
                                            const VectorView* sample_weight, const IndexList& rows) {
    return balanced_weights(classes, y, sample_weight, rows, nullptr, nullptr);
}

std::vector<double> balanced_count_weights(const std::vector<double>& classes, const VectorView& y,
                                           const VectorView* sample_weight, const IndexList& rows,
                                           const std::vector<std::uint32_t>& counts, const PartLink* parts) {
    return balanced_weights(classes, y, sample_weight, rows, &counts, parts);
}

}  // namespace qmv
