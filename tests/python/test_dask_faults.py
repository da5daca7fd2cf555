"""A worker process killed in the middle of a fit on a Dask cluster. A forest:
Dask runs its trees again on a worker that is left, and the forest is still
the local fit's, bit for bit. Boosting: the fit fails with WorkerLostError
and the estimator keeps the model it had. A binned fit in parts: the lost
partitions are made again on a worker that is left and replay the fit so
far, and the model is still the local fit's."""

import json
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "dask_worker_loss.py")


def run_scenario(name, tmp_path):
    # A process of its own, with a generous bound: a cluster that lost a
    # worker must not hang the suite.
    run = subprocess.run([sys.executable, SCRIPT, name, str(tmp_path / "killed")],
                         capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


def test_a_worker_killed_mid_fit_leaves_the_forest_unchanged(tmp_path):
    result = run_scenario("forest", tmp_path)
    assert result["killed"] in result["workers_before"]
    assert result["killed"] not in result["workers_after"]
    assert result["same_model"]
    assert result["same_predictions"]


def test_a_worker_killed_mid_boosting_fails_the_fit_and_keeps_the_old_model(tmp_path):
    result = run_scenario("boosting", tmp_path)
    assert result["error"] is not None
    assert result["error"]["type"] == "WorkerLostError"
    assert "left as it was" in result["error"]["message"]
    assert result["kept_model"]
    assert result["n_estimators_"] == 30


@pytest.mark.parametrize("scenario", ["parts", "forest parts"])
def test_a_worker_killed_mid_fit_in_parts_is_replaced_and_the_model_is_the_same(tmp_path, scenario):
    result = run_scenario(scenario, tmp_path)
    assert result["error"] is None
    assert result["killed"] in result["workers_before"]
    assert result["killed"] not in result["workers_after"]
    assert result["same_model"]
