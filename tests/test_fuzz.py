"""Every function called with generated arguments of right and wrong kinds, by position and by
keyword. A call returns a new float32 array or raises one of the exceptions the boundary
documents (or the caller's own exception, raised by an argument's __index__ or __float__); it
leaves its arguments as they were, holds no reference to them afterwards, and writes nothing to
stderr but the diagnostic line of an internal failure.

KELVANO_FUZZ_EXAMPLES sets the number of examples per function (120 by default, which keeps the
whole file to a few seconds); raise it for a longer run."""
import gc
import inspect
import io
import os
import re
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import kelvano
from conftest import address_space_headroom, internal_failure_type
from float32_strategies import HUGE, SMALLEST_SUBNORMAL, float32_values

F32, I64 = np.float32, np.int64
INTERNAL_FAILURE = internal_failure_type()
EXAMPLES = int(os.environ.get("KELVANO_FUZZ_EXAMPLES", "120"))

# Dimensions of every result.
RESULT_NDIM = {
    "generate_uniform_directions": 2,
    "generate_2d_directions": 2,
    "generate_multiview_directions": 2,
    "generate_spherical_grid_directions": 2,
    "normalize_directions": 2,
    "compute_ect_points_forward": 3,
    "compute_ect_points_backward": 2,
    "compute_ect_points_derivative_forward": 3,
    "compute_ect_points_derivative_backward": 2,
    "compute_ect_edges_forward": 3,
    "compute_ect_edges_backward": 2,
    "compute_ect_faces_forward": 3,
    "compute_ect_faces_backward": 2,
    "compute_ect_channels_forward": 4,
    "compute_ect_channels_backward": 2,
    "compute_fast_ect": 2,
    "compute_fast_ect_batched": 3,
    "compute_ect_points_forward_parallel": 3,
    "compute_ect_points_backward_parallel": 2,
    "compute_fast_ect_parallel": 2,
    "compute_fast_ect_batched_parallel": 3,
    "compute_ect_channels_forward_parallel": 4,
    "compute_node_heights_batch_parallel": 3,
    "compute_ect_batch_parallel": 3,
    "generate_lin": 1,
    "compute_node_heights": 2,
}

# The messages a check may raise.
VALUE_ERRORS = re.compile(
    r"(dim_size|resolution) must be >= [12]|(batch|channels)\[\d+\]=-?\d+ is out of range \[0, \d+\)"
)


SCALARS = ["dim_size", "max_channels", "resolution", "num_thetas", "num_phis", "d", "seed", "radius", "scale"]


class Boom(Exception):
    """Raised by the test's own __index__ and __float__ hooks: it must reach the caller as is."""


class Hook:
    """A number given through __index__ or __float__ (in the subclasses), which returns `value`
    (of any type) or raises `error`."""

    def __init__(self, value=None, error=None):
        self.value, self.error = value, error

    def give(self):
        if self.error is not None:
            raise self.error
        return self.value

    def __repr__(self):
        return f"{type(self).__name__}({self.value!r}, {self.error!r})"


class Index(Hook):
    __index__ = Hook.give


class Float(Hook):
    __float__ = Hook.give


class Tagged(np.ndarray):
    """A subclass of ndarray, accepted like its base class."""


# ---- what each parameter takes, with sizes that agree across one call ----


@st.composite
def sizes(draw):
    n = draw(st.integers(0, 4))
    return dict(
        n=n,
        d=draw(st.integers(0, 3)),
        t=draw(st.integers(0, 4)),
        g=draw(st.integers(1, 3)),
        q=draw(st.integers(1, 3)),
        # Edges and faces need nodes to point at.
        e=draw(st.integers(0, 3)) if n else 0,
        f=draw(st.integers(0, 2)) if n else 0,
        b=draw(st.integers(0, 2)),
        p=draw(st.integers(0, 3)),
        m=draw(st.integers(0, 3)),
        extra=draw(st.integers(0, 1)),
    )


floats = float32_values(-2, 2, [np.nan, np.inf, -np.inf, 0.0, -0.0, HUGE, SMALLEST_SUBNORMAL])


