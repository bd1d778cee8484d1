"""PyTorch layer over kelvano: the smoothed Euler Characteristic Transforms of point clouds, graphs,
meshes and channelled point sets, of images and volumes, and of complexes given by their cells
(tetrahedral meshes, weighted complexes) as differentiable functions and `torch.nn.Module` layers.

The transforms take node heights (nodes x directions). The layers compute the heights in torch as
`x @ directions`, so gradients reach the point coordinates and learnable directions through
torch's own matrix product; kelvano supplies the transform and its gradient with respect to the
heights (and to the weights of a complex's cells). Images and volumes are the exception: their
vertex coordinates are a fixed grid that is never built, so `cubical_ect` takes the directions
and kelvano_shapes gives the gradients with respect to them and to the pixels used as weights.
Tensors must be CPU tensors of the stated dtypes: nothing is moved to another device, and
float32 arrays pass between torch and kelvano without copies. The kernels compute in
float32; float64 is accepted too (heights and thresholds, and the points and directions of a
layer moved with `.double()`), for `torch.autograd.gradcheck` and float64 models: the heights
are rounded to float32 for the transform, whose result and gradient come back in float64 with
float32's precision.

Each transform and its gradient are `torch.library` operators in the namespace `kelvano`
(`torch.ops.kelvano.ect_points`, `torch.ops.kelvano.ect_points_backward`, and likewise `ect_edges`,
`ect_faces`, `ect_channels`, `cubical_ect`, `complex_ect`) with fake-tensor implementations and
autograd formulas, so `torch.compile(model, fullgraph=True)` traces the layers without graph
breaks. TorchScript is not
supported: `torch.jit.script` of a model with a layer raises a RuntimeError that says so.

The point transform has second derivatives (a gradient penalty through it works), built on the
module's derivative transform; a third derivative raises a `RuntimeError`. The graph, mesh,
channel, image and complex transforms are first-order only: differentiating their gradient again
(`create_graph=True` followed by a second backward) raises a `RuntimeError` saying so.
"""
from __future__ import annotations

import importlib.metadata

from kelvano_torch._functional import (
    complex_ect,
    cubical_ect,
    directions,
    ect_channels,
    ect_edges,
    ect_faces,
    ect_points,
    thresholds,
)
from kelvano_torch._layers import ChannelECTLayer, ComplexECTLayer, CubicalECTLayer, ECTLayer

__all__ = [
    "ChannelECTLayer",
    "ComplexECTLayer",
    "CubicalECTLayer",
    "ECTLayer",
    "complex_ect",
    "cubical_ect",
    "directions",
    "ect_channels",
    "ect_edges",
    "ect_faces",
    "ect_points",
    "thresholds",
]

# The distribution's version, whose one home is pyproject.toml.
__version__ = importlib.metadata.version("kelvano")

# The public names keep the package as their home, as before it was split into modules: pickled
# layers, reprs and help() name kelvano_torch.ECTLayer, not a private module that may move.
for _name in __all__:
    globals()[_name].__module__ = __name__
del _name
