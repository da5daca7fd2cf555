"""verbose: progress lines on standard error, written while the fit runs."""

import re

import numpy as np
import pytest

import qmv
import qmv._base

rng = np.random.RandomState(0)
X = rng.normal(size=(300, 5))
Y_REG = X[:, 0] + 0.3 * rng.normal(size=300)
Y_CLS = (Y_REG > 0).astype(int)

ENSEMBLES = [
    (qmv.RandomForestClassifier, Y_CLS, dict(n_estimators=7, random_state=0)),
    (qmv.RandomForestRegressor, Y_REG, dict(n_estimators=7, random_state=0)),
    (qmv.GradientBoostingClassifier, Y_CLS, dict(n_estimators=9, random_state=0)),
    (qmv.GradientBoostingRegressor, Y_REG, dict(n_estimators=9, random_state=0)),
    (qmv.GradientBoostingRegressor, Y_REG,
     dict(n_estimators=200, n_iter_no_change=2, learning_rate=0.5, keep_stages="all", random_state=0)),
]
IDS = ["forest-clf", "forest-reg", "boost-clf", "boost-reg", "boost-early"]


def g(v):
    return f"{v:.6g}"


def is_boosting(est):
    return isinstance(est, (qmv.GradientBoostingClassifier, qmv.GradientBoostingRegressor))


@pytest.mark.parametrize("cls,y,settings", ENSEMBLES, ids=IDS)
def test_silent_by_default_and_at_zero(cls, y, settings, capsys):
    cls(**settings).fit(X, y)
    cls(verbose=0, **settings).fit(X, y)
    captured = capsys.readouterr()
    assert captured.err == "" and captured.out == ""


@pytest.mark.parametrize("cls,y,settings", ENSEMBLES, ids=IDS)
def test_verbose_2_gives_one_line_per_tree_or_stage(cls, y, settings, capsys):
    est = cls(verbose=2, **settings).fit(X, y)
    lines = capsys.readouterr().err.splitlines()
    name = cls.__name__
    assert all(line.startswith(f"[{name}] ") for line in lines)
    body, last = lines[:-1], lines[-1]
    if is_boosting(est):
        n, total = est.n_estimators_, settings["n_estimators"]
        early = hasattr(est, "validation_score_")
        assert len(body) == n
        for i, line in enumerate(body):
            expected = f"[{name}] stage {i + 1}/{total}  elapsed "
            assert line.startswith(expected)
            assert line.split("s  ", 1)[1] == (
                f"train loss {g(est.train_score_[i])}"
                + (f"  validation loss {g(est.validation_score_[i])}" if early else ""))
        assert re.fullmatch(rf"\[{name}\] done: {n} stages in \d+\.\ds"
                            + (r" \(stopped early: n_iter_no_change\)" if n < total else "")
                            + rf"  train loss {re.escape(g(est.train_score_[-1]))}"
                            + (rf"  validation loss {re.escape(g(est.validation_score_[-1]))}" if early else ""),
                            last), last
        assert early == (n < total)
    else:
        n = settings["n_estimators"]
        assert [re.sub(r"  elapsed \d+\.\ds$", "", line) for line in body] == [
            f"[{name}] tree {i}/{n}" for i in range(1, n + 1)]
        assert re.fullmatch(rf"\[{name}\] done: {n} trees in \d+\.\ds", last)


@pytest.mark.parametrize("cls,y,settings", ENSEMBLES, ids=IDS)
def test_verbose_1_reports_counts_times_and_losses(cls, y, settings, capsys, monkeypatch):
    # No wait between lines: every look at the running fit writes one.
    monkeypatch.setattr(qmv._base, "REPORT_SECONDS", 0.0)
    est = cls(verbose=1, **settings).fit(X, y)
    lines = capsys.readouterr().err.splitlines()
    name = cls.__name__
    unit = "stages" if is_boosting(est) else "trees"
    total = settings["n_estimators"]
    periodic = lines[:-1]
    for line in periodic:
        m = re.fullmatch(rf"\[{name}\] {unit} (\d+)/{total}  elapsed \d+\.\ds(  remaining ~\d+\.\ds)?(.*)", line)
        assert m, line
        assert (m.group(2) is not None) == (int(m.group(1)) > 0)
        if is_boosting(est) and int(m.group(1)) > 0:
            assert m.group(3).startswith("  train loss ")
    done = est.n_estimators_ if is_boosting(est) else total
    assert re.match(rf"\[{name}\] done: {done} {unit} in \d+\.\ds", lines[-1])
    if is_boosting(est):
        assert f"train loss {g(est.train_score_[-1])}" in lines[-1]


