"""Driving a fit spread over parts of its rows.

Every part runs the same fit on its own rows (``_qmv_engine.PartFit``) and
stops wherever it needs a value of all the rows, posting its own part's;
the driver matches the parts' posts (``_qmv_engine.PartRounds``), merges
them and hands every part the merges. Parts are asked for their posts
concurrently: ``call(part, merges, patience)`` starts one step of a part and
returns a handle with ``done()`` and ``result()`` (a Dask actor call, or a
thread's future).
"""

import time

from . import _qmv_engine

# How long a step may wait for a part's next posts: briefly when all it has
# posted waits for the other parts' (it is asked again as soon as merges
# come), longer when it is at work.
BRIEF, LONG = 0.002, 0.2
# How long the driver waits, with every part idle and nothing to hand
# over, before asking them all again.
RECHECK = 0.02


class PartsStalled(RuntimeError):
    """No part of a fit in parts posted anything for longer than allowed."""


def drive(n_parts, call, stall_after=3600.0):
    """Runs the parts' steps until every part's fit has ended.

    Raises PartsStalled when no part has posted for ``stall_after``
    seconds, and what a part's fit raised, as it raised it.
    """
    rounds = _qmv_engine.PartRounds(n_parts)
    answers = [[] for _ in range(n_parts)]
    calls = {p: call(p, [], LONG) for p in range(n_parts)}
    ended = set()
    idle = set()  # parts whose every thread waits for merges: asked again once merges come
    heard = last_event = time.monotonic()
    pause = 0.00005
    while len(ended) < n_parts:
        done = [p for p, handle in calls.items() if handle.done()]
        if not done:
            now = time.monotonic()
            if now - heard > stall_after:
                raise PartsStalled(
                    f"no part of the fit has posted for {stall_after:.0f} s; "
                    f"{len(ended)} of {n_parts} parts have ended"
                )
            if not calls and now - last_event > RECHECK:
                # A part may have a thread that had not reduced yet when it
                # said it was idle: every part is asked again.
                idle.clear()
            else:
                time.sleep(pause)
                pause = min(pause * 2, 0.002)
                if calls or idle != set(range(n_parts)) - ended:
                    continue
        pause = 0.00005
        for p in done:
            posts, finished, quiet = calls.pop(p).result()
            last_event = time.monotonic()
            if _qmv_engine.count_posts(posts):
                heard = last_event
            merged = rounds.add(p, posts)
            if _qmv_engine.count_posts(merged):
                for q in range(n_parts):
                    if q not in ended:
                        answers[q].append(merged)
                        idle.discard(q)
            if finished:
                ended.add(p)
            elif quiet:
                idle.add(p)
            else:
                idle.discard(p)
        for q in range(n_parts):
            if q in ended or q in calls or (q in idle and not answers[q]):
                continue
            waiting = not answers[q] and rounds.waiting(q) > 0
            calls[q] = call(q, answers[q], BRIEF if waiting else LONG)
            answers[q] = []
