"""Learnable directions on images: scikit-learn's 8 x 8 digits through a `CubicalECTLayer`.

Each digit's grey levels weigh the cells of its pixels (the "top" construction: pixels as closed
squares), and the layer gives the smoothed Euler characteristic transform along a few directions
in the plane. A linear classifier reads the transform; the directions, starting evenly spaced, are
learnt with it by gradient descent through the layer. The script prints the test accuracy before
training, after training the classifier on fixed directions, and after training both.

    pip install ".[torch,shapes]" && python examples/torch_images.py [--quick]
"""
import argparse
import time

import numpy as np
import torch
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

import kelvano_torch as kt


class DigitModel(torch.nn.Module):
    """The layer's transform (image, threshold, direction), flattened and read by a linear layer."""

    def __init__(self, directions, resolution, scale, learnable):
        super().__init__()
        self.ect = kt.CubicalECTLayer(directions, resolution=resolution, scale=scale, learnable=learnable)
        self.norm = torch.nn.LayerNorm(resolution * directions.shape[1])
        self.readout = torch.nn.Linear(resolution * directions.shape[1], 10)

    def forward(self, images):
        return self.readout(self.norm(self.ect(images).flatten(1)))


def accuracy(model, images, labels):
    with torch.no_grad():
        return float((model(images).argmax(1) == labels).float().mean())


def train(model, images, labels, epochs, batch_size, seed):
    generator = torch.Generator().manual_seed(seed)
    optimiser = torch.optim.Adam(model.parameters(), lr=0.02)
    for _ in range(epochs):
        for batch in torch.randperm(len(images), generator=generator).split(batch_size):
            optimiser.zero_grad()
            torch.nn.functional.cross_entropy(model(images[batch]), labels[batch]).backward()
            optimiser.step()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=None, help="use the first SAMPLES digits (default: all 1797)")
    parser.add_argument("--directions", type=int, default=4)
    parser.add_argument("--resolution", type=int, default=16)
    parser.add_argument("--scale", type=float, default=20.0)
    parser.add_argument("--epochs", type=int, default=15)
    parser.add_argument("--quick", action="store_true", help="the first 400 digits and 8 epochs, for the test suite")
    args = parser.parse_args()
    if args.quick:
        args.samples, args.epochs = 400, 8

    torch.manual_seed(0)
    digits = load_digits()
    images = torch.from_numpy((digits.images[: args.samples] / 16).astype(np.float32))
    labels = torch.from_numpy(digits.target[: args.samples])
    train_x, test_x, train_y, test_y = train_test_split(
        images, labels, test_size=0.25, stratify=labels, random_state=0
    )
    print(
        f"{len(images)} digits of 8 x 8 pixels ({len(train_x)} to train, {len(test_x)} to test), "
        f"{args.directions} directions x {args.resolution} thresholds, scale {args.scale}, {args.epochs} epochs"
    )
    start = kt.directions("2d", args.directions, dim=2)  # evenly spaced around the circle
    angles = torch.atan2(start[1], start[0])

    started = time.perf_counter()
    for learnable, what in [(False, "fixed directions"), (True, "learnt directions")]:
        torch.manual_seed(0)
        model = DigitModel(start, args.resolution, args.scale, learnable)
        before = accuracy(model, test_x, test_y)
        train(model, train_x, train_y, args.epochs, batch_size=64, seed=0)
        after = accuracy(model, test_x, test_y)
        print(f"  {what:<17}: test accuracy {before:.3f} before training, {after:.3f} after")
        if learnable:
            learnt = model.ect.unit_directions().detach()
            turned = (torch.rad2deg(torch.atan2(learnt[1], learnt[0]) - angles) + 180) % 360 - 180
            print(f"  the directions turned by {', '.join(f'{value:.0f}' for value in turned.tolist())} degrees")
    print(f"both trained in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
