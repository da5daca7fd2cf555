// One lock per fitted model, so that a fit never runs while another thread
// reads or refits the same model. Fits take it alone, predictions and reads
// share it. It is not part of the model's value: moving or copying a model
// gives the target a lock of its own.
#pragma once

#include <shared_mutex>

namespace qmv {

class ModelLock {
public:
    ModelLock() = default;
    ModelLock(const ModelLock&) noexcept {}
    ModelLock& operator=(const ModelLock&) noexcept { return *this; }

    std::shared_mutex& mutex() const noexcept { return mutex_; }

private:
    mutable std::shared_mutex mutex_;
};

}  // namespace qmv
