"""From random points to their smoothed Euler Characteristic Transform."""
import numpy as np

import kelvano

rng = np.random.default_rng(0)

# Two point clouds of 100 points each in 3-D, stacked; `batch` says which cloud a point is in.
points = rng.normal(size=(200, 3)).astype(np.float32)
points /= np.linalg.norm(points, axis=1, keepdims=True).max()
batch = np.repeat(np.arange(2), 100)

# Eight directions (one per column) and 16 thresholds on [-1, 1].
directions = rng.normal(size=(3, 8)).astype(np.float32)
directions /= np.linalg.norm(directions, axis=0, keepdims=True)
heights = kelvano.compute_node_heights(points, directions)
thresholds = kelvano.generate_lin(1.0, 16)

ect = kelvano.compute_ect_points_forward(heights, batch, thresholds, 2, scale=50.0)
print("transform shape (clouds, thresholds, directions):", ect.shape)
print("cloud 0, direction 0, first thresholds:", np.round(ect[0, :6, 0], 3))

# The gradient of sum(ect) with respect to the heights, as a training loop would ask for it.
grad = kelvano.compute_ect_points_backward(heights, batch, thresholds, np.ones_like(ect))
print("gradient shape (points, directions):", grad.shape)
