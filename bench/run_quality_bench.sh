#!/usr/bin/env bash
# Quality benchmark: samples the analytic shapes of examples/Shapes.h with
# SampleShapes, reconstructs each input with the program, times it, and prints
# one markdown table row per case with the figures of bench_quality (distances
# to the true surface in finest cells, orientation, topology, volume error).
#
# Not part of the test suite; run it by hand from the repository root:
#   bench/run_quality_bench.sh [--quick] [--shapes "..."] [--counts "..."] [--depths "..."]
#                              [--noise "..."] [--variants "dense partial outliers noisier"] [--orvane "OPTIONS"]
#                              [--build DIR] [--work DIR] [--threads N] [--samples N]
# --quick        20k and 100k points, depth 7, noise 0 and 1 cells (a few minutes on 15 cores)
# --shapes       default: sphere torus35 thin_torus figure rounded_box plate hollow_sphere
# --counts       point counts, default: 20000 100000 1000000
# --depths       default: 7 8
# --noise        Gaussian noise along the normal in finest cells at depth 8, default: 0 0.5 1 2
#                (sigma = noise * longest side of the shape's box * 1.25 / 256, whatever the depth)
# --variants     extra cases, run at every count and depth with the first noise level:
#                "dense" torus35 with points at x > 0 ten times denser than at x < 0,
#                "partial" sphere with the cap z > 0.7 unsampled,
#                "outliers" figure with 5 % of the points scattered uniformly in its box,
#                "noisier" torus35 with noise of 3 cells on its points at x > 0.3 half sizes;
#                default: all four ("" for none); and, only when named,
#                "lines" torus35 sampled along lines x = const 4 cells apart, as a line scanner
#                (its sampling draws 40 times the points it keeps)
# --orvane       extra options for the program, e.g. --orvane "--sWeight 1e5"; a --scale
#                given there is passed on to bench_quality as well
# --build DIR    holds Orvane, SampleShapes and bench_quality (default: build)
# --work DIR     inputs, meshes, logs and the raw table (default: /tmp/orvane_quality_bench)
# --threads N    pin the program to the first N allowed CPUs (taskset) and set OMP_NUM_THREADS
# --samples N    true-surface and mesh samples bench_quality draws for distances (default 500000)
# Columns: see bench/README.md. The raw rows (whitespace separated, with a header line)
# also go to WORK/quality.txt.
set -euo pipefail

build=build
work=/tmp/orvane_quality_bench
shapes="sphere torus35 thin_torus figure rounded_box plate hollow_sphere"
counts="20000 100000 1000000"
depths="7 8"
noise="0 0.5 1 2"
variants="dense partial outliers noisier"
orvane_opts=""
threads=""
samples=500000
dense_shape=torus35
outlier_shape=figure
noisier_shape=torus35
lines_shape=torus35
partial_shape=sphere

while [ $# -gt 0 ]; do
	case "$1" in
		--quick) counts="20000 100000"; depths="7"; noise="0 1" ;;
		--shapes) shapes="$2"; shift ;;
		--counts) counts="$2"; shift ;;
		--depths) depths="$2"; shift ;;
		--noise) noise="$2"; shift ;;
		--variants) variants="$2"; shift ;;
		--orvane) orvane_opts="$2"; shift ;;
		--build) build="$2"; shift ;;
		--work) work="$2"; shift ;;
		--threads) threads="$2"; shift ;;
		--samples) samples="$2"; shift ;;
		-h|--help) sed -n '2,30p' "$0"; exit 0 ;;
		*) echo "unknown option: $1" >&2; exit 1 ;;
	esac
	shift
done

for tool in Orvane SampleShapes bench_quality; do
	[ -x "$build/$tool" ] || { echo "missing $build/$tool (build the targets Orvane SampleShapes bench_quality)" >&2; exit 1; }
done
mkdir -p "$work/in" "$work/out"

# The program's box scale, if the extra options set one.
box_scale=$(awk '{for(i=1;i<NF;i++) if($i=="--scale") s=$(i+1)} END{print s ? s : 1.25}' <<<"$orvane_opts")

source "$(dirname "$0")/pin_cpus.sh"

