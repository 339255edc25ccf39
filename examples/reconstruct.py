import numpy as np, orvane
points = np.random.default_rng(0).normal(size=(20000, 3))
points /= np.linalg.norm(points, axis=1, keepdims=True)  # a unit sphere
V, F = orvane.reconstruct(points, depth=6)
print(len(V), "vertices,", len(F), "triangles")
