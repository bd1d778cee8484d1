"""The layers: `ECTLayer` and `ChannelECTLayer` hold directions and thresholds and compute the
node heights in torch, so that gradients reach the points and learnable directions."""
from __future__ import annotations

import torch
from torch import Tensor, nn

from kelvano_shapes import _backend
from kelvano_torch import _checks
from kelvano_torch._functional import ect_channels, ect_edges, ect_faces, ect_points, thresholds


class _DirectionalLayer(nn.Module):
    directions: Tensor
    thresholds: Tensor

    def __init__(self, directions: Tensor, radius: float, resolution: int, scale: float, learnable: bool):
        super().__init__()
        v = _checks.checked("directions", directions, _checks.FLOATS, (2,)).detach().clone()
        if learnable:
            self.directions = nn.Parameter(v)
        else:
            self.register_buffer("directions", v)
        # In the directions' dtype, as `.double()` would leave them; the grid's float32 values
        # convert exactly, so the kernels see the same thresholds either way.
        self.register_buffer("thresholds", thresholds(radius, resolution).to(v.dtype))
        self.scale = float(scale)
        self.learnable = learnable

    def __prepare_scriptable__(self) -> nn.Module:
        """torch.jit.script calls this on every module it is about to compile: the layers are
        Python over NumPy and torch.library operators, which TorchScript cannot compile (it
        would fail on the first annotation it cannot read)."""
        raise RuntimeError(
            f"kelvano_torch.{type(self).__name__} does not support TorchScript (torch.jit.script); "
            "use torch.compile instead"
        )

    def unit_directions(self) -> Tensor:
        """The directions used for the heights: learnable ones are scaled to unit length in every
        forward pass (so they cannot drift in length), fixed ones are used as given.

        A learnable direction of zero length has no unit direction; it raises a RuntimeError
        instead of filling the result with NaN. (An asynchronous assertion, which
        `torch.compile` keeps in the graph.)"""
        v = _checks.checked("directions", self.directions, _checks.FLOATS, (2,))
        if not self.learnable:
            return v
        norms = v.norm(dim=0, keepdim=True)
        torch._assert_async(
            (norms > 0).all(), "a learnable direction has zero length and cannot be scaled to unit length"
        )
        unit: Tensor = v / norms
        return unit

    def _heights(self, x: Tensor, ndims: tuple[int, ...]) -> Tensor:
        """x @ unit directions, in the layer's dtype (that of its directions), which `x` must have."""
        x = _checks.checked("x", x, _checks.FLOATS, ndims)
        v = self.unit_directions()
        if x.dtype != v.dtype:
            raise TypeError(f"argument 'x': expected dtype {v.dtype}, that of the layer's directions, got {x.dtype}")
        if x.shape[-1] != v.shape[0]:
            raise ValueError(
                f"argument 'x': points have {x.shape[-1]} coordinates but the directions have {v.shape[0]}"
            )
        _checks.checked("thresholds", self.thresholds, _checks.FLOATS, (1,))
        return x @ v

    def extra_repr(self) -> str:
        dim, count = self.directions.shape
        return (
            f"dim={dim}, directions={count}, resolution={len(self.thresholds)}, "
            f"scale={self.scale}, learnable={self.learnable}"
        )


