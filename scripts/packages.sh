# Sourced by the build scripts: what the build needs, and how to get it on Debian.

# pybind11, NumPy and pytest serve the Python module and its tests.
BUILD_PACKAGES=(cmake g++ make libeigen3-dev libgtest-dev pybind11-dev python3-dev python3-numpy python3-pytest)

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
