#!/usr/bin/env bash
# Times the store listing, and a copy's read of one key, against the bare D-Bus floor of the
# same calls and against secret-tool's search over the same keys, on a private
# gnome-keyring, and prints the cost per key and the ratios at each size. Not a test:
# nothing fails on a slow figure.
#   bench/listing.sh BUILD_DIR ["SIZES"] [RUNS]   (sizes default to "100 1000 5000")
# Sizes above 1,000 keys take 3 runs each. Planting is slow: gnome-keyring rewrites its
# whole keyring file for each new item, so 5,000 keys take about 50 minutes to plant here.
# With QUORLEN_BENCH_KEYRING=DIR the keyring lives in DIR and is kept, so a later run only
# plants the keys it lacks.
#
# Measured here (Debian 12, gnome-keyring 42.1, 2 cores shared with other work), medians in
# ms; 20 runs at 100 and 1,000 keys, 3 at 5,000:
#
#   keys   listing     floor   per key: ours  floor  ours/floor   read  read floor
#    100      36.2      30.0            0.36   0.30     1.21        7.7      1.1
#   1000     909.6     877.8            0.91   0.88     1.04        7.1      1.6
#   5000   24824.1   22492.0            4.97   4.50     1.10       20.1      3.4
#
# The per-key cost grows with the keyring on both sides alike: gnome-keyring looks an item up
# among all its objects for every call on it, so the floor itself grows with the square of
# the number of keys, and at 5,000 keys it is the 20-odd seconds before the window shows. The
# listing makes the floor's calls (one search, one property read per item, pipelined) and
# nothing else; what it adds is within this machine's noise (other runs at 100 keys gave
# 0.88 and 2.12). A copy's read adds a constant: its encrypted session (a key exchange on
# both sides, about 6 ms; the floor reads over a plain session opened beforehand), and one
# check of the item's attributes, a call whose cost is the keyring's per-item cost. Nothing
# the program does grows with the number of keys.
set -euo pipefail
# shellcheck source=../tests/support/processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/processes.sh"
build=$(cd "${1:?usage: listing.sh BUILD_DIR [SIZES] [RUNS]}" && pwd)
sizes=${2:-"100 1000 5000"}
runs=${3:-20}
bench=$build/bench/listing_bench
[[ -x $bench ]] || { echo "missing $bench: build first" >&2; exit 2; }

start_scratch bench

export HOME=${QUORLEN_BENCH_KEYRING:-$work/home} XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME || true

# As a desktop session bus has them; the reference needs more than the default 128 pending
# replies.
start_session_bus "$work/bus.socket" '<limit name="max_replies_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>'
gnome-keyring-daemon --foreground --unlock --components=secrets \
  <<<"quorlen-bench-keyring" >/dev/null 2>&1 &
pids+=($!)
wait_for session_name_owned org.freedesktop.secrets

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# The reference: secret-tool's search over the same keys, timed around each process. Its
# output (which holds the placeholder secrets) goes nowhere. At thousands of keys its reading
# of every secret outlasts the bus's 25-second limit, and the keyring goes on working for it
# long after (every other call then waits): it runs up to 1,000 keys only, and last.
reference() {
  local start end
  for _ in $(seq 1 "$1"); do
    start=$(date +%s%N)
    if secret-tool search --all service com.quorlen.safe.v1 >/dev/null 2>&1; then
      end=$(date +%s%N)
      echo "$(((end - start) / 1000))"
    else
      echo "secret-tool search failed" >&2
    fi
  done
}

# The listing timed as a process, so process start-up weighs on both sides alike.
process() {
  local start end
  for _ in $(seq 1 "$1"); do
    start=$(date +%s%N)
    "$bench" list 1 >/dev/null
    end=$(date +%s%N)
    echo "$(((end - start) / 1000))"
  done
}

# The keys already in the keyring (a kept one), or 0.
planted=0
if "$bench" list 1 >"$work/count.txt" 2>/dev/null; then
  planted=$(awk 'NR==1 {print $1}' "$work/count.txt")
fi
for size in $sizes; do
  if ((planted < size)); then
    echo "planting $((size - planted)) keys (up to $size)..." >&2
    "$bench" plant $((size - planted))
    planted=$size
  fi
  n=$runs
  ((size > 1000)) && n=3
  "$bench" list "$n" >"$work/ours.txt"
  count=$(awk 'NR==1 {print $1}' "$work/ours.txt")
  [[ $count == "$size" ]] || { echo "listing returned $count keys, expected $size" >&2; exit 1; }
  "$bench" floor "$n" >"$work/floor.txt"
  "$bench" read "$n" >"$work/read.txt"
  "$bench" readfloor "$n" >"$work/readfloor.txt"
  process "$n" >"$work/process.txt"
  : >"$work/reference.txt"
  ((size <= 1000)) && reference "$n" >"$work/reference.txt"

  ours=$(awk '{print $2}' "$work/ours.txt" | median)
  floor=$(awk '{print $2}' "$work/floor.txt" | median)
  read=$(awk '{print $2}' "$work/read.txt" | median)
  read_floor=$(awk '{print $2}' "$work/readfloor.txt" | median)
  ours_process=$(awk '{print $1 / 1000}' "$work/process.txt" | median)
  ref=0
  [[ -s $work/reference.txt ]] && ref=$(awk '{print $1 / 1000}' "$work/reference.txt" | median)
  awk -v keys="$size" -v runs="$n" -v ours="$ours" -v proc="$ours_process" -v ref="$ref" \
    -v floor="$floor" -v read="$read" -v readfloor="$read_floor" 'BEGIN {
    printf "%d keys, %d runs each (medians)\n", keys, runs
    printf "  listing, in process             %9.2f ms   %6.3f ms per key\n", ours, ours / keys
    printf "  bare D-Bus floor, in process    %9.2f ms   %6.3f ms per key\n", floor, floor / keys
    printf "  listing / floor                    %.2f x   (target <= 3)\n", ours / floor
    printf "  listing, whole process          %9.2f ms\n", proc
    if (ref > 0) {
      printf "  secret-tool search --all        %9.2f ms\n", ref
      printf "  listing / secret-tool (processes)  %.2f x   (target <= 0.1)\n", proc / ref
    } else {
      printf "  secret-tool search --all           not run at this size, or failed\n"
    }
    printf "  a copy'\''s read of one key        %9.2f ms\n", read
    printf "  its bare D-Bus floor            %9.2f ms\n", readfloor
    printf "  read / floor                       %.2f x\n", read / readfloor
  }'
done