class ECTLayer(_DirectionalLayer):
    """Smoothed Euler Characteristic Transform of a batch of point clouds, graphs or meshes.

    The layer computes node heights `x @ directions` and their smoothed transform at `resolution`
    thresholds from -radius to radius; the result is objects x resolution x D. Gradients reach
    `x` and, if learnable, the directions. Point clouds have second derivatives too (a gradient
    penalty through the layer works); graphs and meshes are first-order only, and a second
    derivative through them raises a RuntimeError. `torch.compile(layer, fullgraph=True)` traces
    the layer whole; TorchScript is not supported.

    The layer's dtype is that of its directions: float32, or float64 after `.double()` (or from
    float64 directions), and `x` must have it. A float64 layer computes the heights and unit
    directions in float64 and the transform in float32 (see `ect_points`): its results and
    gradients are float64 with float32's precision, enough for `torch.autograd.gradcheck` with
    tolerances for float32.

    Parameters
    ----------
    directions
        P x D float32 or float64 tensor, one direction per column (see `directions`). It is
        copied into the layer.
    radius
        The thresholds run from -radius to radius; choose it at least as large as the
        largest absolute height x . direction of your data.
    resolution
        The number of thresholds.
    scale
        Steepness of the smoothed step sigmoid(scale * (threshold - height)); larger is
        closer to the hard count, with steeper (and sparser) gradients.
    learnable
        If True the directions are an `nn.Parameter`, scaled to unit length in every
        forward pass (a direction that reaches zero length raises a RuntimeError); if False
        they are a buffer used as given.

    Examples
    --------
    Four clouds of 100 points in 3-d, 8 learnable directions, 16 thresholds:

    >>> import torch
    >>> import kelvano_torch as kt
    >>> layer = kt.ECTLayer(kt.directions("uniform", 8, dim=3, seed=0), resolution=16, learnable=True)
    >>> layer
    ECTLayer(dim=3, directions=8, resolution=16, scale=50.0, learnable=True)
    >>> clouds = torch.rand(4, 100, 3) - 0.5
    >>> out = layer(clouds)
    >>> out.shape  # cloud, threshold, direction
    torch.Size([4, 16, 8])
    >>> out.square().mean().backward()
    >>> layer.directions.grad.shape
    torch.Size([3, 8])

    A graph: the nodes of all objects stacked, `batch` naming each node's object.

    >>> x = torch.rand(5, 3) - 0.5
    >>> edge_index = torch.tensor([[0, 1, 3], [1, 2, 4]])
    >>> layer(x, torch.tensor([0, 0, 0, 1, 1]), edge_index).shape
    torch.Size([2, 16, 8])
    >>> layer.double()(clouds.double()).dtype
    torch.float64
    """

    def __init__(
        self,
        directions: Tensor,
        radius: float = 1.0,
        resolution: int = 64,
        scale: float = _backend.DEFAULT_SCALE,
        learnable: bool = False,
    ):
        super().__init__(directions, radius, resolution, scale, learnable)

    def forward(
        self,
        x: Tensor,
        batch: Tensor | None = None,
        edge_index: Tensor | None = None,
        face: Tensor | None = None,
        dim_size: int | None = None,
    ) -> Tensor:
        """The transforms of the objects in `x`, objects x resolution x D.

        Parameters
        ----------
        x
            Points in the layer's dtype, either B x N x P, a stack of B clouds of N points
            each (then no other argument is needed; B may be 0, giving a 0 x resolution x D
            result), or N x P, the nodes of all objects stacked.
        batch
            For N x P points, the object of each node (int64, N); None puts all nodes in
            one object.
        edge_index
            2 x E int64 node indices of a graph's edges: the transform counts
            nodes minus edges.
        face
            3 x F int64 node indices of triangles (needs `edge_index`): nodes minus edges
            plus faces.
        dim_size
            The number of objects; by default one more than the largest `batch`
            entry (the number of clouds for a stack, which it must equal if given).
        """
        nh = self._heights(x, (2, 3))
        if x.dim() == 3:
            if batch is not None or edge_index is not None or face is not None:
                raise ValueError("argument 'x': a B x N x P stack of clouds takes no batch, edge_index or face")
            count, n = x.shape[0], x.shape[1]
            if dim_size not in (None, count):
                raise ValueError(f"dim_size must be the number of clouds in the stack ({count}), got {dim_size}")
            nh = nh.reshape(count * n, nh.shape[-1])
            batch, dim_size = torch.arange(count).repeat_interleave(n), count
        else:
            batch, dim_size = _checks.objects(batch, x.shape[0], dim_size)
        if face is not None:
            if edge_index is None:
                raise ValueError("argument 'face': a mesh also needs its edge_index (nodes - edges + faces)")
            return ect_faces(nh, batch, edge_index, face, self.thresholds, dim_size, self.scale)
        if edge_index is not None:
            return ect_edges(nh, batch, edge_index, self.thresholds, dim_size, self.scale)
        return ect_points(nh, batch, self.thresholds, dim_size, self.scale)


class ChannelECTLayer(_DirectionalLayer):
    """Smoothed point transform per object and channel: objects x D x resolution x max_channels.

    Note the layout: the direction axis comes before the threshold axis (`ECTLayer` gives
    objects x resolution x D). Each channel's points are transformed as a separate point set.
    First-order only: a second derivative through the layer raises a RuntimeError. Float64 as
    in `ECTLayer`.

    Parameters
    ----------
    directions
        P x D float32 or float64 tensor, one direction per column (see `directions`).
    max_channels
        The number of channels; every channel index lies in [0, max_channels).
    radius
        The thresholds run from -radius to radius.
    resolution
        The number of thresholds.
    scale
        Steepness of the smoothed step (the default, 500, is close to a hard count).
    learnable
        If True the directions are an `nn.Parameter` kept at unit length (zero
        length raises a RuntimeError); if False a buffer used as given.
    """

    def __init__(
        self,
        directions: Tensor,
        max_channels: int,
        radius: float = 1.0,
        resolution: int = 64,
        scale: float = _backend.DEFAULT_CHANNEL_SCALE,
        learnable: bool = False,
    ):
        super().__init__(directions, radius, resolution, scale, learnable)
        self.max_channels = max_channels

    def extra_repr(self) -> str:
        return f"{super().extra_repr()}, max_channels={self.max_channels}"

    def forward(self, x: Tensor, batch: Tensor | None, channels: Tensor, dim_size: int | None = None) -> Tensor:
        """The transforms per object and channel, objects x D x resolution x max_channels.

        Parameters
        ----------
        x
            N x P points of all objects, stacked, in the layer's dtype.
        batch
            The object of each point (int64, N), or None for one object.
        channels
            The channel of each point (int64, N).
        dim_size
            The number of objects; by default one more than the largest `batch` entry.
        """
        nh = self._heights(x, (2,))
        batch, dim_size = _checks.objects(batch, x.shape[0], dim_size)
        return ect_channels(nh, batch, channels, self.thresholds, dim_size, self.max_channels, self.scale)
