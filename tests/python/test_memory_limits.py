"""Fits that run out of memory end with MemoryError and the process goes on.

Each case runs in a child process whose address space is limited
(RLIMIT_AS) to what it uses after importing plus a margin: the fit must
raise MemoryError (whichever thread met the failure), the model must read
as before the call or as unfitted, and a small fit afterwards must work.
"""

import os
import re
import subprocess
import sys
import textwrap

import pytest

resource = pytest.importorskip("resource")

MiB = 2**20

# Set up in every child: the limit is taken relative to the address space in
# use once numpy and the module are loaded, so that it does not depend on the
# platform's libraries. Prints SKIP when no limit can be set (or the module
# runs under a sanitizer, whose shadow memory needs more address space than
# any limit leaves).
PRELUDE = textwrap.dedent(
    """
    import os, resource, sys
    import numpy as np
    import qmv._qmv_native as native

    def address_space():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

    def limit(extra_bytes):
        with open("/proc/self/maps") as f:
            if any(s in f.read() for s in ("libasan", "libtsan")):
                print("SKIP sanitizer"); sys.exit(0)
        try:
            resource.setrlimit(resource.RLIMIT_AS,
                               (address_space() + extra_bytes, resource.RLIM_INFINITY))
        except (ValueError, OSError) as e:
            print("SKIP", e); sys.exit(0)

    def forest(n_estimators, n_jobs):
        return native.RandomForestModel(
            "classification", "gini", 5, 2, 1, 0.0, n_estimators,
            native._max_features_sqrt(), True, 1.0, False, 0, n_jobs)

    def boosting(n_estimators, n_jobs):
        return native.GradientBoostingModel(
            "classification", "log_loss", 3, 2, 1, 0.0, n_estimators, 0.1, 1.0,
            native._max_features_all(), 0.0, 0, 0.0, 0.0, 0.0, 1.0, 0.5, 0, n_jobs)

    def out_of_memory(fit):
        try:
            fit()
        except MemoryError as e:
            print("caught MemoryError:", e, flush=True)
        else:
            print("fit succeeded", flush=True)

    rng = np.random.default_rng(0)
    Xs = rng.normal(size=(60, 4))
    ys = (np.arange(60) % 3).astype(float)

    def small_fit():
        f = forest(3, 2)
        f.fit(Xs, ys)
        assert len(f.predict(Xs)) == 60
        print("small fit done", flush=True)
    """
)


def run_child(body):
    if not sys.platform.startswith("linux"):
        pytest.skip("address-space limits are read from /proc")
    code = PRELUDE + textwrap.dedent(body)
    env = dict(os.environ)
    # One BLAS thread: the child's address space then hardly depends on the
    # machine's core count.
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    env.setdefault("OMP_NUM_THREADS", "1")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=600, env=env)
    if proc.stdout.startswith("SKIP"):
        pytest.skip(proc.stdout.strip())
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr)
    return proc.stdout


def test_deep_chain_out_of_memory_leaves_the_tree_as_it_was():
    # x = 0 .. 5999 with alternating labels grows a chain of 5999 depths whose
    # nodes keep their rows: about 70 MB, far more than the limit leaves.
    out = run_child(
        """
        X = np.arange(6000, dtype=float).reshape(-1, 1)
        y = (np.arange(6000) % 2).astype(float)
        m = native.QMVModel("classification", "gini", 10000, 2, 1, 0.0)
        m.fit(Xs, ys)
        before = (m.predict(Xs), m.classes_, m.depth_features_, m.depth_improvements_)
        limit(20 * 2**20)
        out_of_memory(lambda: m.fit(X, y))
        after = (m.predict(Xs), m.classes_, m.depth_features_, m.depth_improvements_)
        assert after == before, "the failed fit changed the model"
        print("model as before", flush=True)
        small_fit()
        """
    )
    assert "caught MemoryError" in out
    assert "model as before" in out
    assert "small fit done" in out


@pytest.mark.parametrize(
    "n_estimators, extra_mib",
    [
        (10**7, 1000),  # the forest's own per-tree slots do not fit
        (10**6, 400),   # the slots fit; the trees run out on the threads
        (10**6, 1200),
    ],
)
def test_forest_of_very_many_trees_raises_memory_error(n_estimators, extra_mib):
    out = run_child(
        f"""
        f = forest({n_estimators}, 4)
        limit({extra_mib} * 2**20)
        out_of_memory(lambda: f.fit(Xs, ys))
        assert f.estimators_ == [] and f.feature_subsets_ == []
        assert f.feature_importances_ == []
        try:
            f.predict(Xs)
        except ValueError:
            print("unfitted", flush=True)
        small_fit()
        """
    )
    assert "caught MemoryError" in out
    assert "unfitted" in out
    assert "small fit done" in out