def valid_value(draw, name, param, s):
    """A value of the right kind for `param`, consistent with the sizes `s`."""
    f32 = lambda *shape: draw(hnp.arrays(F32, shape, elements=floats))  # noqa: E731
    index = lambda shape, bound: draw(hnp.arrays(I64, shape, elements=st.integers(0, bound - 1)))  # noqa: E731
    n, d, t, g, q = s["n"], s["d"], s["t"], s["g"], s["q"]
    if param == "nh":
        return f32(n, d)
    if param == "batch":
        return index(n + s["extra"], g)
    if param == "channels":
        return index(n + s["extra"], q)
    if param == "lin":
        return f32(t)
    if param == "edge_index":
        return index((2, s["e"]), max(n, 1))
    if param == "face":
        return index((3, s["f"]), max(n, 1))
    if param == "grad_output":
        return f32(g, d, t, q) if name == "compute_ect_channels_backward" else f32(g, t, d)
    if param == "x":
        return f32(n, s["p"]) if name == "compute_node_heights" else f32(s["b"], n, s["p"])
    if param == "v":
        return f32(s["p"], s["m"])
    if param == "dim_size":
        return g
    if param == "max_channels":
        return q
    if param == "resolution":
        return draw(st.integers(2 if name == "compute_ect_batch_parallel" else 1, 5))
    if param in ("num_thetas", "num_phis", "d"):
        return draw(st.integers(0, 5))
    if param == "seed":
        return draw(st.integers(0, 2**64 - 1))
    if param in ("radius", "scale"):
        return draw(floats)
    raise AssertionError(f"no strategy for {param}")


def relayout(draw, a):
    """The same values in another layout or array type: Fortran order, strided, reversed,
    unaligned, read-only, a subclass, a masked array, or int64 as the equivalent long long."""
    if not isinstance(a, np.ndarray):
        return a
    how = draw(
        st.sampled_from(
            ["as is", "fortran", "strided", "reversed", "unaligned", "read-only", "subclass", "masked", "longlong"]
        )
    )
    if how == "fortran":
        return np.asfortranarray(a)
    if how == "strided":
        wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1] + 1,), a.dtype)
        wide[..., 1::2] = a
        return wide[..., 1::2]
    if how == "reversed":
        flipped = np.flip(a).copy()
        return np.flip(flipped)
    if how == "unaligned":
        raw = np.zeros(a.nbytes + 1, np.uint8)
        out = raw[1:].view(a.dtype).reshape(a.shape)
        out[...] = a
        return out
    if how == "read-only":
        out = a.copy()
        out.flags.writeable = False
        return out
    if how == "subclass":
        return a.view(Tagged)
    if how == "masked":
        return np.ma.masked_array(a)
    if how == "longlong" and a.dtype == I64:
        return a.astype(np.longlong)
    return a


# Counts so large that a result built from them is either empty or far too big to allocate, so
# that they fail at once instead of filling memory.
huge_counts = st.sampled_from([2**40, 2**61, 2**62, 2**63, 2**64 - 1])
out_of_range_ints = st.sampled_from([-1, -(2**63), 2**64, 2**100, -(2**100)])
DTYPES = ["f2", "f4", "f8", "i1", "i4", "i8", "u8", "?", "c8", "O", "U3", "M8[s]", ">f4", ">i8", "V4", "i4,f4"]


@st.composite
def wrong_arrays(draw):
    """Arrays of any element type and number of dimensions (0 to 5), some of them empty."""
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=5, min_side=0, max_side=3))
    array = np.zeros(shape, draw(st.sampled_from(DTYPES)))
    return relayout(draw, array) if array.ndim and array.dtype.kind not in "OUMV" else array


@st.composite
def right_kind_arrays(draw):
    """Arrays of an accepted type with contents that need not fit the other arguments."""
    shape = draw(hnp.array_shapes(min_dims=1, max_dims=4, min_side=0, max_side=3))
    if draw(st.booleans()):
        array = draw(hnp.arrays(F32, shape, elements=floats))
    else:
        values = st.one_of(st.integers(-2, 4), st.integers(-(2**63), 2**63 - 1))
        array = draw(hnp.arrays(I64, shape, elements=values))
    return relayout(draw, array)


def broadcast_arrays():
    """Views with a zero stride: every entry is the same element."""
    return st.sampled_from(
        [np.broadcast_to(F32(0.5), (3, 2)), np.broadcast_to(I64(0), (4,)), np.broadcast_to(I64(0), (2, 3))]
    )


anything = st.one_of(
    wrong_arrays(),
    right_kind_arrays(),
    broadcast_arrays(),
    st.integers(0, 5),
    huge_counts,
    out_of_range_ints,
    st.booleans(),
    floats,
    st.sampled_from([1e300, 1e40, 2**1024, -(2**1024)]),
    st.sampled_from([None, "3", b"3", [], [1.0, 2.0], [[1, 2]], (1,), {}, object(), 1j]),
    st.sampled_from([np.int64(2), np.uint64(2**64 - 1), np.int8(-1), np.float32(2.5), np.float64(np.nan), np.bool_(True)]),
    st.sampled_from([np.array(3), np.array(2.5, F32), np.array([1], I64)]),
    st.builds(Index, st.one_of(st.integers(0, 5), huge_counts, out_of_range_ints, st.just(1.5))),
    st.builds(Float, st.one_of(floats, st.just("nan"))),
    st.builds(
        lambda cls, error: cls(error=error),
        st.sampled_from([Index, Float]),
        st.sampled_from([TypeError, ValueError, OverflowError, Boom]).map(lambda error: error("bad")),
    ),
)


