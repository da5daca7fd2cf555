"""The estimators' native path: the interpreter left free, threads sharing a
model, memory of a prediction, and how fast Ctrl-C ends a fit.

Prints, each measured in this run:

- the rate of a counting Python thread during a forest fit, as a share of
  its rate alone (the main module holds the interpreter for its fits),
- 8 threads predicting with one model against one thread doing the same
  calls one after another,
- the extra peak memory of predict_proba on --proba-rows rows x 3 classes
  through the estimator and through the main module's lists, beside the
  result's own size, each in a fresh process,
- the time from SIGINT to the end of a fit interrupted after one second.

    python benchmarks/bench_estimator_path.py [--quick]
"""

import argparse
import multiprocessing as mp
import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from run import _peak_bytes, _reset_peak  # noqa: E402

import qmv  # noqa: E402
from qmv import _qmv_native  # noqa: E402


def counter_rate(stop):
    n = 0
    start = time.perf_counter()
    while not stop.is_set():
        n += 1
    return n / (time.perf_counter() - start)


def rate_alone(seconds=0.3):
    """The counter's rate in a thread of its own while this one sleeps, as
    it runs beside a fit."""
    stop, rate = threading.Event(), {}
    t = threading.Thread(target=lambda: rate.setdefault("r", counter_rate(stop)))
    t.start()
    time.sleep(seconds)
    stop.set()
    t.join()
    return rate["r"]


def interpreter_share(rows, n_jobs, native):
    rng = np.random.default_rng(0)
    X = rng.random((rows, 10))
    y = X[:, 0] + rng.standard_normal(rows)
    alone = rate_alone(0.5)
    stop, rate = threading.Event(), {}
    t = threading.Thread(target=lambda: rate.setdefault("r", counter_rate(stop)))
    t.start()
    start = time.perf_counter()
    est = qmv.RandomForestRegressor(n_estimators=30, max_depth=8, n_jobs=n_jobs, random_state=0)
    if native:
        m = _qmv_native.RandomForestModel("regression", "mse", 8, 2, 1, 0.0, 30,
                                          _qmv_native._max_features_all(), True, 1.0, False, 0,
                                          n_jobs)
        m.fit(X, y)
    else:
        est.fit(X, y)
    elapsed = time.perf_counter() - start
    stop.set()
    t.join()
    return elapsed, rate["r"] / alone


def threaded_predictions(rows):
    rng = np.random.default_rng(1)
    X = rng.random((rows, 10))
    y = (X[:, 0] + 0.3 * rng.standard_normal(rows) > 0.5).astype(int)
    est = qmv.RandomForestClassifier(n_estimators=50, n_jobs=1, random_state=0).fit(X, y)
    calls = 16
    start = time.perf_counter()
    for _ in range(calls):
        est.predict_proba(X)
    one = time.perf_counter() - start
    start = time.perf_counter()
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda _: est.predict_proba(X), range(calls)))
    eight = time.perf_counter() - start
    return one, eight


def _proba_child(conn, rows, native):
    rng = np.random.default_rng(2)
    X = rng.random((rows, 5))
    y = rng.integers(0, 3, rows)
    est = qmv.RandomForestClassifier(n_estimators=5, max_depth=4, random_state=0).fit(X[:10000], y[:10000])
    before = _reset_peak()
    start = time.perf_counter()
    if native:
        out = np.asarray(est.native_model_.predict_proba(X))
    else:
        out = est.predict_proba(X)
    elapsed = time.perf_counter() - start
    conn.send((elapsed, _peak_bytes() - before - X.nbytes * 0, out.nbytes))


def proba_memory(rows, native):
    parent, child = mp.Pipe()
    p = mp.get_context("fork").Process(target=_proba_child, args=(child, rows, native))
    p.start()
    result = parent.recv()
    p.join()
    return result


INTERRUPTED = """
import numpy as np, qmv, sys
rng = np.random.default_rng(0)
X = rng.random((20000, 10)); y = (X[:, 0] > 0.5).astype(int)
est = qmv.{cls}(n_estimators=10**7, random_state=0)
print("fitting", flush=True)
try:
    est.fit(X, y)
except KeyboardInterrupt:
    sys.exit(0)
sys.exit(1)
"""


def interrupt_latency(cls):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED.format(cls=cls)],
                             stdout=subprocess.PIPE, text=True)
    child.stdout.readline()
    time.sleep(1.0)
    sent = time.perf_counter()
    child.send_signal(signal.SIGINT)
    child.wait(timeout=120)
    return time.perf_counter() - sent, child.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a small machine")
    args = parser.parse_args()
    fit_rows = 20_000 if args.quick else 100_000
    predict_rows = 20_000 if args.quick else 200_000
    proba_rows = 400_000 if args.quick else 4_000_000

    print("== the interpreter during a fit (counting thread's rate / its rate alone)")
    for n_jobs in (1, -1):
        for native in (True, False):
            elapsed, share = interpreter_share(fit_rows, n_jobs, native)
            who = "qmv._qmv_native" if native else "estimator      "
            print(f"  forest fit n_jobs={n_jobs:>2} {who} {elapsed:6.2f} s  counter at {share:6.1%}")

    print("== 16 predict_proba calls, one model, n_jobs=1 each")
    one, eight = threaded_predictions(predict_rows)
    print(f"  one thread {one:6.2f} s   8 threads {eight:6.2f} s   speed-up {one / eight:4.1f}x")

    print(f"== predict_proba on {proba_rows} rows x 3 classes: extra peak memory")
    for native in (True, False):
        elapsed, peak, result = proba_memory(proba_rows, native)
        who = "qmv._qmv_native lists" if native else "estimator array      "
        print(f"  {who} {elapsed:6.2f} s  peak +{peak / 2**20:7.1f} MB  "
              f"(result {result / 2**20:.1f} MB, ratio {peak / result:4.1f})")

    print("== Ctrl-C one second into a fit of 10^7 trees or stages")
    for cls in ("RandomForestClassifier", "GradientBoostingClassifier"):
        waited, code = interrupt_latency(cls)
        print(f"  {cls:28s} ended {waited:5.2f} s after SIGINT "
              f"({'KeyboardInterrupt' if code == 0 else 'exit ' + str(code)})")


if __name__ == "__main__":
    main()
