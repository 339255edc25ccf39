# Sourced by the benchmark scripts: with threads set (a number), pins the
# program to the first that many allowed CPUs. Sets the array pin (a taskset
# prefix, empty without threads) and exports OMP_NUM_THREADS.

# First N CPUs of the current affinity list, as a taskset list.
first_cpus() {
	local list n=$1 cpus=() range lo hi c
	list=$(awk '/^Cpus_allowed_list/{print $2}' /proc/self/status)
	for range in ${list//,/ }; do
		lo=${range%-*}; hi=${range#*-}
		for ((c=lo; c<=hi; c++)); do cpus+=("$c"); done
	done
	[ "$n" -le "${#cpus[@]}" ] || { echo "only ${#cpus[@]} CPUs allowed, asked for $n" >&2; exit 1; }
	local IFS=,; echo "${cpus[*]:0:$n}"
}

pin=()
if [ -n "$threads" ]; then
	pin=(taskset -c "$(first_cpus "$threads")")
	export OMP_NUM_THREADS="$threads"
fi
