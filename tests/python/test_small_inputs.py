"""Small predictions: a few rows of a plain array skip the full validation
and are walked row by row through the trees; the answers, the refusals and
the snapshot of the fitted state are those of the full path."""

import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import sparse
from sklearn.exceptions import NotFittedError

from conftest import ALL, BOOSTERS, CLASSIFIERS, TREES, estimator_data, make_estimator, names

import qmv
from qmv import _base

ROWS = _base.SMALL_ROWS
SMALL = {cls: {"n_estimators": 12, "random_state": 0, "max_depth": 5} for cls in ALL if cls not in TREES}


def methods(est):
    out = ["predict", "apply"]
    if type(est) in CLASSIFIERS:
        out.append("predict_proba")
    if type(est) is qmv.GradientBoostingClassifier:
        out.append("decision_function")
    return out


@pytest.fixture(scope="module", params=ALL, ids=names(ALL))
def fitted(request):
    """A fitted estimator (three classes for the classifiers, NaN in the
    training data so that splits learn a NaN side), and rows to predict
    with NaN in some of them."""
    cls = request.param
    X, y = estimator_data(cls, 1500, n_features=5, labels=["ant", "bee", "cat"])
    X[::7, 1] = np.nan
    est = make_estimator(cls, SMALL).fit(X, y)
    rows = np.random.default_rng(1).normal(size=(ROWS + 200, 5))
    rows[::5, 1] = np.nan
    rows[3, :] = np.nan
    return est, rows


def full_path(monkeypatch, est, method, X):
    """The method's answer through the full validation."""
    with monkeypatch.context() as m:
        m.setattr(_base, "_small_input", lambda state, X: None)
        return getattr(est, method)(X)


def test_small_inputs_take_the_short_checks(fitted):
    # Else the comparisons below would compare the full path with itself.
    est, rows = fitted
    state = dict(est.__dict__)
    for X in [rows[:1], rows[:ROWS], rows[:2].astype(np.float32), rows[:2].tolist(), np.asfortranarray(rows[:3])]:
        assert _base._small_input(state, X) is not None
    for X in [rows[:0], rows[: ROWS + 1], rows[:1, :4], rows[0], rows[:1].astype(object),
              pd.DataFrame(rows[:1]), sparse.csr_matrix(np.nan_to_num(rows[:1])), np.ma.masked_invalid(rows[:1])]:
        assert _base._small_input(state, X) is None


