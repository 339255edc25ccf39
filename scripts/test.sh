#!/usr/bin/env bash
# Installs what the build needs (Debian), then builds and runs the whole test
# suite twice: a Release build in build/, and a build with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-sanitize/. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh

# Configures, builds and tests one build directory; non-zero on any failure.
# The build keeps going past a broken target and the tests still run, so one
# failure does not hide the others (a target that did not build shows up in
# ctest as *_NOT_BUILT). Called under ||, where set -e does not apply.
build_and_test() {
	local dir=$1 result=0; shift
	echo "=== $dir ==="
	cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" || return 1
	cmake --build "$dir" -j"$(nproc)" -- -k || result=1
	(cd "$dir" && ctest --output-on-failure -j"$(nproc)") || result=1
	return $result
}

ensure_packages "${BUILD_PACKAGES[@]}"

status=0
build_and_test build || status=1
build_and_test build-sanitize -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF -DORVANE_PYTHON=OFF || status=1
if [ $status -eq 0 ]; then echo "All test builds passed."; else echo "Some builds or tests failed." >&2; fi
exit $status
