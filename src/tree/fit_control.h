// What an ensemble's fit reads from outside the model: how it is stopped,
// where it reports and how its trees search. None of it is part of the
// model, and none of it changes what the fit gives.
#pragma once

#include "parallel/progress.h"
#include "parallel/stop.h"
#include "search/level_search.h"

namespace qmv {

struct FitControl {
    // Looked at before every tree (a forest's), stage (boosting's) and
    // depth; once set, the fit ends with FitStopped. Null: never stopped.
    const StopFlag* stop = nullptr;
    // Where each tree of a forest, each stage of boosting with its losses,
    // or each depth of a single tree (QMVModel::fit) is reported; null
    // reports nothing.
    FitProgress* progress = nullptr;
    // Boosting only. Set: every stage tree takes the split search that
    // tree_searches->tree_search() returns, called once per tree from the
    // thread that grows it, trees in stage order and class order within a
    // stage when n_jobs is 1 (search/level_search.h); the search must find
    // what the presorted one finds for the model to be the same.
    LevelSearchSource* tree_searches = nullptr;
    // Binned fits: X, y and the weights are one part of the rows of a fit
    // spread over parts, which every part runs alike (parts/part_exchange.h):
    // the fit's own values of all the rows reduce on this link's stream,
    // and each tree in flight on a stream of its own. Every part ends with
    // the model a fit of all the rows gives. Null: a fit of all the rows.
    const PartLink* parts = nullptr;
};

}  // namespace qmv
