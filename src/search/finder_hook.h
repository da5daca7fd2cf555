// A split search handed to a tree's fit from outside, in place of the
// presorted search: how a fit spread over processes (each scanning its own
// columns) reaches the growth of every depth without another growth loop.
#pragma once

#include <functional>
#include <memory>

#include "tree/growth.h"

namespace qmv {

struct SplitFinderHook {
    LevelSplitFinder find;  // called once per depth of one tree
};

// A new search for each tree of an ensemble's fit.
using SplitFinderSource = std::function<std::shared_ptr<SplitFinderHook>()>;

}  // namespace qmv