@pytest.mark.parametrize("n_jobs, extra_mib", [(4, 40), (4, 300), (1, 300)])
def test_boosting_of_very_many_stages_raises_memory_error(n_jobs, extra_mib):
    # Three classes: every stage grows three trees, in parallel with n_jobs > 1.
    out = run_child(
        f"""
        g = boosting(2_000_000_000, {n_jobs})
        limit({extra_mib} * 2**20)
        out_of_memory(lambda: g.fit(Xs, ys))
        assert g.n_estimators_fitted_ == 0 and g.train_score_ == [] and g.classes_ == []
        try:
            g.predict(Xs)
        except ValueError:
            print("unfitted", flush=True)
        small_fit()
        """
    )
    assert "caught MemoryError" in out
    assert "unfitted" in out
    assert "small fit done" in out


def test_workers_the_limit_leaves_no_room_for_still_fit_the_same_forest():
    # Too little address space for the stacks of seven more threads, enough
    # for the fit itself: it runs on the threads that could start and gives
    # the forest it gives without a limit.
    out = run_child(
        """
        expected = forest(10, 1)
        expected.fit(Xs, ys)
        f = forest(10, 8)
        limit(30 * 2**20)
        try:
            f.fit(Xs, ys)
        except MemoryError:
            print("caught MemoryError", flush=True)
        else:
            assert f.predict_proba(Xs) == expected.predict_proba(Xs)
            print("same forest", flush=True)
        small_fit()
        """
    )
    assert "caught MemoryError" in out or "same forest" in out
    assert "small fit done" in out


# The memory each message ends with, for the limit the child sets.
LIMITED = (r" \(the system had [0-9.]+ [MG]iB available when the fit started; "
           r"the process's address space is limited to [0-9.]+ [MG]iB\)$")


@pytest.mark.parametrize("estimator, huge, data, extra_mib, message", [
    ("qmv.RandomForestClassifier(n_estimators=5, random_state=0, n_jobs=4)", "n_estimators=10**7",
     "Xs, ys", 60, "a random forest of 10000000 trees on 60 rows x 4 columns"),
    # The new trees of a warm start are fitted as a piece of their own.
    ("qmv.RandomForestClassifier(n_estimators=5, random_state=0, n_jobs=4, warm_start=True)",
     "n_estimators=10**7", "Xs, ys", 60, "a random forest of 9999995 trees on 60 rows x 4 columns"),
    ("qmv.GradientBoostingClassifier(n_estimators=5, random_state=0, n_jobs=4)",
     "n_estimators=2_000_000_000", "Xs, ys", 60,
     "a gradient boosting model of 2000000000 stages on 60 rows x 4 columns"),
    # The deep chain of the native case above, its rows kept.
    ("qmv.QMVClassifier(keep_training_rows=True)", "max_depth=10000", "X, y", 20,
     "a tree on 6000 rows x 1 column"),
])
def test_an_estimator_out_of_memory_keeps_its_previous_model(estimator, huge, data, extra_mib,
                                                             message):
    # Through the estimators' own module: the fit runs on threads without
    # the interpreter lock, and the estimator keeps the model it had. Its
    # MemoryError says which fit ran out, on what, and with what memory.
    out = run_child(
        f"""
        import qmv
        est = {estimator}
        est.fit(Xs, ys)
        before = est.predict_proba(Xs)
        X = np.arange(6000, dtype=float).reshape(-1, 1)
        y = (np.arange(6000) % 2).astype(float)
        est.set_params({huge})
        limit({extra_mib} * 2**20)
        out_of_memory(lambda: est.fit({data}))
        np.testing.assert_array_equal(est.predict_proba(Xs), before)
        print("previous model intact", flush=True)
        small_fit()
        """
    )
    caught = re.search(r"^caught MemoryError: (.*)$", out, re.MULTILINE)
    assert caught, out
    assert re.fullmatch(re.escape("out of memory fitting " + message) + LIMITED, caught[1]), caught[1]
    assert "previous model intact" in out
    assert "small fit done" in out
