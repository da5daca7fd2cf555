"""Fits and predictions leave the interpreter to other threads, share a model
safely between threads, and stop on Ctrl-C with the estimator unharmed."""

import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from sklearn.datasets import make_classification, make_regression

from qmv import RandomForestClassifier, RandomForestRegressor


def _count_until(stop):
    """Loop iterations per second until `stop` is set."""
    n = 0
    start = time.perf_counter()
    while not stop.is_set():
        n += 1
    return n / (time.perf_counter() - start)


def _rate_alone(seconds=0.3):
    """The counter's rate in a thread of its own while this one sleeps, as
    it runs beside a fit."""
    stop, rate = threading.Event(), {}
    t = threading.Thread(target=lambda: rate.setdefault("r", _count_until(stop)))
    t.start()
    time.sleep(seconds)
    stop.set()
    t.join()
    return rate["r"]


def test_other_threads_run_during_a_fit():
    X, y = make_regression(n_samples=50000, n_features=10, random_state=0)
    alone = _rate_alone()
    stop, rate = threading.Event(), {}
    counter = threading.Thread(target=lambda: rate.setdefault("during", _count_until(stop)))
    counter.start()
    # One fit thread, so that the counter has a core of its own on two cores.
    RandomForestRegressor(n_estimators=20, max_depth=8, n_jobs=1, random_state=0).fit(X, y)
    stop.set()
    counter.join()
    # With the interpreter held by the fit, the counter ran at 0.15% of its rate.
    assert rate["during"] > 0.25 * alone


def test_other_threads_run_during_a_prediction():
    X, y = make_classification(n_samples=3000, n_features=8, random_state=0)
    est = RandomForestClassifier(n_estimators=100, random_state=0, n_jobs=1).fit(X, y)
    rows = np.random.default_rng(0).normal(size=(600_000, 8))
    alone = _rate_alone()
    stop, rate = threading.Event(), {}
    counter = threading.Thread(target=lambda: rate.setdefault("during", _count_until(stop)))
    counter.start()
    est.predict_proba(rows)  # on a thread of its own, waited for by this one
    stop.set()
    counter.join()
    assert rate["during"] > 0.25 * alone


def test_threads_predicting_on_one_model_agree_with_one_thread():
    X, y = make_classification(n_samples=20000, n_features=8, n_classes=3, n_informative=5,
                               random_state=1)
    est = RandomForestClassifier(n_estimators=20, random_state=0, n_jobs=2).fit(X, y)
    expected = est.predict_proba(X)
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda _: est.predict_proba(X), range(16)))
    for proba in results:
        np.testing.assert_array_equal(proba, expected)


def test_a_refit_racing_predictions_shows_the_old_or_the_new_model():
    X, y = make_classification(n_samples=4000, n_features=6, n_classes=3, n_informative=4,
                               random_state=2)
    X2 = X[::-1].copy()
    settings = dict(n_estimators=5, max_depth=6, random_state=3, n_jobs=2)
    old = RandomForestClassifier(**settings).fit(X, y).predict_proba(X)
    new = RandomForestClassifier(**settings).fit(X2, y[::-1]).predict_proba(X)
    assert not np.array_equal(old, new)
    est = RandomForestClassifier(**settings).fit(X, y)
    done, errors, seen = threading.Event(), [], set()

    def refit():
        try:
            for i in range(12):
                est.fit(*((X2, y[::-1]) if i % 2 == 0 else (X, y)))
        except Exception as e:  # reported below
            errors.append(e)
        finally:
            done.set()

    fitter = threading.Thread(target=refit)
    fitter.start()
    while not done.is_set():
        try:
            proba = est.predict_proba(X)
        except Exception as e:
            errors.append(e)
            break
        if np.array_equal(proba, old):
            seen.add("old")
        elif np.array_equal(proba, new):
            seen.add("new")
        else:
            errors.append(AssertionError("a prediction from neither model"))
            break
    fitter.join()
    assert not errors, errors
    assert seen  # at least one prediction ran during the refits


def _interrupt_child(code, after):
    """Runs `code` in a child, sends it SIGINT `after` seconds after its
    first line: (that line, the rest of its output, its exit code, seconds
    from the signal to its end)."""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        first = child.stdout.readline().strip()
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
        waited = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
    return first, out, child.returncode, waited


INTERRUPTED_FIT = """
import os, signal, sys, time
# A suite started in the background (`make test &`) hands its children
# SIGINT ignored, and Python then installs no handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
from sklearn.datasets import make_classification
import qmv

X, y = make_classification(n_samples=3000, n_features=8, random_state=0)
est = {make}
est.set_params({small})
est.fit(X, y)
before = est.predict_proba(X)
est.set_params({huge})
print("fitting", flush=True)
try:
    est.fit(X, y)
except KeyboardInterrupt:
    np.testing.assert_array_equal(est.predict_proba(X), before)
    print("interrupted, previous model intact", flush=True)
    sys.exit(0)
print("fit ended without the interrupt", flush=True)
sys.exit(1)
"""

