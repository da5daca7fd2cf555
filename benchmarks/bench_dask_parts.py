"""Binned fits on row-partitioned Dask collections against the local binned
fit and the peers' Dask interfaces, on the same LocalCluster.

For each size in --rows and each worker count in --workers (the workers
share --threads threads), prints the local binned fit's time at --threads,
the fit in parts (partitions generated on the workers, never gathered), its
ratio to the local fit, whether the model is the local one bit for bit, and
each worker's peak resident memory; then LightGBM's and XGBoost's Dask
estimators (hist) on the same cluster and data. Then the round trip of one
depth: a fit on so few rows that the work costs nothing, its time over its
depths. With --memory-target: four workers of 700 MB each fit 4M x 20
float64 (640 MB, which no worker could hold), boosting then forest.

    python benchmarks/bench_dask_parts.py                       # 1M and 4M rows, 1, 2 and 4 workers
    python benchmarks/bench_dask_parts.py --rows 200000 --workers 1,2 --threads 2   # a small machine
    python benchmarks/bench_dask_parts.py --memory-target
"""

from __future__ import annotations

import argparse
import os
import threading
import time

import numpy as np

import dask.array as da
import distributed
from qmv import GradientBoostingRegressor, _qmv_engine
from qmv.dask import DaskGradientBoostingRegressor, DaskRandomForestRegressor

D = 20


def cluster_of(workers, threads, memory_limit="auto"):
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                                       host="127.0.0.1", dashboard_address=None, memory_limit=memory_limit)
    return cluster, distributed.Client(cluster)


def dask_data(n, chunks, seed=0):
    state = da.random.RandomState(seed)
    X = state.standard_normal((n, D), chunks=(chunks, D))
    coef = np.linspace(-1.0, 1.0, D)
    y = X @ coef + 0.5 * da.sin(3 * X[:, 0]) + 0.3 * state.standard_normal(n, chunks=chunks)
    return X, y


def local_copy(client, a):
    """The persisted array's blocks gathered one by one and joined here: no
    worker holds it all (as computing it whole would make one do)."""
    return np.concatenate(client.gather(client.compute(a.to_delayed().ravel().tolist())))


def _resident():
    import psutil

    return psutil.Process().memory_info().rss