CASES = [
    ("one row", lambda r: r[:1]),
    ("two rows", lambda r: r[:2]),
    ("three rows", lambda r: r[3:6]),
    ("a block less one", lambda r: r[: ROWS - 1]),
    ("a block", lambda r: r[:ROWS]),
    ("a block and one", lambda r: r[: ROWS + 1]),
    ("float32", lambda r: r[:4].astype(np.float32)),
    ("int", lambda r: np.nan_to_num(r[:4] * 10).astype(np.int64)),
    ("bool", lambda r: r[:4] > 0),
    ("list", lambda r: r[:2].tolist()),
    ("int list", lambda r: [[1, 2, 0, -3, 4]]),
    ("pandas", lambda r: pd.DataFrame(r[:3])),
    ("Fortran order", lambda r: np.asfortranarray(r[:4])),
    ("strided", lambda r: r[:8:2, :]),
    ("read-only", lambda r: np.frombuffer(r[:2].tobytes()).reshape(2, 5)),
    ("unaligned", lambda r: np.frombuffer(b"\0" + r[:2].tobytes(), offset=1).reshape(2, 5)),
    ("NaN row", lambda r: r[3:4]),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_short_checks_give_the_full_paths_answers(fitted, monkeypatch, case):
    est, rows = fitted
    X = case[1](rows)
    for method in methods(est):
        expected = full_path(monkeypatch, est, method, X)
        got = getattr(est, method)(X)
        assert got.dtype == expected.dtype and got.shape == expected.shape
        np.testing.assert_array_equal(got, expected, err_msg=method)


def test_rows_alone_equal_the_same_rows_in_blocks(fitted):
    # One or two rows are walked through every tree in turn; larger inputs
    # go tree by tree over blocks of rows. Both reach the same leaves.
    est, rows = fitted
    X = rows[:40]
    for method in methods(est):
        whole = getattr(est, method)(rows)[:40]
        for k in (1, 2, 3):
            parts = np.concatenate([getattr(est, method)(X[i : i + k]) for i in range(0, 40, k)])
            np.testing.assert_array_equal(parts, whole, err_msg=f"{method}, {k} rows at a time")


@pytest.mark.parametrize("cls", BOOSTERS, ids=names(BOOSTERS))
def test_staged_predictions_of_one_row_equal_those_of_a_block(cls):
    X, y = estimator_data(cls, 600, n_features=5)
    est = make_estimator(cls, SMALL).fit(X, y)
    whole = list(est.staged_predict(X[:600]))
    for i in (0, 1, 599):
        alone = list(est.staged_predict(X[i : i + 1]))
        assert len(alone) == len(whole)
        for stage, (a, w) in enumerate(zip(alone, whole)):
            np.testing.assert_array_equal(a, w[i : i + 1], err_msg=f"row {i}, stage {stage}")


REFUSALS = [
    ("a column too many", lambda r: np.zeros((1, 6)), ValueError,
     r"^X has 6 features, but \w+ is expecting 5 features as input\.$"),
    ("a column too few, as a list", lambda r: [[0.0] * 4], ValueError,
     r"^X has 4 features, but \w+ is expecting 5 features as input\.$"),
    ("one dimension", lambda r: r[0], ValueError, r"^Expected 2D array, got 1D array instead"),
    ("no rows", lambda r: r[:0], ValueError, r"^Found array with 0 sample\(s\)"),
    ("strings", lambda r: np.array([["a"] * 5]), ValueError, "could not convert string to float"),
    ("complex", lambda r: r[:1] + 1j, ValueError, "Complex data not supported"),
    ("ragged list", lambda r: [[1.0, 2.0], [3.0]], ValueError, "inhomogeneous"),
    ("sparse", lambda r: sparse.csr_matrix(np.ones((1, 5))), ValueError, r"(?s)sparse.*toarray"),
    ("string column", lambda r: pd.DataFrame(r[:1]).astype({1: str}), ValueError,
     r"qmv needs numeric columns.*OrdinalEncoder"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_small_inputs_are_refused_as_before(fitted, case):
    est, rows = fitted
    _, make, error, message = case
    X = make(rows)
    for method in methods(est):
        with pytest.raises(error, match=message):
            getattr(est, method)(X)


@pytest.mark.parametrize("cls", ALL, ids=names(ALL))
def test_an_unfitted_estimator_is_refused_on_one_row(cls):
    est = make_estimator(cls, SMALL)
    for method in methods(est):
        with pytest.raises(NotFittedError, match=f"This {cls.__name__} instance is not fitted yet"):
            getattr(est, method)(np.zeros((1, 5)))


@pytest.mark.parametrize("cls", [qmv.RandomForestClassifier, qmv.GradientBoostingRegressor],
                         ids=["RandomForestClassifier", "GradientBoostingRegressor"])
def test_feature_names_are_checked_on_one_row(cls):
    X, y = estimator_data(cls, 300, n_features=4)
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    named = make_estimator(cls, SMALL).fit(frame, y)
    plain = make_estimator(cls, SMALL).fit(X, y)
    row = X[:1]
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        named.predict(row)
    with pytest.warns(UserWarning, match="X has feature names, but"):
        plain.predict(frame.iloc[:1])
    with pytest.raises(ValueError, match="The feature names should match those that were passed during fit"):
        named.predict(frame.iloc[:1][["b", "a", "c", "d"]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(named.predict(frame.iloc[:1]), plain.predict(row))
        plain.predict(row)


def test_a_refit_racing_one_row_predictions_shows_the_old_or_the_new_model():
    # The fits alternate between labels of two kinds and three columns of
    # different meaning: a prediction that took the new model with the old
    # classes, or the reverse, gives a label of neither model or fails.
    code = textwrap.dedent("""
        import threading
        import numpy as np
        from qmv import RandomForestClassifier, GradientBoostingClassifier

        rng = np.random.default_rng(0)
        X = rng.normal(size=(3000, 3))
        fits = [(X, np.where(X[:, 0] > 0, "pos", "neg")),
                (X[:, ::-1].copy(), np.digitize(X[:, 1], [-0.5, 0.5]) * 10)]
        rows = X[:20]
        for cls in (RandomForestClassifier, GradientBoostingClassifier):
            settings = dict(n_estimators=10, max_depth=4, random_state=0, n_jobs=1)
            expected = [cls(**settings).fit(*f) for f in fits]
            answers = [[(list(m.predict(rows[i:i + 1])), m.predict_proba(rows[i:i + 1]).tolist())
                        for i in range(len(rows))] for m in expected]
            est = cls(**settings).fit(*fits[0])
            done, errors, seen = threading.Event(), [], set()

            def refit():
                try:
                    for i in range(30):
                        est.fit(*fits[(i + 1) % 2])
                finally:
                    done.set()

            fitter = threading.Thread(target=refit)
            fitter.start()
            i = 0
            while not done.is_set():
                row = rows[i % len(rows): i % len(rows) + 1]
                try:
                    got = (list(est.predict(row)), est.predict_proba(row).tolist())
                except Exception as e:
                    errors.append(repr(e))
                    break
                # predict and predict_proba may see different fits; each one
                # must be one model's.
                for part in (0, 1):
                    which = [m for m in (0, 1) if got[part] == answers[m][i % len(rows)][part]]
                    if not which:
                        errors.append(f"row {i % len(rows)}: {got[part]} is neither model's")
                    seen.update(which)
                i += 1
            fitter.join()
            assert not errors, errors[:3]
            assert seen == {0, 1}, seen
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr[-3000:]
