"""The layers: `ECTLayer`, `ChannelECTLayer` and `ComplexECTLayer` hold directions and thresholds
and compute the node heights in torch, so that gradients reach the points and learnable
directions; `CubicalECTLayer` holds them for images and volumes, whose vertex coordinates are
fixed."""
from __future__ import annotations

import math

import torch
from torch import Tensor, nn

from kelvano_shapes import _backend
from kelvano_torch import _checks
from kelvano_torch._functional import (
    complex_heights_ect,
    cubical_ect,
    ect_channels,
    ect_edges,
    ect_faces,
    ect_points,
    thresholds,
)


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


class ComplexECTLayer(_DirectionalLayer):
    """Smoothed transform of a batch of complexes given by their cells: objects x resolution x D.

    The complexes of `kelvano_shapes.complex_ect`: vertices, edges, triangles or squares, and
    tetrahedra or cubes, each weighted or not (see `complex_ect`). The layer computes the heights
    `x @ directions` in torch, so gradients reach `x`, the learnable directions and the weights
    given. First-order only: a second derivative through the layer raises a RuntimeError.
    Float64 as in `ECTLayer`; TorchScript is not supported, `torch.compile` is.

    Parameters
    ----------
    directions
        P x D float32 or float64 tensor, one direction per column (see `directions`).
    radius
        The thresholds run from -radius to radius.
    resolution
        The number of thresholds.
    scale
        Steepness of the smoothed step.
    learnable
        If True the directions are an `nn.Parameter` kept at unit length (zero length raises a
        RuntimeError); if False a buffer used as given.

    Examples
    --------
    Two tetrahedra, one solid and one hollow, in one batch:

    >>> import torch
    >>> import kelvano_torch as kt
    >>> layer = kt.ComplexECTLayer(kt.directions("uniform", 8, dim=3, seed=0), resolution=16, learnable=True)
    >>> layer
    ComplexECTLayer(dim=3, directions=8, resolution=16, scale=50.0, learnable=True)
    >>> x = (torch.rand(8, 3) - 0.5).requires_grad_()
    >>> edges = torch.tensor([[0, 0, 0, 1, 1, 2], [1, 2, 3, 2, 3, 3]])
    >>> faces = torch.tensor([[0, 0, 0, 1], [1, 1, 2, 2], [2, 3, 3, 3]])
    >>> cells = {
    ...     1: torch.cat([edges, edges + 4], 1),
    ...     2: torch.cat([faces, faces + 4], 1),
    ...     3: torch.tensor([[0], [1], [2], [3]]),  # the first one's interior
    ... }
    >>> out = layer(x, cells, batch=torch.tensor([0, 0, 0, 0, 1, 1, 1, 1]))
    >>> out.shape  # object, threshold, direction
    torch.Size([2, 16, 8])
    >>> [round(value) for value in out[:, -1, 0].tolist()]  # a ball, then a sphere
    [1, 2]
    >>> out.sum().backward()
    >>> x.grad.shape, layer.directions.grad.shape
    (torch.Size([8, 3]), torch.Size([3, 8]))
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
        cells: dict[int, Tensor],
        weights: dict[int, Tensor] | None = None,
        batch: Tensor | None = None,
        dim_size: int | None = None,
    ) -> Tensor:
        """The transforms of the complexes, objects x resolution x D.

        Parameters
        ----------
        x
            N x P vertex coordinates of all objects, stacked, in the layer's dtype.
        cells
            A dict from dimension (1, 2, 3) to m x K int64 tensor of vertex indices, one cell per
            column, as for `complex_ect`; a cell belongs to the object of its first vertex.
        weights
            A dict from dimension (0 for the vertices, 1 to 3) to float tensor of weights, one per
            vertex or cell; a dimension not given weighs 1.
        batch
            The object of each vertex (int64, N), or None for one object.
        dim_size
            The number of objects; by default one more than the largest `batch` entry.
        """
        nh = self._heights(x, (2,))
        return complex_heights_ect(nh, self.thresholds, cells, weights, self.scale, batch, dim_size)


def image_radius(ndim: int) -> float:
    """sqrt(ndim) / 2, the largest height of a unit direction on the grid in [-0.5, 0.5]^ndim,
    rounded up to a tenth: 0.8 for images, 0.9 for volumes."""
    return math.ceil(10 * math.sqrt(ndim) / 2) / 10


class CubicalECTLayer(_DirectionalLayer):
    """Smoothed transform of a batch of images or volumes: images x resolution x D.

    A pixel is part of the shape when it is non-zero; the cells and their weights are those of
    `cubical_ect`, on the grid of fixed vertex coordinates centred in [-0.5, 0.5]^ndim. Gradients
    reach the learnable directions and, when `weighted`, floating images (the pixel values are
    the cells' weights). First-order only: a second derivative through the layer raises a
    RuntimeError. `torch.compile(layer, fullgraph=True)` traces the layer whole; TorchScript is
    not supported.

    The layer's dtype is that of its directions (float32, or float64 after `.double()`): it
    takes bool and uint8 images, and floating ones of its dtype; a float64 layer computes the
    unit directions in float64 and the transform in float32 (see `cubical_ect`).

    Parameters
    ----------
    directions
        ndim x D float32 or float64 tensor, one direction per column, ndim 2 (images) or 3
        (volumes) (see `directions`).
    radius
        The thresholds run from -radius to radius. By default sqrt(ndim) / 2 rounded up to a
        tenth, 0.8 for images and 0.9 for volumes: unit directions give heights of at most
        sqrt(ndim) / 2 on the grid, so the thresholds cover every image.
    resolution
        The number of thresholds.
    scale
        Steepness of the smoothed step.
    construction
        "top" (pixels as closed squares or cubes) or "vertex" (pixels as vertices).
    weighted
        Weigh each cell by its pixels' values instead of counting it.
    learnable
        If True the directions are an `nn.Parameter`, scaled to unit length in every forward
        pass (zero length raises a RuntimeError); if False a buffer used as given.

    Examples
    --------
    Eight grey-level images of 12 x 12 pixels, 16 learnable directions, 32 thresholds:

    >>> import torch
    >>> import kelvano_torch as kt
    >>> layer = kt.CubicalECTLayer(kt.directions("2d", 16, dim=2), resolution=32, learnable=True)
    >>> layer
    CubicalECTLayer(dim=2, directions=16, resolution=32, scale=50.0, learnable=True,
                    construction='top', weighted=True)
    >>> images = torch.rand(8, 12, 12)
    >>> out = layer(images)
    >>> out.shape  # image, threshold, direction
    torch.Size([8, 32, 16])
    >>> out.square().mean().backward()
    >>> layer.directions.grad.shape
    torch.Size([2, 16])
    >>> round(kt.CubicalECTLayer(kt.directions("uniform", 4, dim=3)).thresholds[-1].item(), 4)  # default radius
    0.9
    """

    def __init__(
        self,
        directions: Tensor,
        radius: float | None = None,
        resolution: int = 64,
        scale: float = _backend.DEFAULT_SCALE,
        construction: str = "top",
        weighted: bool = True,
        learnable: bool = False,
    ):
        v = _checks.checked("directions", directions, _checks.FLOATS, (2,))
        if v.shape[0] not in (2, 3):
            raise ValueError(
                f"argument 'directions': expected 2 rows (images) or 3 (volumes), got shape {tuple(v.shape)}"
            )
        _checks.construction(construction)
        super().__init__(v, image_radius(v.shape[0]) if radius is None else radius, resolution, scale, learnable)
        self.construction = construction
        self.weighted = _checks.flag("weighted", weighted)

    def extra_repr(self) -> str:
        return f"{super().extra_repr()}, construction={self.construction!r}, weighted={self.weighted}"

    def forward(self, images: Tensor) -> Tensor:
        """The transforms of the images, images x resolution x D.

        Parameters
        ----------
        images
            N x n0 x n1 images or N x n0 x n1 x n2 volumes (one axis per row of the
            directions), bool, uint8 or floating of the layer's dtype.
        """
        v = self.unit_directions()
        images = _checks.checked("images", images, _checks.PIXELS, (v.shape[0] + 1,))
        if images.is_floating_point() and images.dtype != v.dtype:
            raise TypeError(
                f"argument 'images': expected dtype {v.dtype}, that of the layer's directions, or bool or uint8, "
                f"got {images.dtype}"
            )
        _checks.checked("thresholds", self.thresholds, _checks.FLOATS, (1,))
        return cubical_ect(
            images, v, self.thresholds, scale=self.scale, construction=self.construction, weighted=self.weighted
        )
