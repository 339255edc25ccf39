#!/usr/bin/env bash
# End-to-end benchmark: samples the sphere, torus and peanut shapes, reconstructs
# each at several depths and prints one table row per run: the seconds of the
# main stages (from the program's --verbose 1 progress lines), wall time and
# peak resident memory (from /usr/bin/time -v), and mesh quality from
# bench_mesh_stats (size, closed & edge-manifold, mean/max vertex distance to
# the analytic surface in finest cells).
#
# Not part of the test suite; run it by hand from the repository root:
#   bench/run_pipeline_bench.sh [--quick] [--threads N] [--build DIR] [--work DIR]
#                               [--shapes "sphere torus peanut"] [--counts "100000 1000000"]
#                               [--depths "7 8 9"] [--noise 0.002]
# --quick       100k points, depths 7 and 8 only
# --threads N   pin the program to the first N allowed CPUs (taskset); the program
#               sizes its thread pool from the affinity mask
# --build DIR   build directory holding Orvane, SampleShapes and bench_mesh_stats (default: build)
# --work DIR    where samples, meshes and logs go (default: /tmp/orvane_pipeline_bench)
# The per-stage columns are the program's own timers; "energy", "restrict" and
# "regul" are parts of "init", and "normals" is part of reading the samples.
set -euo pipefail

build=build
work=/tmp/orvane_pipeline_bench
shapes="sphere torus peanut"
counts="100000 1000000"
depths="7 8 9"
noise=0.002
threads=""

while [ $# -gt 0 ]; do
	case "$1" in
		--quick) counts="100000"; depths="7 8" ;;
		--threads) threads="$2"; shift ;;
		--build) build="$2"; shift ;;
		--work) work="$2"; shift ;;
		--shapes) shapes="$2"; shift ;;
		--counts) counts="$2"; shift ;;
		--depths) depths="$2"; shift ;;
		--noise) noise="$2"; shift ;;
		-h|--help) sed -n '2,19p' "$0"; exit 0 ;;
		*) echo "unknown option: $1" >&2; exit 1 ;;
	esac
	shift
done

for tool in Orvane SampleShapes bench_mesh_stats; do
	[ -x "$build/$tool" ] || { echo "missing $build/$tool (build the targets Orvane SampleShapes bench_mesh_stats)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time) for peak memory" >&2; exit 1; }
mkdir -p "$work"

source "$(dirname "$0")/pin_cpus.sh"

# Seconds of the named stage: first progress line "<spaces/dots>Label: 1.23 (s), 456 (MB)".
stage() {
	awk -v label="$1" '{
		line = $0; sub(/^[ .]*/, "", line)
		n = index(line, ": ")
		if (n && substr(line, 1, n-1) == label && match(substr(line, n+2), /^[0-9.]+ \(s\)/)) {
			split(substr(line, n+2), w, " "); print w[1]; exit
		}
	}' "$2"
}

# Value of key=value in a bench_mesh_stats line.
stat() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1==k{print $2}'; }

labels=("Got normals" "Indexer" "Got density" "Got energy" "Restricted" "Got regularizers" "Initialized" "Solved" "Output mesh" "Performance")
heads=(normals indexer density energy restrict regul init solved output total)

banner="# $(date '+%F %T')  host $(hostname)  CPUs $(awk '/^Cpus_allowed_list/{print $2}' /proc/self/status)  threads ${threads:-all}  noise $noise  load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$banner"; echo "$banner" >>"$work/mesh_stats.txt"
printf '%-7s %8s %2s' shape points d
for h in "${heads[@]}"; do printf ' %8s' "$h"; done
printf ' %7s %7s %9s %9s %6s %6s %9s %9s\n' wall peakMB verts faces closed comps meanCells maxCells

for count in $counts; do
	for shape in $shapes; do
		points="$work/${shape}_${count}.ply"
		[ -s "$points" ] || "$build/SampleShapes" "$shape" "$count" "$points" "$noise" 1 >/dev/null
		for depth in $depths; do
			tag="${shape}_${count}_d${depth}"
			mesh="$work/$tag.ply" log="$work/$tag.log" timelog="$work/$tag.time"
			status=0
			/usr/bin/time -v -o "$timelog" "${pin[@]}" "$build/Orvane" --in "$points" --out "$mesh" \
				--depth "$depth" --verbose 1 >"$log" 2>&1 || status=$?
			printf '%-7s %8s %2s' "$shape" "$count" "$depth"
			if [ "$status" -ne 0 ]; then
				echo "  FAILED (exit $status, see $log)"
				continue
			fi
			for label in "${labels[@]}"; do
				v=$(stage "$label" "$log"); printf ' %8s' "${v:--}"
			done
			wall=$(awk -F': ' '/Elapsed \(wall clock\)/{n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; printf "%.2f", s}' "$timelog")
			peak=$(awk -F': ' '/Maximum resident set size/{printf "%.0f", $2/1024}' "$timelog")
			stats=$("$build/bench_mesh_stats" "$mesh" "$shape" "$depth" 2>&1) || stats=""
			printf ' %7s %7s' "$wall" "$peak"
			if [ -z "$stats" ]; then echo "  (mesh stats failed)"; continue; fi
			printf ' %9s %9s %6s %6s %9s %9s\n' "$(stat vertices "$stats")" "$(stat faces "$stats")" "$(stat closed "$stats")" \
				"$(stat components "$stats")" "$(stat mean_cells "$stats")" "$(stat max_cells "$stats")"
			echo "$tag $stats" >>"$work/mesh_stats.txt"
		done
	done
done
echo "# full mesh statistics (Euler characteristic, volume error, absolute distances): $work/mesh_stats.txt"
