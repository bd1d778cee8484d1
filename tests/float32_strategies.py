"""Hypothesis element strategies for float32 arrays.

Every value drawn is a float32 value, so an array holds exactly what was drawn: Hypothesis
refuses (since 6.1xx) an element that its array's dtype would round, such as 3e38 or 1e-45.
Subnormal values are drawn only where a strategy names them among its special values."""
import numpy as np
from hypothesis import strategies as st

HUGE = float(np.float32(3e38))  # finite, and its square overflows
SMALLEST_SUBNORMAL = float(np.nextafter(np.float32(0), np.float32(1)))


def float32_values(low, high, specials=()):
    """Mostly values in [low, high], then `specials` (each rounded to float32), then any finite
    or infinite float32 value that is not subnormal."""
    return st.one_of(
        st.floats(low, high, width=32, allow_subnormal=False),
        st.sampled_from([float(np.float32(value)) for value in specials]),
        st.floats(width=32, allow_subnormal=False),
    )
