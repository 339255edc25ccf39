#!/usr/bin/env bash
# Runs the README's library examples as written, from the top directory with
# the Release build in build/: the example files must appear in README
# verbatim, and the commands README gives for them must work.
set -euo pipefail
cd "$(dirname "$0")/.."
for example in examples/reconstruct.cpp examples/reconstruct.py; do
	python3 -c 'import sys; sys.exit(open(sys.argv[2]).read() not in open(sys.argv[1]).read())' README.md "$example" \
		|| { echo "README does not show $example as it stands" >&2; exit 1; }
done
for start in "g++ -std=c++17" "PYTHONPATH=build"; do
	command=$(grep -m1 "^$start" README.md) || { echo "README gives no command starting with '$start'" >&2; exit 1; }
	echo "+ $command"
	output=$(eval "$command")
	echo "$output"
	# A sphere at depth 6 has thousands of vertices; a broken example has few or none.
	vertices=$(echo "$output" | grep -o '^[0-9]*')
	[ "${vertices:-0}" -gt 5000 ] || { echo "unexpected output" >&2; exit 1; }
done
