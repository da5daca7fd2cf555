// Approximate bytes a fitted tree holds in memory: its arrays (by capacity),
// its nodes and its map entries. For comparing a saved model's size with the
// model's own; the ensembles add theirs on top (forest/model_memory.h,
// boosting/model_memory.h).
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "tree/model.h"

namespace qmv {

template <class T> std::size_t vector_bytes(const std::vector<T>& v) { return v.capacity() * sizeof(T); }

// A std::map entry: the value plus the tree node around it (three links and
// a colour word).
template <class K, class V> std::size_t map_bytes(const std::map<K, V>& m) {
    return m.size() * (sizeof(std::pair<const K, V>) + 4 * sizeof(void*));
}

// An ensemble's column lists: the outer vector and each list.
std::size_t index_lists_bytes(const std::vector<IndexList>& lists);

std::size_t model_memory_bytes(const QMVModel& model);

}  // namespace qmv