CASES = {
    "forest": ("qmv.RandomForestClassifier(random_state=0, n_jobs=2)", "n_estimators=5",
               "n_estimators=10**6"),
    "boosting": ("qmv.GradientBoostingClassifier(random_state=0, n_jobs=2)", "n_estimators=5",
                 "n_estimators=10**7"),
    "tree": ("qmv.QMVRegressor(n_jobs=2)", "max_depth=3", "max_depth=10**6"),
}


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_stops_a_fit_and_keeps_the_previous_model(case):
    make, small, huge = CASES[case]
    code = INTERRUPTED_FIT.format(make=make, small=small, huge=huge)
    if case == "tree":
        # A tree that keeps splitting: a chain one row shorter per level.
        code = code.replace("X, y = make_classification(n_samples=3000, n_features=8, random_state=0)",
                            "X = np.arange(20000.0)[:, None]; y = np.arange(20000.0) % 2")
        code = code.replace("predict_proba", "predict")
    first, out, returncode, waited = _interrupt_child(code, after=1.0)
    assert first == "fitting"
    assert returncode == 0, out
    assert "previous model intact" in out
    assert waited < 5.0  # before, the interrupt waited for the whole fit


def _count_threads(queue):
    import warnings

    from qmv._validation import thread_count

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        queue.put(([thread_count(n) for n in (-1, -2, None, 3)], [str(w.message) for w in caught]))


def test_n_jobs_counts_the_cores_in_a_daemonic_process():
    # joblib's own count is 1 in every daemonic process; qmv's threads are
    # not processes, so -1 still means every core the process may use.
    import multiprocessing

    import joblib

    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    child = ctx.Process(target=_count_threads, args=(queue,), daemon=True)
    child.start()
    counts, caught = queue.get(timeout=120)
    child.join(timeout=60)
    cores = joblib.cpu_count()
    assert counts == [cores, max(1, cores - 1), 1, 3]
    assert caught == []



INTERRUPTED_PREDICTION = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import qmv
from qmv import _qmv_engine

{data}
est = {make}.fit(X, y)
before = est.predict(X)
predict = lambda rows: {call}
# How long the whole call takes alone, from a sixteenth of its rows.
start = time.perf_counter()
predict(rows[: len(rows) // 16])
print("predicting", 16 * (time.perf_counter() - start), flush=True)
try:
    predict(rows)
except KeyboardInterrupt:
    np.testing.assert_array_equal(est.predict(X), before)
    print("interrupted, model intact", flush=True)
    sys.exit(0)
print("prediction ended without the interrupt", flush=True)
sys.exit(1)
"""

# Alternating labels on 0 .. n-1 grow a chain as deep as the rows, and the
# training rows repeated walk it to its leaves: a single tree whose
# prediction takes seconds.
CHAIN = ("X = np.arange(3000.0)[:, None]; y = np.arange(3000.0) % 2; "
         "rows = np.tile(X, (400, 1))")
CLASSES = ("from sklearn.datasets import make_classification; "
           "X, y = make_classification(n_samples=3000, n_features=8, random_state=0); "
           "rows = np.random.default_rng(0).normal(size=({n}, 8))")

FOREST = "qmv.RandomForestClassifier(n_estimators=200, random_state=0, n_jobs=2)"

PREDICTIONS = {
    "tree predict": (CHAIN, "qmv.QMVRegressor(max_depth=10**6, n_jobs=2)", "est.predict(rows)"),
    "tree apply": (CHAIN, "qmv.QMVRegressor(max_depth=10**6, n_jobs=2)", "est.apply(rows)"),
    "forest predict_proba": (CLASSES.format(n=1_200_000), FOREST, "est.predict_proba(rows)"),
    # The estimator's decision_path makes its sparse matrix in Python, which
    # Ctrl-C stops anyway: the paths themselves are timed alone. The rows are
    # fewer, so that the paths of a call left to run to its end stay below a
    # gigabyte.
    "forest decision_path": (CLASSES.format(n=60_000), FOREST,
                             "_qmv_engine.decision_path(est.native_model_, rows, 2)"),
    "forest predict_contributions": (CLASSES.format(n=6_000), FOREST, "est.predict_contributions(rows)"),
    "boosting predict": (CLASSES.format(n=1_200_000),
                         "qmv.GradientBoostingClassifier(n_estimators=800, random_state=0, n_jobs=2)",
                         "est.predict(rows)"),
}


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
@pytest.mark.parametrize("case", list(PREDICTIONS))
def test_ctrl_c_stops_a_prediction_long_before_its_end(case):
    data, make, call = PREDICTIONS[case]
    code = INTERRUPTED_PREDICTION.format(data=data, make=make, call=call)
    first, out, returncode, waited = _interrupt_child(code, after=0.5)
    word, alone = first.split()
    assert word == "predicting"
    assert returncode == 0, out
    assert "model intact" in out
    # Before, the interrupt waited for the end of the call, all but half a
    # second of it.
    assert float(alone) > 2.0, "the call is too short to show the interrupt"
    assert waited < min(5.0, float(alone) / 2)
