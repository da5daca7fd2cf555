"""The steps of a fit in parts, as messages between the driver and the
workers.

Each worker's part of a fit (``_dask_parts._PartActor``) is held here under
its (fit, part) key, and a handler of the worker's own server answers the
driver's steps for it: the merges handed over, the part's next posts back.
The driver's side is a coroutine of the client's event loop, where the
answers arrive. Only Dask's own server and connections are used.
"""

import asyncio
import pickle
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor

import distributed
from distributed.protocol import to_serialize

_STEP_HANDLER = "qmv_part_step"
# The parts of fits on this worker, by (fit, part), for the step handler.
_PARTS = weakref.WeakValueDictionary()
_steps_lock = threading.Lock()
_steps = None  # the threads steps wait on, made with the first part


def hold_part(key, part):
    """Lets the worker's server answer the steps of ``part`` (with a
    ``step(merges, patience)`` method) under ``key``, for as long as the
    part lives. A step waits on a thread of its own, so the worker's event
    loop never does."""
    global _steps
    worker = distributed.get_worker()
    with _steps_lock:
        if _steps is None:
            _steps = ThreadPoolExecutor(thread_name_prefix="qmv-part-steps")
        worker.handlers.setdefault(_STEP_HANDLER, _step)
        _PARTS[key] = part


async def _step(fit=None, part=None, merges=(), patience=0.0):
    """One step of a part: (posts, ended, idle), or what the part's fit
    raised, pickled (an error in a handler would be logged by the worker as
    its own)."""
    try:
        held = _PARTS.get((fit, part))
        if held is None:
            raise LookupError(f"part {part} of the fit is not on this worker")
        posts, ended, idle = await asyncio.get_running_loop().run_in_executor(
            _steps, held.step, list(merges), patience
        )
        # As frames of their own, which the message's encoding does not copy.
        return {"posts": to_serialize(posts), "ended": ended, "idle": idle}
    except Exception as error:  # noqa: BLE001 - raised again on the driver's side
        return {"error": pickle.dumps(error)}


def step_call(client, fit, address, part):
    """Part ``part``'s step as the driver calls it, ``call(merges,
    patience)``: a coroutine of the client's event loop giving (posts,
    ended, idle), raising what the part's fit raised, or the connection's
    error when the worker is lost."""
    pool = client.rpc

    async def call(merges, patience):
        answer = await pool(address).qmv_part_step(
            fit=fit, part=part, merges=[to_serialize(m) for m in merges], patience=patience
        )
        if "error" in answer:
            raise pickle.loads(answer["error"])
        return answer["posts"], answer["ended"], answer["idle"]

    return call
