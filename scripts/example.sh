#!/usr/bin/env bash
# Installs what the build needs (Debian), builds Orvane in Release mode and
# reconstructs the bundled example: points sampled on a torus, written by
# examples/SampleShapes, turned into a closed mesh. Also builds the library
# and the Python module that the README's examples use.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh

ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target Orvane SampleShapes orvane orvane_python -j"$(nproc)"

mkdir -p build/example
./build/SampleShapes torus 50000 build/example/torus.ply 0.002

# Run
./build/Orvane --in build/example/torus.ply --out build/example/torus_mesh.ply --depth 7 --verbose 1

echo "Mesh written to build/example/torus_mesh.ply"
