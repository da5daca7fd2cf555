"""A worker process killed in the middle of a forest fit on a Dask cluster:
Dask runs its trees again on a worker that is left, and the forest is still
the local fit's, bit for bit."""

import json
import os
import subprocess
import sys

SCRIPT = os.path.join(os.path.dirname(__file__), "dask_worker_loss.py")


def test_a_worker_killed_mid_fit_leaves_the_forest_unchanged(tmp_path):
    marker = tmp_path / "killed"
    # A process of its own, with a generous bound: a cluster that lost a
    # worker must not hang the suite.
    run = subprocess.run([sys.executable, SCRIPT, str(marker)], capture_output=True, text=True,
                         timeout=240)
    assert run.returncode == 0, run.stderr[-3000:]
    result = json.loads(run.stdout.strip().splitlines()[-1])
    assert result["killed"] in result["workers_before"]
    assert result["killed"] not in result["workers_after"]
    assert result["same_model"]
    assert result["same_predictions"]