@pytest.mark.parametrize("cls,y,settings", ENSEMBLES, ids=IDS)
def test_the_report_changes_no_bit_of_the_model(cls, y, settings, capsys):
    quiet = cls(n_jobs=3, **settings).fit(X, y)
    loud = cls(verbose=2, n_jobs=3, **settings).fit(X, y)
    capsys.readouterr()
    np.testing.assert_array_equal(quiet.predict(X), loud.predict(X))
    np.testing.assert_array_equal(quiet.apply(X), loud.apply(X))
    if is_boosting(quiet):
        np.testing.assert_array_equal(quiet.train_score_, loud.train_score_)


@pytest.mark.parametrize("bad", [-1, 1.5, "yes"])
def test_bad_verbose_is_refused(bad):
    with pytest.raises(ValueError, match="verbose"):
        qmv.RandomForestRegressor(n_estimators=2, verbose=bad).fit(X, Y_REG)


# The single trees report their depths: one line per depth split.
TREES = [
    (qmv.QMVClassifier, Y_CLS, dict(max_depth=5)),
    (qmv.QMVRegressor, Y_REG, dict(max_depth=6, min_samples_leaf=5)),
    (qmv.QMVRegressor, Y_REG, dict(max_depth=4, max_bins=32)),
]
TREE_IDS = ["tree-clf", "tree-reg", "tree-binned"]


@pytest.mark.parametrize("cls,y,settings", TREES, ids=TREE_IDS)
def test_a_tree_is_silent_by_default_and_at_zero(cls, y, settings, capsys):
    cls(**settings).fit(X, y)
    cls(verbose=0, **settings).fit(X, y)
    captured = capsys.readouterr()
    assert captured.err == "" and captured.out == ""


@pytest.mark.parametrize("cls,y,settings", TREES, ids=TREE_IDS)
def test_verbose_2_gives_a_tree_one_line_per_depth(cls, y, settings, capsys):
    est = cls(verbose=2, n_jobs=2, **settings).fit(X, y)
    lines = capsys.readouterr().err.splitlines()
    name = cls.__name__
    body, last = lines[:-1], lines[-1]
    depths = len(est.depth_features_)
    assert depths >= 3
    assert len(body) == depths
    split = []
    for d, line in enumerate(body):
        m = re.fullmatch(rf"\[{name}\] depth {d}  nodes split (\d+)  took (\d+\.\d)s  elapsed (\d+\.\d)s", line)
        assert m, line
        split.append(int(m.group(1)))
    # Every split node is counted once, at its depth.
    assert sum(split) == est.get_n_leaves() - 1
    assert split[0] == 1
    assert re.fullmatch(rf"\[{name}\] done: {depths} depths, {sum(split)} nodes split in \d+\.\ds", last), last


@pytest.mark.parametrize("cls,y,settings", TREES, ids=TREE_IDS)
def test_verbose_1_gives_a_tree_periodic_lines_and_a_last_one(cls, y, settings, capsys, monkeypatch):
    monkeypatch.setattr(qmv._base, "REPORT_SECONDS", 0.0)
    est = cls(verbose=1, **settings).fit(X, y)
    lines = capsys.readouterr().err.splitlines()
    name = cls.__name__
    depths = len(est.depth_features_)
    for line in lines[:-1]:
        m = re.fullmatch(rf"\[{name}\] depths split (\d+)  elapsed \d+\.\ds", line)
        assert m and int(m.group(1)) <= depths, line
    assert re.fullmatch(rf"\[{name}\] done: {depths} depths, {est.get_n_leaves() - 1} nodes split in \d+\.\ds",
                        lines[-1])


@pytest.mark.parametrize("cls,y,settings", TREES, ids=TREE_IDS)
def test_the_report_changes_no_bit_of_a_tree(cls, y, settings, capsys):
    from qmv import _qmv_engine

    quiet = cls(n_jobs=3, **settings).fit(X, y)
    loud = cls(verbose=2, n_jobs=3, **settings).fit(X, y)
    capsys.readouterr()
    assert _qmv_engine.dump(quiet.native_model_) == _qmv_engine.dump(loud.native_model_)


def test_a_tree_refuses_a_bad_verbose():
    with pytest.raises(ValueError, match="verbose"):
        qmv.QMVRegressor(verbose=-1).fit(X, Y_REG)
