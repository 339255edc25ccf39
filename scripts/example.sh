#!/usr/bin/env bash
# Installs what the build needs (Debian), builds Orvane in Release mode and
# runs it on the bundled example.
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
cmake --build build --target Orvane -j"$(nproc)"

# Run
./build/Orvane
