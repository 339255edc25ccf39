"""The Python module against the command: same surfaces, NumPy inputs, errors, the GIL."""
import os
import subprocess
import tempfile
import threading
import time
import warnings

import numpy as np
import pytest

import orvane


def torus(count, seed=5):
    """Points on a torus (radii 1 and 0.4), off the origin."""
    rng = np.random.default_rng(seed)
    u, v = rng.uniform(0, 2 * np.pi, (2, count))
    r = 1 + 0.4 * np.cos(v)
    return np.column_stack([3 + r * np.cos(u), r * np.sin(u) - 2, 0.4 * np.sin(v)])


def read_binary_ply(path):
    """Vertices (double x, y, z) and faces (int-counted uint lists) of the command's PLY output."""
    with open(path, "rb") as f:
        header = []
        while not header or header[-1] != "end_header":
            header.append(f.readline().decode().strip())
        counts = {line.split()[1]: int(line.split()[2]) for line in header if line.startswith("element")}
        endian = "<" if any("little" in line for line in header) else ">"
        vertices = np.frombuffer(f.read(24 * counts["vertex"]), dtype=endian + "f8").reshape(-1, 3)
        faces = []
        for _ in range(counts["face"]):
            n = int(np.frombuffer(f.read(4), dtype=endian + "i4")[0])
            faces.append(np.frombuffer(f.read(4 * n), dtype=endian + "u4").tolist())
    return vertices, faces


def run_command(points, out, *arguments):
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "points.xyz")
        np.savetxt(source, points, fmt="%.17g")
        target = os.path.join(folder, out)
        subprocess.run([os.environ["ORVANE_BINARY"], "--in", source, "--out", target, *arguments],
                       check=True, capture_output=True)
        if out.endswith(".ply"):
            return read_binary_ply(target)
        with open(target, "rb") as f:
            return f.read()


POINTS = torus(3000)


def test_mesh_is_the_commands_triangulated_mesh():
    V, F = orvane.reconstruct(POINTS, depth=5)
    assert V.dtype == np.float64 and V.shape[1] == 3
    assert F.dtype == np.int32 and F.shape[1] == 3 and len(F) > 100
    vertices, faces = run_command(POINTS, "mesh.ply", "--depth", "5", "--triangulate")
    np.testing.assert_array_equal(V, vertices)
    np.testing.assert_array_equal(F, np.array(faces))


def test_grid_is_the_commands_grid():
    values, transform = orvane.reconstruct_grid(POINTS, depth=5, extractDepth=4)
    assert values.shape == (17, 17, 17) and transform.shape == (4, 4)
    raw = run_command(POINTS, "f.grid", "--depth", "5", "--extractDepth", "4")
    # The file: a text header (kind, type, resolution, transform), then the values with x fastest.
    assert raw.startswith(b"G3\n1 DOUBLE\n17 17 17\n")
    stored = np.frombuffer(raw[len(raw) - 8 * values.size:], dtype="<f8")
    np.testing.assert_array_equal(values.ravel(order="F"), stored)
    # Positive outside: the grid's corners lie outside the torus.
    assert values[0, 0, 0] > 0 and values[-1, -1, -1] > 0
    # The transform takes grid vertex (8, 8, 8) to the centre of the points' box.
    centre = transform @ np.array([8, 8, 8, 1.0])
    np.testing.assert_allclose(centre[:3], (POINTS.min(0) + POINTS.max(0)) / 2, atol=0.05)


@pytest.mark.parametrize("layout", ["fortran", "float32", "int", "slice"])
def test_any_real_n_by_3_array_is_taken(layout):
    points = {
        "fortran": lambda: np.asfortranarray(POINTS),
        "float32": lambda: POINTS.astype(np.float32),
        "int": lambda: np.round(POINTS * 1000).astype(np.int64),
        "slice": lambda: np.column_stack([POINTS, POINTS])[:, 1:4][:, [2, 0, 1]],
    }[layout]()
    V, F = orvane.reconstruct(points, depth=4)
    reference, reference_faces = orvane.reconstruct(np.ascontiguousarray(points, dtype=np.float64), depth=4)
    np.testing.assert_array_equal(V, reference)
    np.testing.assert_array_equal(F, reference_faces)


@pytest.mark.parametrize("points, message", [
    (np.zeros((10, 2)), r"shape \(n, 3\), not \(10, 2\)"),
    (np.zeros(30), r"shape \(n, 3\), not \(30,\)"),
    (np.zeros((2, 5, 3)), r"not \(2, 5, 3\)"),
    (np.array([["a", "b", "c"]]), "real numbers"),
    (np.zeros((0, 3)), "Expected some samples: 0"),
])
def test_bad_points_are_value_errors(points, message):
    with pytest.raises(ValueError, match=message):
        orvane.reconstruct(points)


def test_bad_options_are_value_errors_with_the_commands_message():
    with pytest.raises(ValueError, match=r"\[ERROR\].*\n.*\n.*Bounding box scale must be a positive finite number: --scale -1"):
        orvane.reconstruct(POINTS, scale=-1)
    with pytest.raises(ValueError, match="depth must be a non-negative integer"):
        orvane.reconstruct(POINTS, depth=-2)
    with pytest.raises(TypeError):
        orvane.reconstruct(POINTS, no_such_option=1)


def test_warnings_and_progress_reach_python():
    lines = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        orvane.reconstruct(POINTS, depth=4, kDepth=6, verbose=1, progress=lines.append)
    assert [str(w.message).splitlines()[-1].strip() for w in caught] == ["Kernel depth exceeds depth: 6 <- 4"]
    assert any(line.strip().startswith("Indexer:") for line in lines)
    assert lines[-1].startswith(".......Performance: ")

    def failing(line):
        raise KeyError("stop")
    with pytest.raises(KeyError):
        orvane.reconstruct(POINTS, depth=4, progress=failing)


def test_the_gil_is_released_and_threads_agree():
    reference = orvane.reconstruct(POINTS, depth=6)
    results = [None, None]

    def work(slot):
        results[slot] = orvane.reconstruct(POINTS, depth=6)
    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(2)]
    for t in threads:
        t.start()
    # With the GIL held by the calls this loop could not run until they end.
    ticks = 0
    while any(t.is_alive() for t in threads):
        ticks += 1
        time.sleep(0.001)
    for t in threads:
        t.join()
    assert ticks > 20
    for V, F in results:
        np.testing.assert_array_equal(V, reference[0])
        np.testing.assert_array_equal(F, reference[1])
