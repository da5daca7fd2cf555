"""Pickling of estimators that hold fitted native models.

The native models do not pickle by themselves. An estimator using
:class:`PicklableNative` replaces each fitted native model in its pickled
state by a ``(kind, bytes)`` pair: the model's
saved state, which holds its settings, its fitted attributes and every tree
node by node, but none of the training data. Unpickling loads the bytes back
into a new native model; nothing is refitted. The bytes are checked in full
when they are loaded, so a truncated or corrupted pickle raises
``ValueError`` instead of giving a broken model.

Objects that are views into a native model (a tree's root node, a forest's
list of trees) are never pickled: attributes named in ``derived_attrs`` are
dropped from the state and read again from the loaded model.

This works for everything built on pickling: ``pickle`` (all protocols),
``joblib.dump``/``joblib.load``, ``copy.deepcopy`` and the process-based
parallel back ends of joblib and dask.
"""

from . import _qmv_engine, _qmv_native

__all__ = [
    "PicklableNative",
    "dump_native",
    "load_native",
    "NATIVE_STATE_KEY",
]

# Key of the packed native models in a pickled estimator's state.
NATIVE_STATE_KEY = "__qmv_native_state__"

# Attributes that hold native models, and attributes that are views into
# them: name -> (attribute holding the model, attribute of the model).
DEFAULT_NATIVE_ATTRS = ("native_model_",)
DEFAULT_DERIVED_ATTRS = {
    "tree_": ("native_model_", "root"),
    "estimators_": ("native_model_", "estimators_"),
}

_KIND_OF_TYPE = {
    _qmv_native.QMVModel: "tree",
    _qmv_native.RandomForestModel: "forest",
    _qmv_native.GradientBoostingModel: "boosting",
}

_LOADERS = {
    "tree": _qmv_engine.load_tree,
    "forest": _qmv_engine.load_forest,
    "boosting": _qmv_engine.load_boosting,
}


def _native_kind(obj):
    for cls, kind in _KIND_OF_TYPE.items():
        if isinstance(obj, cls):
            return kind
    return None


def dump_native(model):
    """Save a native model as a ``(kind, bytes)`` pair.

    ``kind`` is ``"tree"``, ``"forest"`` or ``"boosting"``; ``bytes`` is the
    model's saved state (see docs/model_format.md).
    """
    kind = _native_kind(model)
    if kind is None:
        raise TypeError(f"not a native model: {type(model).__name__}")
    return kind, _qmv_engine.dump(model)


def load_native(kind, blob):
    """A new native model from a ``(kind, bytes)`` pair made by :func:`dump_native`.

    Raises ValueError for an unknown kind, for bytes of another kind of
    model and for bytes that do not hold a sound saved model.
    """
    loader = _LOADERS.get(kind) if isinstance(kind, str) else None
    if loader is None:
        raise ValueError(f"unknown native model kind: {kind!r}")
    if not isinstance(blob, bytes):
        try:
            blob = bytes(memoryview(blob))
        except TypeError:
            raise ValueError(
                f"saved native model must be bytes-like, not {type(blob).__name__}"
            ) from None
    return loader(blob)


def _holds_native(value):
    if _native_kind(value) is not None or isinstance(value, _qmv_native.Node):
        return True
    if isinstance(value, (list, tuple)):
        return any(_native_kind(v) is not None or isinstance(v, _qmv_native.Node) for v in value)
    return False


def pack_state(state, native_attrs=DEFAULT_NATIVE_ATTRS, derived_attrs=None):
    """A copy of an instance state with its native models saved as bytes.

    Attributes named in ``derived_attrs`` are dropped; any other attribute
    that still holds a native object raises TypeError, since it could not be
    restored.
    """
    if derived_attrs is None:
        derived_attrs = DEFAULT_DERIVED_ATTRS
    state = dict(state)
    models = {}
    for name in native_attrs:
        if name in state and state[name] is not None:
            models[name] = dump_native(state.pop(name))
    derived = [name for name in derived_attrs if name in state]
    for name in derived:
        del state[name]
    for name, value in state.items():
        if _holds_native(value):
            raise TypeError(
                f"attribute {name!r} holds a native object that cannot be pickled; "
                "list it in native_attrs or derived_attrs"
            )
    if models or derived:
        state[NATIVE_STATE_KEY] = {"models": models, "derived": derived}
    return state


def unpack_state(state, derived_attrs=None):
    """Split a pickled state into plain attributes and a restore step.

    Returns ``(plain_state, restore)``; ``restore(obj)`` loads the native
    models into ``obj`` and rebuilds the derived attributes. Raises
    ValueError for a malformed packed entry.
    """
    if derived_attrs is None:
        derived_attrs = DEFAULT_DERIVED_ATTRS
    if not isinstance(state, dict) or NATIVE_STATE_KEY not in state:
        return state, lambda obj: None
    state = dict(state)
    packed = state.pop(NATIVE_STATE_KEY)
    if not isinstance(packed, dict) or not isinstance(packed.get("models"), dict):
        raise ValueError("malformed saved native state")
    models = {}
    for name, entry in packed["models"].items():
        if not isinstance(name, str) or not isinstance(entry, tuple) or len(entry) != 2:
            raise ValueError("malformed saved native model entry")
        models[name] = load_native(*entry)
    derived = packed.get("derived", [])
    if not isinstance(derived, list) or not all(isinstance(n, str) for n in derived):
        raise ValueError("malformed list of derived attributes")

    def restore(obj):
        for name, model in models.items():
            obj.__dict__[name] = model
        for name in derived:
            source = derived_attrs.get(name)
            if source is None:
                raise ValueError(f"no rule to rebuild attribute {name!r}")
            holder, attr = source
            if holder in obj.__dict__ and not isinstance(
                getattr(type(obj), name, None), property
            ):
                obj.__dict__[name] = getattr(obj.__dict__[holder], attr)

    return state, restore


class PicklableNative:
    """Mixin: pickling of fitted native models through their saved state.

    Put it before ``BaseEstimator`` in the bases, so that scikit-learn's own
    ``__getstate__``/``__setstate__`` still run::

        class _NativeEstimator(PicklableNative, BaseEstimator): ...

    ``_native_attrs`` names the attributes holding native models and
    ``_derived_attrs`` the attributes that are views into them (see
    :data:`DEFAULT_DERIVED_ATTRS`); subclasses may override both.
    """

    _native_attrs = DEFAULT_NATIVE_ATTRS
    _derived_attrs = DEFAULT_DERIVED_ATTRS

    def __getstate__(self):
        base = getattr(super(), "__getstate__", None)
        state = base() if base is not None else self.__dict__
        return pack_state(state, self._native_attrs, self._derived_attrs)

    def __setstate__(self, state):
        plain, restore = unpack_state(state, self._derived_attrs)
        base = getattr(super(), "__setstate__", None)
        if base is not None:
            base(plain)
        else:
            self.__dict__.update(plain)
        restore(self)
