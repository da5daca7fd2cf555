// Running a fit, or a prediction over many rows, with the interpreter free
// and Ctrl-C honoured.
//
// The fit runs on a thread of its own while the calling thread waits for it,
// looking at Python's signals every 50 ms. On a signal whose handler raises
// (Ctrl-C's KeyboardInterrupt), the fit is asked to stop at its next depth,
// tree or stage (a prediction: at its next block of rows), the calling
// thread waits for it to unwind and then raises the handler's exception; any
// other failure of the fit is rethrown as it is.
// When the system refuses the extra thread, the fit runs on the calling
// thread instead, without the interpreter lock but without Ctrl-C.
#pragma once

#include <functional>

#include "parallel/stop.h"

namespace qmv::bindings {

// Called with the interpreter lock held; `fit` runs without it and must only
// touch C++ state. `poll`, when given, runs on the calling thread with the
// interpreter lock held at every look at the signals (so it may call
// Python), and must not throw. Returns once the fit has ended, one way or
// the other.
void run_interruptible(const std::function<void(const StopFlag* stop)>& fit,
                       const std::function<void()>& poll = {});

}  // namespace qmv::bindings
