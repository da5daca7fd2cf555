"""Driving a fit spread over parts of its rows.

Every part runs the same fit on its own rows (``_qmv_engine.PartFit``) and
stops wherever it needs a value of all the rows, posting its own part's;
the driver matches the parts' posts (``_qmv_engine.PartRounds``), merges
them and hands every part the merges. Parts are asked for their posts
concurrently: ``call(part, merges, patience)`` is one step of a part (a
message to its worker).
"""

import asyncio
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


# The merges kept for a part started again, at most (bytes): past it, a
# lost part fails the fit.
LOG_LIMIT = 2 << 30


def _fit_failure(error):
    """What a part's own fit raised: the same in any part, so starting the
    part again cannot help (a lost worker raises anything else)."""
    return isinstance(error, (ValueError, TypeError, MemoryError, PartsStalled))


def _merge_alone(merged, stream, seq):
    """The merge of (stream, seq) among the merges handed out with it."""
    for s, q, one in _qmv_engine.split_posts(merged):
        if (s, q) == (stream, seq):
            return one
    raise KeyError((stream, seq))


async def drive(n_parts, call, stall_after=3600.0, restart=None, restarts=3):
    """Runs the parts' steps until every part's fit has ended.

    A coroutine: ``call(part, merges, patience)`` returns an awaitable of
    the part's (posts, ended, idle), and the steps of all the parts are in
    flight together.

    With ``restart``, a part whose step fails for any other reason than its
    fit's own failure (its worker was lost) is started again by
    ``restart(part)`` (run on a thread of its own) and replayed: every merge
    it had is handed back to it as it posts again (the fit is the same, so
    it posts the same), and it joins the others where they are. At most
    ``restarts`` times in all, and while the merges kept stay below
    LOG_LIMIT.

    Raises PartsStalled when no part has posted for ``stall_after``
    seconds, and what a part's fit raised, as it raised it.
    """
    loop = asyncio.get_running_loop()
    rounds = _qmv_engine.PartRounds(n_parts)
    log = {}  # (stream, step) -> the merges handed out with it, for parts started again
    logged = 0
    replaying = set()  # parts started again that have not caught up yet
    answers = [[] for _ in range(n_parts)]
    calls = {}
    owner = {}  # task -> part

    def ask(p, merges, patience):
        task = asyncio.ensure_future(call(p, merges, patience))
        calls[p] = task
        owner[task] = p

    for p in range(n_parts):
        ask(p, [], LONG)
    ended = set()
    idle = set()  # parts whose every thread waits for merges: asked again once merges come
    heard = last_event = time.monotonic()
    try:
        while len(ended) < n_parts:
            now = time.monotonic()
            if now - heard > stall_after:
                raise PartsStalled(
                    f"no part of the fit has posted for {stall_after:.0f} s; "
                    f"{len(ended)} of {n_parts} parts have ended"
                )
            done = set()
            if calls:
                done, _ = await asyncio.wait(
                    set(calls.values()), timeout=max(0.0, stall_after - (now - heard)) + 0.001,
                    return_when=asyncio.FIRST_COMPLETED,
                )
            else:
                # Every part idle and nothing to hand over: a part may have a
                # thread that had not reduced yet when it said it was idle,
                # so every part is asked again after a moment.
                await asyncio.sleep(max(0.0, RECHECK - (now - last_event)))
                idle.clear()
            for task in done:
                p = owner.pop(task)
                del calls[p]
                try:
                    posts, finished, quiet = task.result()
                except Exception as error:
                    if restart is None or _fit_failure(error) or restarts <= 0 or log is None:
                        raise
                    restarts -= 1
                    await loop.run_in_executor(None, restart, p)
                    rounds.forget(p)
                    replaying.add(p)
                    answers[p] = []
                    idle.discard(p)
                    ask(p, [], LONG)
                    continue
                last_event = time.monotonic()
                if _qmv_engine.count_posts(posts):
                    heard = last_event
                if p in replaying:
                    # A part started again: what it had, it has again.
                    fresh = []
                    for stream, seq, one in _qmv_engine.split_posts(posts):
                        if log and (stream, seq) in log:
                            answers[p].append(_merge_alone(log[(stream, seq)], stream, seq))
                        else:
                            fresh.append(one)
                    if fresh and len(fresh) == _qmv_engine.count_posts(posts):
                        replaying.discard(p)  # caught up: it posts nothing it had before
                    merged_parts = [rounds.add(p, one) for one in fresh]
                else:
                    merged_parts = [rounds.add(p, posts)]
                for merged in merged_parts:
                    keys = _qmv_engine.post_keys(merged)
                    if not keys:
                        continue
                    if log is not None and restart is not None:
                        for key in keys:
                            log[key] = merged
                        logged += len(merged)
                        if logged > LOG_LIMIT:
                            log = None  # too much kept: a lost part now fails the fit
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
                ask(q, answers[q], BRIEF if waiting else LONG)
                answers[q] = []
    finally:
        for task in calls.values():
            task.cancel()
