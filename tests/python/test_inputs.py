"""What X the estimators take: dense numbers only, refused otherwise with advice."""

import numpy as np
import pandas as pd
import pytest
from scipy import sparse

import qmv

ESTIMATORS = [
    lambda: qmv.QMVClassifier(max_depth=3),
    lambda: qmv.QMVRegressor(max_depth=3),
    lambda: qmv.RandomForestClassifier(n_estimators=3, random_state=0, n_jobs=1),
    lambda: qmv.RandomForestRegressor(n_estimators=3, random_state=0, n_jobs=1),
    lambda: qmv.GradientBoostingClassifier(n_estimators=3, random_state=0, n_jobs=1),
    lambda: qmv.GradientBoostingRegressor(n_estimators=3, random_state=0, n_jobs=1),
]

rng = np.random.RandomState(0)
X = rng.normal(size=(40, 3))
Y = (X[:, 0] > 0).astype(int)


def frame(**replaced):
    df = pd.DataFrame(X, columns=["a", "b", "c"])
    for name, column in replaced.items():
        df[name] = column
    return df


BAD_COLUMNS = [
    ("strings", lambda: np.where(X[:, 1] > 0, "hi", "lo")),
    ("category", lambda: pd.Categorical(np.where(X[:, 1] > 0, 1, 2))),
    ("objects", lambda: pd.Series(list(X[:, 1]), dtype=object)),
    ("dates", lambda: pd.date_range("2020-01-01", periods=len(X))),
]


@pytest.mark.parametrize("make", ESTIMATORS)
@pytest.mark.parametrize("kind,column", BAD_COLUMNS, ids=[k for k, _ in BAD_COLUMNS])
def test_non_numeric_column_is_named_with_advice(make, kind, column):
    bad = frame(b=column())
    with pytest.raises(ValueError, match=r"'b'.*OrdinalEncoder") as info:
        make().fit(bad, Y)
    assert "'a'" not in str(info.value) and "'c'" not in str(info.value)
    # The same check guards predictions of a model fitted on numbers.
    est = make().fit(frame(), Y)
    with pytest.raises(ValueError, match=r"'b'.*OrdinalEncoder"):
        est.predict(bad)


def test_every_non_numeric_column_is_named():
    bad = frame(a=BAD_COLUMNS[0][1](), c=BAD_COLUMNS[1][1]())
    with pytest.raises(ValueError) as info:
        qmv.QMVClassifier().fit(bad, Y)
    assert "'a'" in str(info.value) and "'c'" in str(info.value) and "'b'" not in str(info.value)


@pytest.mark.parametrize(
    "column",
    [(X[:, 1] > 0), pd.array((X[:, 1] * 10).astype(int), dtype="Int64"), (X[:, 1] * 10).astype(np.int32)],
    ids=["bool", "nullable-int", "int32"],
)
def test_numeric_columns_of_any_kind_fit_as_their_float_values(column):
    df = frame(b=column)
    as_floats = np.column_stack([X[:, 0], np.asarray(column, dtype=float), X[:, 2]])
    ours = qmv.QMVClassifier(max_depth=4).fit(df, Y)
    plain = qmv.QMVClassifier(max_depth=4).fit(as_floats, Y)
    np.testing.assert_array_equal(ours.predict_proba(df), plain.predict_proba(as_floats))


@pytest.mark.parametrize("make", ESTIMATORS)
@pytest.mark.parametrize("fmt", ["csr_matrix", "csc_matrix", "coo_matrix", "csr_array"])
def test_sparse_input_is_a_value_error_saying_what_to_do(make, fmt):
    Xs = getattr(sparse, fmt)(X)
    with pytest.raises(ValueError, match=r"(?s)sparse.*toarray"):
        make().fit(Xs, Y)
    est = make().fit(X, Y)
    with pytest.raises(ValueError, match=r"(?s)sparse.*toarray"):
        est.predict(Xs)
    # Dense after all, the same data is fine.
    np.testing.assert_array_equal(est.predict(Xs.toarray()), est.predict(X))
