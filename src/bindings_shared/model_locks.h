// Taking a model's lock from Python without ever waiting for it while holding
// the interpreter lock. A thread that holds a model lock may wait for the
// interpreter (a call of the main module runs with both); a thread that
// waits for a model lock has let go of the interpreter first. So no two
// threads can wait for each other, whichever module each one calls.
#pragma once

#include <nanobind/nanobind.h>

#include <mutex>
#include <shared_mutex>

#include "parallel/model_lock.h"

namespace qmv::bindings {

// With the interpreter lock held: tries the model lock, and only if it is
// taken lets go of the interpreter while waiting for it.
inline std::unique_lock<std::shared_mutex> hold_alone(const ModelLock& lock) {
    std::unique_lock<std::shared_mutex> held(lock.mutex(), std::try_to_lock);
    if (!held.owns_lock()) {
        nanobind::gil_scoped_release release;
        held.lock();
    }
    return held;
}

inline std::shared_lock<std::shared_mutex> hold_shared(const ModelLock& lock) {
    std::shared_lock<std::shared_mutex> held(lock.mutex(), std::try_to_lock);
    if (!held.owns_lock()) {
        nanobind::gil_scoped_release release;
        held.lock();
    }
    return held;
}

// Runs work() without the interpreter lock and with the model's lock shared:
// for reads that touch no Python object.
template <class Model, class Work>
void read_model(const Model& model, Work&& work) {
    nanobind::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> held(model.lock.mutex());
    work();
}

}  // namespace qmv::bindings
