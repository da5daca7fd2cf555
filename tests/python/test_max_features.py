import numpy as np
import pytest

import qmv._qmv_native as native

FACTORIES = ["_max_features_sqrt", "_max_features_log2", "_max_features_all",
             "_max_features_int", "_max_features_float"]

SIGNATURES = {
    "_max_features_sqrt": "def _max_features_sqrt() -> qmv._qmv_native.MaxFeaturesSpec",
    "_max_features_log2": "def _max_features_log2() -> qmv._qmv_native.MaxFeaturesSpec",
    "_max_features_all": "def _max_features_all() -> qmv._qmv_native.MaxFeaturesSpec",
    "_max_features_int": "def _max_features_int(v: int) -> qmv._qmv_native.MaxFeaturesSpec",
    "_max_features_float": "def _max_features_float(v: float) -> qmv._qmv_native.MaxFeaturesSpec",
}


def make_all():
    return [native._max_features_sqrt(), native._max_features_log2(), native._max_features_all(),
            native._max_features_int(4), native._max_features_float(0.5)]


def test_factories_are_registered_on_the_module_right_after_the_class_in_order():
    keys = list(native.__dict__)
    expected = ["Node", "QMVModel", "MaxFeaturesSpec", *FACTORIES,
                "RandomForestModel", "GradientBoostingModel"]
    present = [name for name in expected if name in keys]
    assert [k for k in keys if k in expected] == present
    # The class and its five factories are contiguous.
    start = keys.index("MaxFeaturesSpec")
    assert keys[start:start + 6] == ["MaxFeaturesSpec", *FACTORIES]
    for name in FACTORIES:
        assert not hasattr(native.MaxFeaturesSpec, name)


@pytest.mark.parametrize("name", FACTORIES)
def test_signatures_and_no_docstring(name):
    (overload,) = getattr(native, name).__nb_signature__
    text, doc, _defaults = overload
    assert text == SIGNATURES[name]
    assert doc is None


def test_each_call_returns_a_new_spec_object():
    first, second = make_all(), make_all()
    for a, b in zip(first, second):
        assert type(a) is native.MaxFeaturesSpec
        assert a is not b
    assert len({id(obj) for obj in first + second}) == 10
    assert native._max_features_sqrt() is not native._max_features_sqrt()


def test_spec_has_no_constructor():
    with pytest.raises(TypeError, match="MaxFeaturesSpec: no constructor defined!"):
        native.MaxFeaturesSpec()
    with pytest.raises(TypeError, match="no constructor defined!"):
        native.MaxFeaturesSpec(3)


def test_spec_exposes_no_fields():
    spec = native._max_features_int(3)
    for field in ("kind", "int_value", "fraction"):
        assert not hasattr(spec, field)
    with pytest.raises(AttributeError):
        spec.kind = 1


@pytest.mark.parametrize("value", [4, -3, 0, 2**31 - 1, -2**31, True, np.int64(7), np.int32(-2)])
def test_int_factory_accepts_32_bit_integers(value):
    assert type(native._max_features_int(value)) is native.MaxFeaturesSpec


def test_int_factory_takes_v_by_keyword():
    assert type(native._max_features_int(v=4)) is native.MaxFeaturesSpec
    with pytest.raises(TypeError):
        native._max_features_int(n=4)


@pytest.mark.parametrize("value", [3.0, 1.5, np.float64(2.0), 2**31, -2**31 - 1, "3", None])
def test_int_factory_refuses_floats_out_of_range_and_other_types(value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        native._max_features_int(value)


@pytest.mark.parametrize("value", [0.5, 1.5, -1.0, float("nan"), float("inf"), 1e300,
                                   3, True, np.float32(0.25), np.int64(2)])
def test_float_factory_accepts_anything_convertible_to_float(value):
    assert type(native._max_features_float(value)) is native.MaxFeaturesSpec
    assert type(native._max_features_float(v=value)) is native.MaxFeaturesSpec


@pytest.mark.parametrize("value", ["0.5", None, [0.5]])
def test_float_factory_refuses_non_numbers(value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        native._max_features_float(value)


@pytest.mark.parametrize("name", ["_max_features_sqrt", "_max_features_log2", "_max_features_all"])
def test_argument_free_factories_refuse_arguments(name):
    with pytest.raises(TypeError):
        getattr(native, name)(1)


def test_int_and_float_factories_require_v():
    with pytest.raises(TypeError):
        native._max_features_int()
    with pytest.raises(TypeError):
        native._max_features_float()