@st.composite
def calls(draw, name):
    """(args, kwargs, values, valid): a call of `name` whose arguments (`values`, by parameter)
    are valid unless some were replaced by anything at all; given in a random mix of positions
    and keywords, sometimes with a parsing fault."""
    params = list(inspect.signature(getattr(kelvano, name)).parameters)
    s = draw(sizes())
    values = {}
    valid = True
    for param in params:
        if param == "scale" and draw(st.booleans()):
            continue  # left to its default
        if draw(st.integers(0, 6)) == 0:
            values[param] = draw(anything)
            valid = False
        else:
            values[param] = relayout(draw, valid_value(draw, name, param, s))
    given_params = [p for p in params if p in values]
    # Positional arguments are a prefix of the parameters that are given.
    prefix = 0
    while prefix < len(params) and params[prefix] in values:
        prefix += 1
    n_positional = draw(st.integers(0, prefix))
    args = [values[p] for p in params[:n_positional]]
    keywords = draw(st.permutations(given_params[n_positional:]))
    kwargs = {p: values[p] for p in keywords}
    fault = draw(st.sampled_from([None] * 8 + ["extra positional", "unknown keyword", "twice", "missing"]))
    if fault == "extra positional":
        args = [values.get(p, 1.0) for p in params] + [0]
    elif fault == "unknown keyword":
        kwargs[draw(st.sampled_from(["n", "Scale", "nh_", "\udc80"]))] = 1
    elif fault == "twice" and args:
        kwargs[params[0]] = args[0]
    elif fault == "missing" and kwargs:
        kwargs.pop(next(iter(kwargs)))
    else:
        fault = None
    return args, kwargs, values, valid and fault is None


def snapshot(value):
    """What must not change: the reference count of an argument that the test alone holds (not of
    None, small ints and other shared objects) and the bytes of an array argument."""
    if not isinstance(value, (np.ndarray, Hook, list)):
        return None
    content = value.tobytes() if isinstance(value, np.ndarray) and value.dtype.kind not in "OV" else None
    return sys.getrefcount(value), content


@pytest.mark.parametrize("name", list(RESULT_NDIM))
@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_any_arguments_give_an_array_or_a_documented_exception(name, data):
    assert list(RESULT_NDIM) == kelvano.__all__
    args, kwargs, values, valid = data.draw(calls(name))
    function = getattr(kelvano, name)
    arguments = list(args) + list(kwargs.values())
    # A collection during the call could free garbage that refers to an argument and change its
    # count, so the collector waits until the counts are taken.
    gc.disable()
    before = [snapshot(a) for a in arguments]
    captured, stderr = io.StringIO(), sys.stderr
    sys.stderr = captured
    outcome = None
    try:
        # Counts are small or hopelessly large; this keeps a mistake from filling the machine.
        with address_space_headroom(2 << 30):
            result = function(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001 - InternalFailure is a BaseException
        outcome = exc
        outcome.__traceback__ = None  # its frames refer to the arguments
    finally:
        sys.stderr = stderr
        after = [snapshot(a) for a in arguments]
        gc.enable()
    assert after == before, "an argument was changed or kept"

    diagnostic = captured.getvalue()
    event(f"{'valid' if valid else 'faulty'} call: {type(outcome).__name__ if outcome else 'result'}")
    if outcome is None:
        assert type(result) is np.ndarray and result.dtype == F32
        assert result.ndim == RESULT_NDIM[name]
        assert result.flags.writeable and not result.flags.owndata
        assert type(result.base).__name__ == "_ResultHolder"
        assert diagnostic == ""
        return
    # A valid call fails only when its result cannot be allocated.
    assert not valid or isinstance(outcome, MemoryError), repr(outcome)
    if type(outcome) is INTERNAL_FAILURE:
        assert diagnostic.startswith("kelvano: internal failure")
        assert diagnostic.count("\n") == 1 and diagnostic.rstrip().endswith(str(outcome))
        return
    assert diagnostic == ""
    hooks = [a.error for a in arguments if isinstance(a, Hook) and a.error is not None]
    if any(outcome is error for error in hooks):
        return  # the caller's own exception, unchanged
    assert type(outcome) in (TypeError, OverflowError, ValueError, MemoryError), repr(outcome)
    if type(outcome) is TypeError:
        assert str(outcome).startswith(("argument '", f"{name}() ")), str(outcome)
    if type(outcome) is ValueError and not VALUE_ERRORS.fullmatch(str(outcome)):
        # Not a check of ours: NumPy's own conversion of an array given for a number.
        assert any(isinstance(values.get(p), np.ndarray) for p in SCALARS), str(outcome)
