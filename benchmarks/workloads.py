"""The fixed, seeded inputs of every benchmark workload, built once and shared by all contenders."""
import numpy as np

import kelvano

SEED = 2026


def unit_ball_points(rng, clouds, points):
    """`clouds` x `points` x 3 points spread through the unit ball."""
    direction = rng.normal(size=(clouds, points, 3))
    direction /= np.linalg.norm(direction, axis=2, keepdims=True)
    radius = rng.uniform(size=(clouds, points, 1)) ** (1 / 3)
    return (direction * radius).astype(np.float32)


def torus_mesh(rng, grid=40, major=0.6, minor=0.3):
    """A triangulated torus on a grid x grid lattice, randomly rotated (or, when rng is None, with
    its axis along z): vertices, edges, faces."""
    u, w = np.meshgrid(np.arange(grid), np.arange(grid), indexing="ij")
    a, b = 2 * np.pi * u.ravel() / grid, 2 * np.pi * w.ravel() / grid
    vertices = np.stack(
        [(major + minor * np.cos(b)) * np.cos(a), (major + minor * np.cos(b)) * np.sin(a), minor * np.sin(b)],
        axis=1,
    )
    if rng is not None:
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        vertices = vertices @ q

    def vid(i, j):
        return ((i % grid) * grid + (j % grid)).ravel()

    i, j = u, w
    edges = np.stack(
        [
            np.concatenate([vid(i, j), vid(i, j), vid(i, j)]),
            np.concatenate([vid(i + 1, j), vid(i, j + 1), vid(i + 1, j + 1)]),
        ]
    )
    faces = np.stack(
        [
            np.concatenate([vid(i, j), vid(i, j)]),
            np.concatenate([vid(i + 1, j), vid(i + 1, j + 1)]),
            np.concatenate([vid(i + 1, j + 1), vid(i, j + 1)]),
        ]
    )
    return vertices.astype(np.float32), edges.astype(np.int64), faces.astype(np.int64)


def w1_points():
    rng = np.random.default_rng(SEED)
    x = unit_ball_points(rng, 32, 512).reshape(-1, 3)
    v = kelvano.generate_uniform_directions(64, 3, SEED)
    nh = kelvano.compute_node_heights(x, v)
    batch = np.repeat(np.arange(32, dtype=np.int64), 512)
    lin = kelvano.generate_lin(1.0, 64)
    grad_output = rng.normal(size=(32, 64, 64)).astype(np.float32)
    return dict(nh=nh, batch=batch, lin=lin, dim_size=32, scale=50.0, grad_output=grad_output)


def w2_mesh():
    rng = np.random.default_rng(SEED + 2)
    xs, edges, faces, batch = [], [], [], []
    for m in range(16):
        vertices, e, f = torus_mesh(rng)
        offset = m * len(vertices)
        xs.append(vertices)
        edges.append(e + offset)
        faces.append(f + offset)
        batch.append(np.full(len(vertices), m, np.int64))
    v = kelvano.generate_uniform_directions(64, 3, SEED + 2)
    nh = kelvano.compute_node_heights(np.concatenate(xs), v)
    return dict(
        nh=nh,
        batch=np.concatenate(batch),
        edge_index=np.concatenate(edges, axis=1),
        face=np.concatenate(faces, axis=1),
        lin=kelvano.generate_lin(1.0, 64),
        dim_size=16,
        scale=50.0,
        grad_output=rng.normal(size=(16, 64, 64)).astype(np.float32),
    )


def w3_pipeline():
    rng = np.random.default_rng(SEED + 3)
    return dict(
        x=unit_ball_points(rng, 32, 512),
        v=kelvano.generate_uniform_directions(64, 3, SEED + 3),
        radius=1.0,
        resolution=64,
        scale=50.0,
    )


def w4_channels():
    inputs = w1_points()
    rng = np.random.default_rng(SEED + 4)
    inputs.update(channels=rng.integers(0, 4, size=len(inputs["nh"])).astype(np.int64), max_channels=4, scale=500.0)
    del inputs["grad_output"]
    return inputs


def w5_counts():
    rng = np.random.default_rng(SEED + 5)
    x = unit_ball_points(rng, 1, 262144)[0]
    v = kelvano.generate_uniform_directions(64, 3, SEED + 5)
    nh = kelvano.compute_node_heights(x, v)
    batch = np.repeat(np.arange(64, dtype=np.int64), 262144 // 64)
    return dict(nh=nh, batch=batch, dim_size=64, resolution=128)


def w6_setup():
    rng = np.random.default_rng(SEED + 6)
    return dict(
        num_thetas=100000,
        d=3,
        seed=0,
        x=rng.normal(size=(1_000_000, 3)).astype(np.float32),
        v=kelvano.generate_uniform_directions(64, 3, SEED + 6),
    )


WORKLOADS = {
    "W1": w1_points,
    "W2": w2_mesh,
    "W3": w3_pipeline,
    "W4": w4_channels,
    "W5": w5_counts,
    "W6": w6_setup,
}
