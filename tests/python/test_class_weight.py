"""class_weight on the classifiers: the sample weights times the class weights."""

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier
from sklearn.utils.class_weight import compute_sample_weight

import qmv

RNG = np.random.default_rng(4)
X = RNG.normal(size=(500, 5))
CODES = (X[:, 0] + 0.8 * RNG.normal(size=500) > 1.0).astype(int) + (X[:, 1] > 1.2)
Y = np.array(["low", "mid", "high"])[CODES]  # string labels: dict keys are labels
SW = RNG.uniform(0.5, 2.0, 500)

CLASSIFIERS = [
    lambda **kw: qmv.QMVClassifier(max_depth=4, **kw),
    lambda **kw: qmv.RandomForestClassifier(n_estimators=5, random_state=0, **kw),
    lambda **kw: qmv.GradientBoostingClassifier(n_estimators=10, random_state=0, **kw),
]


@pytest.mark.parametrize("make", CLASSIFIERS)
@pytest.mark.parametrize("class_weight", ["balanced", {"high": 6.0, "mid": 2.5}, {"low": 0.0}])
@pytest.mark.parametrize("weighted", [False, True])
def test_class_weight_multiplies_the_sample_weights(make, class_weight, weighted):
    sw = SW if weighted else None
    est = make(class_weight=class_weight).fit(X, Y, sample_weight=sw)
    expanded = compute_sample_weight(class_weight, Y) * (SW if weighted else 1.0)
    same = make().fit(X, Y, sample_weight=expanded)
    np.testing.assert_array_equal(est.predict_proba(X), same.predict_proba(X))
    plain = make().fit(X, Y, sample_weight=sw)
    assert not np.array_equal(est.predict_proba(X), plain.predict_proba(X))


@pytest.mark.parametrize("class_weight", ["balanced", {"high": 6.0}])
def test_single_split_matches_scikit_learn(class_weight):
    ours = qmv.QMVClassifier(max_depth=1, class_weight=class_weight).fit(X, Y)
    theirs = DecisionTreeClassifier(max_depth=1, class_weight=class_weight).fit(X, Y)
    np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X), atol=1e-12)
    np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_, atol=1e-12)


def test_balanced_subsample_weighs_each_tree_by_its_own_draws():
    forest = lambda **kw: qmv.RandomForestClassifier(n_estimators=8, random_state=2, **kw)
    # A single leaf holding every present class at the same total weight.
    stumps = forest(max_depth=0, class_weight="balanced_subsample").fit(X, Y)
    for tree in stumps.native_model_.estimators_:
        counts = np.asarray(tree.root.class_counts)
        np.testing.assert_allclose(counts[counts > 0], counts.sum() / np.count_nonzero(counts))
    # Balanced over all rows instead, the draws' own class shares show.
    balanced = forest(max_depth=0, class_weight="balanced").fit(X, Y)
    assert any(np.ptp(np.asarray(t.root.class_counts)) > 1e-6 for t in balanced.native_model_.estimators_)
    # Without bootstrap every tree's sample is all rows: "balanced" itself.
    a = forest(bootstrap=False, class_weight="balanced_subsample").fit(X, Y)
    b = forest(bootstrap=False, class_weight="balanced").fit(X, Y)
    np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))
    one = forest(class_weight="balanced_subsample", n_jobs=1).fit(X, Y, sample_weight=SW)
    many = forest(class_weight="balanced_subsample", n_jobs=6).fit(X, Y, sample_weight=SW)
    np.testing.assert_array_equal(one.predict_proba(X), many.predict_proba(X))


@pytest.mark.parametrize(
    "make, class_weight, message",
    [
        (CLASSIFIERS[0], "balanced_subsample", "not available"),
        (CLASSIFIERS[2], "balanced_subsample", "not available"),
        (CLASSIFIERS[1], "even", "class_weight"),
        (CLASSIFIERS[0], [1.0, 2.0], "class_weight"),
    ],
)
def test_refused_class_weights(make, class_weight, message):
    with pytest.raises(ValueError, match=message):
        make(class_weight=class_weight).fit(X, Y)
