"""The defaults that kelvano_shapes and kelvano_torch share, in one place (re-exported by
`_backend`); a module of its own, so that every module of the package can import it."""

# The steepness of the smoothed step where a caller gives none: kelvano's own default for the
# point, graph and mesh transforms, and a near-hard count for the channel transform.
DEFAULT_SCALE = 50.0
DEFAULT_CHANNEL_SCALE = 500.0

# The direction generators by name, as `directions` takes them.
DIRECTION_KINDS = ("uniform", "multiview", "2d", "spherical_grid")
