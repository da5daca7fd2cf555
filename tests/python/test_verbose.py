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
