#!/usr/bin/env bash
# The hub's time and memory for one large graph: a node with 10 and 21 million empty objects in a
# member no node reads (30 and 63 MB calls), and 640,000 small nodes in a chain (49 MB). Each case
# runs in a fresh hub on a private bus; the table gives the time to the reply, the same bytes
# refused at once by the hub (the bus's share), the hub's peak resident size over its idle size
# (VmHWM - VmRSS before the call) and its resident size after the reply, once it gave memory back.
#
#   bench/hub_memory/run.sh                                   this build's hub
#   BEFORE=/path/to/older/velkor-hub bench/hub_memory/run.sh   adds that build's rows
#   bench/hub_memory/run.sh LABEL=HUB_PROGRAM...               the named hubs only
#
# VELKOR_BUILD_DIR (default build/default) names the build tree to use; VELKOR_BENCH_ROUNDS
# (default 3) the rounds per case, of which the table gives medians.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELKOR_BUILD_DIR:-$root/build/default}
cd "$root"
if [[ ! -d $build ]]; then cmake --preset default -B "$build" >/dev/null; fi
cmake --build "$build" -j4 --target bench_hub_memory velkor-hub >/dev/null

hubs=("$@")
if [[ ${#hubs[@]} -eq 0 ]]; then
  hubs=(${BEFORE:+"before=$BEFORE"} "ours=$build/velkor-hub/velkor-hub")
fi
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
echo "$(uname -n): $cpu, $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GB;" \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
# A private bus with the standard session configuration (its limits let a 63 MB call through).
dbus-run-session -- sh -c 'VELKOR_BENCH_PRIVATE_BUS=$DBUS_SESSION_BUS_ADDRESS exec "$@"' sh \
  "$build/bench/hub_memory/bench_hub_memory" "${hubs[@]}"
