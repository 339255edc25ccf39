#!/usr/bin/env bash
# Growth benchmark: time and peak memory against the size of the problem, on
# generated tori (SampleShapes torus N ... 0 1). For each row (points, depth)
# it prints the finest level's degrees of freedom and functions (the program's
# "DoFs[ D ]" and "Functions[ D ]" lines of --verbose 4, from a run of its own),
# then the median wall seconds and peak resident memory of plain runs
# (/usr/bin/time), and the bytes of that peak per finest function and per
# finest degree of freedom. Rows named with --one-core are also run on one CPU
# (taskset, OMP_NUM_THREADS=1), for the speed-up on all the allowed CPUs.
#
# Not part of the test suite; run it by hand from the repository root:
#   bench/run_growth_bench.sh [--rows "20000:6 ..."] [--one-core "1000000:9"] [--runs N]
#                             [--build DIR] [--work DIR]
# --rows      points:depth pairs, default: 20000:6 20000:7 100000:7 100000:8 1000000:8
#             1000000:9 10000000:10 (the 10M-point input is a 120 MB file; its run
#             takes about 20 s and 3 GB on 15 cores)
# --one-core  rows also run on one CPU (default: 1000000:9; "" for none)
# --runs N    plain runs per row, the median reported (default 3)
# --build DIR holds Orvane and SampleShapes (default: build)
# --work DIR  inputs and meshes (default: /tmp/orvane_growth_bench)
set -euo pipefail

build=build
work=/tmp/orvane_growth_bench
rows="20000:6 20000:7 100000:7 100000:8 1000000:8 1000000:9 10000000:10"
one_core="1000000:9"
runs=3

while [ $# -gt 0 ]; do
	case "$1" in
		--rows) rows="$2"; shift ;;
		--one-core) one_core="$2"; shift ;;
		--runs) runs="$2"; shift ;;
		--build) build="$2"; shift ;;
		--work) work="$2"; shift ;;
		-h|--help) sed -n '2,20p' "$0"; exit 0 ;;
		*) echo "unknown option: $1" >&2; exit 1 ;;
	esac
	shift
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "--runs takes a positive count: $runs" >&2; exit 1; }
for tool in Orvane SampleShapes; do
	[ -x "$build/$tool" ] || { echo "missing $build/$tool (build the targets Orvane SampleShapes)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package: time)" >&2; exit 1; }
mkdir -p "$work"

# The median of the numbers on standard input.
median() { sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# One timed run: prints "seconds peak_KB".
timed() {
	/usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || { echo "run failed: $*" >&2; exit 1; }
	cat "$work/time.txt"
}

echo "# $(date '+%F %T')  host $(hostname)  CPUs $(awk '/^Cpus_allowed_list/{print $2}' /proc/self/status)"
echo "| points | depth | finest degrees of freedom | finest functions | seconds | peak MiB | bytes per finest function | bytes per finest degree of freedom | one core s | speed-up |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for row in $rows; do
	points=${row%%:*} depth=${row##*:}
	input="$work/torus_$points.ply" mesh="$work/torus_${points}_d$depth.ply"
	[ -s "$input" ] || "$build/SampleShapes" torus "$points" "$input" 0 1 >/dev/null
	counts=$("$build/Orvane" --in "$input" --out "$mesh" --depth "$depth" --verbose 4 2>&1)
	dofs=$(awk -v d="$depth" '$1=="DoFs[" && $2==d {print $4}' <<<"$counts")
	functions=$(awk -v d="$depth" '$1=="Functions[" && $2==d {print $4}' <<<"$counts")
	seconds=() peaks=()
	for ((r = 0; r < runs; r++)); do
		read -r s k < <(timed "$build/Orvane" --in "$input" --out "$mesh" --depth "$depth")
		seconds+=("$s") peaks+=("$k")
	done
	s=$(printf '%s\n' "${seconds[@]}" | median)
	k=$(printf '%s\n' "${peaks[@]}" | median)
	single="-" speedup="-"
	if [[ " $one_core " == *" $row "* ]]; then
		read -r single _ < <(OMP_NUM_THREADS=1 timed taskset -c "$(awk '/^Cpus_allowed_list/{split($2,a,/[-,]/); print a[1]}' /proc/self/status)" "$build/Orvane" --in "$input" --out "$mesh" --depth "$depth")
		speedup=$(awk -v a="$single" -v b="$s" 'BEGIN{printf "%.1f", a / b}')
	fi
	awk -v p="$points" -v d="$depth" -v n="$dofs" -v f="$functions" -v s="$s" -v k="$k" -v one="$single" -v up="$speedup" \
		'BEGIN{printf "| %s | %s | %s | %s | %.2f | %.0f | %.0f | %.0f | %s | %s |\n", p, d, n, f, s, k / 1024, k * 1024 / f, k * 1024 / n, one, up}'
done