# Sampling options of a variant ($2: the shape's extent, for noise in cells).
variant_opts() {
	case "$1" in
		noisier) awk -v e="$2" 'BEGIN{printf "--noisier %.9g", 3 * e * 1.25 / 256}' ;;
		uniform) ;;
		dense) echo "--dense 10 --denseAxis x" ;;
		partial) echo "--cap 0.7 --capAxis z" ;;
		outliers) echo "--outliers 0.05" ;;
		lines) awk -v e="$2" 'BEGIN{printf "--lines %.9g", 4 * e * 1.25 / 256}' ;;
	esac
}

quality_columns=$("$build/bench_quality" --header)
columns="shape variant points noise_c8 depth seconds ${quality_columns#shape }"
read -r -a heads <<<"$columns"
raw="$work/quality.txt"
echo "# $(date '+%F %T')  host $(hostname)  CPUs $(awk '/^Cpus_allowed_list/{print $2}' /proc/self/status)  threads ${threads:-all}  orvane options: ${orvane_opts:-none}" | tee "$raw"
echo "$columns" >>"$raw"
line="|"; rule="|"
for h in "${heads[@]}"; do line+=" $h |"; rule+=" --- |"; done
echo "$line"; echo "$rule"

# One case: sample (once per input), reconstruct at the given depth, measure, print the row.
run_case() {
	local shape=$1 variant=$2 count=$3 cells=$4 depth=$5
	local extent sigma tag points mesh log start end seconds status=0 row
	extent=$("$build/SampleShapes" --info "$shape" | tr ' ' '\n' | awk -F= '$1=="extent"{print $2}')
	sigma=$(awk -v n="$cells" -v e="$extent" 'BEGIN{printf "%.9g", n * e * 1.25 / 256}')
	tag="${shape}_${variant}_${count}_n${cells}"
	points="$work/in/$tag.ply"
	if [ ! -s "$points" ] || [ "${generated[$tag]:-}" != 1 ]; then
		# shellcheck disable=SC2046
		"$build/SampleShapes" "$shape" "$count" "$points" 0 1 --sigma "$sigma" $(variant_opts "$variant" "$extent") >/dev/null
		generated[$tag]=1
	fi
	mesh="$work/out/${tag}_d$depth.ply" log="$work/out/${tag}_d$depth.log"
	rm -f "$mesh"
	start=$(date +%s.%N)
	# shellcheck disable=SC2086
	"${pin[@]}" "$build/Orvane" --in "$points" --out "$mesh" --depth "$depth" $orvane_opts >"$log" 2>&1 || status=$?
	end=$(date +%s.%N)
	seconds=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b - a}')
	if [ "$status" -ne 0 ] || [ ! -s "$mesh" ]; then
		echo "| $shape | $variant | $count | $cells | $depth | $seconds | FAILED (exit $status, see $log) |"
		echo "$shape $variant $count $cells $depth $seconds FAILED" >>"$raw"
		return
	fi
	local extra=()
	[ "$variant" = partial ] && extra=(--partial)
	if ! row=$("$build/bench_quality" --mesh "$mesh" --shape "$shape" --depth "$depth" --points "$points" \
		--scale "$box_scale" --samples "$samples" "${extra[@]}" 2>&1); then
		echo "| $shape | $variant | $count | $cells | $depth | $seconds | bench_quality failed: $row |"
		return
	fi
	row="$shape $variant $count $cells $depth $seconds ${row#* }"
	echo "$row" >>"$raw"
	echo "| ${row// / | } |"
}

declare -A generated
first_noise=${noise%% *}
for count in $counts; do
	for depth in $depths; do
		for shape in $shapes; do
			for cells in $noise; do run_case "$shape" uniform "$count" "$cells" "$depth"; done
		done
		for variant in $variants; do
			case "$variant" in
				dense) run_case "$dense_shape" dense "$count" "$first_noise" "$depth" ;;
				partial) run_case "$partial_shape" partial "$count" "$first_noise" "$depth" ;;
				outliers) run_case "$outlier_shape" outliers "$count" "$first_noise" "$depth" ;;
				noisier) run_case "$noisier_shape" noisier "$count" "$first_noise" "$depth" ;;
				lines) run_case "$lines_shape" lines "$count" "$first_noise" "$depth" ;;
				*) echo "unknown variant: $variant" >&2; exit 1 ;;
			esac
		done
	done
done
echo "# raw rows: $raw"