class PeakMemory:
    """Each worker's largest resident memory while running, sampled."""

    def __init__(self, client, every=0.2):
        self.client, self.every, self.peak = client, every, {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                for w, rss in self.client.run(_resident).items():
                    self.peak[w] = max(self.peak.get(w, 0), rss)
            except Exception:  # noqa: BLE001 - a worker going down ends the sampling, not the run
                pass
            self._stop.wait(self.every)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def text(self):
        return " ".join(f"{v / 2**20:.0f}" for _, v in sorted(self.peak.items())) + " MiB"


def timed(fit):
    t = time.perf_counter()
    fit()
    return time.perf_counter() - t


def boosting_settings(args):
    return dict(max_bins=255, max_depth=args.depth, n_estimators=args.stages, learning_rate=0.1, random_state=0)


def run_sizes(args):
    settings = boosting_settings(args)
    for n in args.rows:
        for workers in args.workers:
            per = max(1, args.threads // workers)
            cluster, client = cluster_of(workers, per)
            try:
                X, y = dask_data(n, max(1, n // (2 * workers)))
                X, y = client.persist([X, y])
                Xl, yl = local_copy(client, X), local_copy(client, y)
                local = GradientBoostingRegressor(**settings, n_jobs=args.threads)
                t_local = timed(lambda: local.fit(Xl, yl))
                parted = DaskGradientBoostingRegressor(**settings, n_jobs=args.threads, client=client)
                with PeakMemory(client) as mem:
                    t_parts = timed(lambda: parted.fit(X, y))
                same = _qmv_engine.dump(parted.native_model_) == _qmv_engine.dump(local.native_model_)
                r2 = parted.score(Xl[:100_000], yl[:100_000])
                print(f"{n:>9} rows  {workers} workers x {per} threads  local {t_local:7.2f} s  parts {t_parts:7.2f} s"
                      f"  ratio {t_parts / t_local:5.2f}  same {same}  R2 {r2:.4f}  peak {mem.text()}")
                peers(args, client, X, y, Xl, yl)
            finally:
                client.close()
                cluster.close()


def peers(args, client, X, y, Xl, yl):
    try:
        import lightgbm
        import xgboost.dask
    except ImportError:
        return
    leaves = 2**args.depth
    lgb = lightgbm.DaskLGBMRegressor(n_estimators=args.stages, num_leaves=leaves, max_depth=args.depth,
                                     learning_rate=0.1, max_bin=255, verbose=-1, client=client)
    with PeakMemory(client) as mem:
        t = timed(lambda: lgb.fit(X, y))
    print(f"{'':>9}       LightGBM Dask {t:7.2f} s  R2 {lgb.to_local().score(Xl[:100_000], yl[:100_000]):.4f}"
          f"  peak {mem.text()}")
    xgb = xgboost.dask.DaskXGBRegressor(n_estimators=args.stages, max_depth=args.depth, learning_rate=0.1,
                                        tree_method="hist", max_bin=256)
    xgb.client = client
    with PeakMemory(client) as mem:
        t = timed(lambda: xgb.fit(X, y))
    pred = xgb.predict(da.from_array(Xl[:100_000], chunks=50_000)).compute()
    r2 = 1 - np.mean((yl[:100_000] - pred) ** 2) / np.var(yl[:100_000])
    print(f"{'':>9}       XGBoost Dask  {t:7.2f} s  R2 {r2:.4f}  peak {mem.text()}")


def round_trip(args):
    """One depth's round trip: a fit on few rows, its time over its depths."""
    for workers in args.workers:
        cluster, client = cluster_of(workers, 1)
        try:
            X, y = dask_data(2000 * workers, 2000)
            X, y = client.persist([X, y])
            stages, depth = 20, 6
            est = DaskGradientBoostingRegressor(max_bins=31, max_depth=depth, n_estimators=stages, client=client)
            est.fit(X, y)  # warm: imports on the workers
            t = timed(lambda: est.fit(X, y))
            print(f"round trip, {workers} workers: {t / (stages * depth) * 1000:6.1f} ms per depth "
                  f"({stages} stages of depth {depth} in {t:.2f} s)")
        finally:
            client.close()
            cluster.close()


def memory_target(args):
    n, workers = 4_000_000, 4
    for name, make in (
        ("boosting", lambda c: DaskGradientBoostingRegressor(max_bins=255, max_depth=6, n_estimators=10, client=c)),
        ("forest", lambda c: DaskRandomForestRegressor(max_bins=255, max_depth=8, n_estimators=8, max_features=0.5,
                                                       client=c)),
    ):
        # A cluster of its own for each fit: the peaks are that fit's.
        cluster, client = cluster_of(workers, max(1, args.threads // workers), memory_limit="700MB")
        try:
            X, y = dask_data(n, n // 16)
            est = make(client)
            with PeakMemory(client) as mem:
                t = timed(lambda: est.fit(X, y))
            sample = X[:50_000].compute(), y[:50_000].compute()
            print(f"4M x 20 float64 on {workers} workers of 700 MB, {name}: {t:.1f} s, R2 {est.score(*sample):.4f},"
                  f" peak {mem.text()}")
        finally:
            client.close()
            cluster.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=lambda s: [int(v) for v in s.split(",")], default=[1_000_000, 4_000_000])
    p.add_argument("--workers", type=lambda s: [int(v) for v in s.split(",")], default=[1, 2, 4])
    p.add_argument("--threads", type=int, default=min(12, os.cpu_count() or 1),
                   help="threads in all (default: 12, or the machine's cores if fewer)")
    p.add_argument("--stages", type=int, default=20)
    p.add_argument("--depth", type=int, default=6)
    p.add_argument("--memory-target", action="store_true")
    p.add_argument("--no-sizes", action="store_true")
    p.add_argument("--no-round-trip", action="store_true")
    args = p.parse_args()
    # No more workers than threads: a worker has one at least.
    args.workers = [w for w in args.workers if w <= args.threads] or [1]
    if args.memory_target:
        memory_target(args)
        return
    if not args.no_sizes:
        run_sizes(args)
    if not args.no_round_trip:
        round_trip(args)


if __name__ == "__main__":
    main()
