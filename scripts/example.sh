#!/usr/bin/env bash
# Installs what the build needs (Debian), builds Orvane in Release mode and
# reconstructs the bundled example: points sampled on a torus, written by
# examples/SampleShapes, turned into a closed mesh.
set -euo pipefail
cd "$(dirname "$0")/.."

# Installs the named Debian packages that are missing (sudo when not root).
ensure_packages() {
	local missing=() p
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	local sudo=""
	[ "$(id -u)" -ne 0 ] && sudo="sudo"
	$sudo apt-get update
	$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

ensure_packages cmake g++ make libeigen3-dev libgtest-dev
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target Orvane SampleShapes -j"$(nproc)"

mkdir -p build/example
./build/SampleShapes torus 50000 build/example/torus.ply 0.002

# Run
./build/Orvane --in build/example/torus.ply --out build/example/torus_mesh.ply --depth 7 --verbose 1

echo "Mesh written to build/example/torus_mesh.ply"
