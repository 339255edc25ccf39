#!/usr/bin/env python3
"""Points of the benchmark's torus35 (R 1, r 0.35) as several scans that do not quite meet.

Each of eight views (+-x, +-y, +-z, (1,1,1), (-1,-1,1)) keeps the points of an even
sampling whose true normal faces it (n . v > 0.2), adds noise along the normal, and is
then moved as a whole by a registration error: a shift of SHIFT finest cells (depth 8 of
the torus's box) in a random direction and a turn about z of SHIFT * cell / 2 radians
times a normal deviate. Writes a binary PLY of x, y, z.

  bench/misregistered_views.py COUNT SHIFT_CELLS NOISE_CELLS OUT.ply [SEED]

Then: build/Orvane --in OUT.ply --out mesh.ply --depth D
      build/bench_quality --mesh mesh.ply --shape torus35 --depth D
"""
import sys
import numpy as np


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    count, shift, noise, out = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    rng = np.random.default_rng(int(sys.argv[5]) if len(sys.argv) > 5 else 7)
    R, r = 1.0, 0.35
    cell = 2 * (R + r) * 1.25 / 256
    views = [(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1), (1, 1, 1), (-1, -1, 1)]
    per_view = count // len(views)
    scans = []
    for view in views:
        v = np.array(view, float) / np.linalg.norm(view)
        drawn = 3 * per_view
        u, w = rng.uniform(0, 2 * np.pi, drawn), rng.uniform(0, 2 * np.pi, drawn)
        even = rng.uniform(0, 1, drawn) < (R + r * np.cos(w)) / (R + r)   # even over the area
        u, w = u[even], w[even]
        points = np.c_[(R + r * np.cos(w)) * np.cos(u), (R + r * np.cos(w)) * np.sin(u), r * np.sin(w)]
        normals = np.c_[np.cos(w) * np.cos(u), np.cos(w) * np.sin(u), np.sin(w)]
        seen = normals @ v > 0.2
        points, normals = points[seen][:per_view], normals[seen][:per_view]
        points = points + noise * cell * rng.standard_normal(len(points))[:, None] * normals
        direction = rng.standard_normal(3)
        offset = shift * cell * direction / np.linalg.norm(direction)
        angle = shift * cell * 0.5 * rng.standard_normal()
        c, s = np.cos(angle), np.sin(angle)
        turn = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
        scans.append(points @ turn.T + offset)
    points = np.concatenate(scans)
    with open(out, 'wb') as f:
        f.write(("ply\nformat binary_little_endian 1.0\nelement vertex %d\n"
                 "property float x\nproperty float y\nproperty float z\nend_header\n" % len(points)).encode())
        f.write(points.astype('<f4').tobytes())


if __name__ == '__main__':
    main()
