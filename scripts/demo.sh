#!/usr/bin/env bash
# The demo: installs what is missing, builds the three programs, starts a private session bus with
# the refinery and the hub on it, and sends the hub one graph with all four node kinds over a
# generated data set of sensor readings (with a few anomalies): ingest, query, analyse, plot. Then
# it shows through direct refinery calls what a graph does not hand back (correlation, the schema,
# the statistics themselves), prints where the plot is, and stops and removes everything it started.
# Usage: bash scripts/demo.sh          (from any directory; safe to run again)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

echo "== Installing dependencies (skipped when present)"
bash scripts/install-deps.sh

echo "== Building"
cmake --preset default >/dev/null
cmake --build --preset default -j4 --target velkor-drell-refinery velkor-hub pimra-lite >/dev/null
build="$root/build/default"

demo_dir="${TMPDIR:-/tmp}/velkor-demo-$(id -u)"
mkdir -p "$demo_dir"
data="$demo_dir/sensor_readings.csv"
log="$demo_dir/refinery.log"
hub_log="$demo_dir/hub.log"
# Data-plane names of the demo's own, so that it never meets a refinery of the user's session.
arena_service="velkor_demo_$$"
arena_object="/velkor_demo_arena_$$"

bus_pid=""
refinery_pid=""
hub_pid=""
cleanup() {
  if [ -n "$hub_pid" ]; then
    kill -INT "$hub_pid" 2>/dev/null || true   # the hub's orderly stop
    wait "$hub_pid" 2>/dev/null || true
  fi
  if [ -n "$refinery_pid" ]; then
    kill "$refinery_pid" 2>/dev/null || true
    wait "$refinery_pid" 2>/dev/null || true
  fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  # The refinery has no orderly stop: its data plane stays behind unless removed here.
  rm -f "/dev/shm$arena_object" "/dev/shm/velkor_pubsub_$arena_service"
  rm -rf "$demo_dir"
}
trap cleanup EXIT

echo "== Generating $data"
/usr/bin/python3 - "$data" <<'PY'
import math, random, sys
random.seed(7)
rows = ["timestamp,sensor,temperature,humidity,pressure"]
for i in range(720):                     # one reading every 2 minutes for a day
    sensor = ("greenhouse-a", "greenhouse-b", "cellar")[i % 3]
    hour = (i * 2 / 60) % 24
    temperature = 18 + 6 * math.sin((hour - 9) / 24 * 2 * math.pi) + random.gauss(0, 0.4)
    humidity = 70 - 1.8 * (temperature - 18) + random.gauss(0, 1.0)
    pressure = 1013 + random.gauss(0, 1.5)
    if i in (150, 151, 498):             # a failing heater and a sensor glitch
        temperature = 41.7 if i != 498 else -12.4
    hum = "" if i in (222, 223, 600) else f"{humidity:.1f}"   # missing readings
    rows.append(f"2026-06-01T{int(hour):02d}:{i * 2 % 60:02d}:00,{sensor},{temperature:.2f},{hum},{pressure:.1f}")
open(sys.argv[1], "w").write("\n".join(rows) + "\n")
PY

echo "== Starting a private session bus, the refinery and the hub"
bus_info="$(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null)"
export DBUS_SESSION_BUS_ADDRESS="$(echo "$bus_info" | sed -n 1p)"
bus_pid="$(echo "$bus_info" | sed -n 2p)"
NO_COLOR=1 VELKOR_TEST_ARENA_SERVICE="$arena_service" VELKOR_TEST_ARENA_OBJECT="$arena_object" \
  "$build/velkor-drell-refinery/velkor-drell-refinery" >"$log" 2>&1 &
refinery_pid=$!
if ! gdbus wait --session --timeout 20 org.velkor.VelkorDrellRefinery1; then
  echo "the refinery did not start:" >&2
  cat "$log" >&2
  exit 1
fi
# The hub finds its arena and the renderer (pimra-vision-daemon beside it) by itself.
NO_COLOR=1 SPDLOG_LEVEL=velkor_hub=info VELKOR_TEST_ARENA_SERVICE="$arena_service" \
  VELKOR_TEST_ARENA_OBJECT="$arena_object" "$build/velkor-hub/velkor-hub" >"$hub_log" 2>&1 &
hub_pid=$!
if ! gdbus wait --session --timeout 20 org.velkor.VelkorHub1; then
  echo "the hub did not start:" >&2
  cat "$hub_log" >&2
  exit 1
fi

echo "== Sending the hub a graph: Ingest -> SqlQuery -> TavrenCrunch, and SqlQuery -> PimraPlot"
/usr/bin/python3 - "$data" "$hub_log" <<'PY'
import json, os, re, sys, time
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

data, hub_log = sys.argv[1:3]
nodes = [
    (1, {"type": "Ingest", "dataset_path": data}),
    (2, {"type": "SqlQuery", "query": "SELECT temperature FROM dataset"}),
    (3, {"type": "TavrenCrunch", "column": "temperature"}),
    (4, {"type": "PimraPlot", "format": "png", "width": 1000, "height": 400}),
]
edges = [(1, 2), (2, 3), (2, 4)]
for node_id, params in nodes:
    print(f"  node {node_id}: {json.dumps(params)}")
print("  edges: " + ", ".join(f"{a} -> {b}" for a, b in edges))
# The graph travels as the bytes of one GVariant value, little-endian, starting at byte 0.
dag = GLib.Variant("(a(us)a(uu))", ([(i, json.dumps(p)) for i, p in nodes], edges))
if sys.byteorder != "little":
    dag = dag.byteswap()
dag_bytes = dag.get_data_as_bytes().get_data()

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
start = time.monotonic()
try:
    reply = bus.call_sync("org.velkor.VelkorHub1", "/org/velkor/VelkorHub1", "org.velkor.VelkorHub1",
                          "ExecuteDag", GLib.Variant("(ay)", (dag_bytes,)), GLib.VariantType("(s)"),
                          Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
except GLib.Error as error:
    print(f"\nExecuteDag failed: {error.message}")
    sys.exit(1)
took = time.monotonic() - start
print(f"\nExecuteDag replied in {took:.2f} s: {reply}")
print("\nthe hub's log of the run:")
time.sleep(0.1)
for line in open(hub_log):
    match = re.search(r"(Node \d+: .*)", line)
    if match:
        print("  " + match.group(1))
image = "/tmp/pimra-output-4.png"
if os.path.isfile(image) and os.path.getsize(image) > 0:
    print(f"\nplot of the temperature column: {image} ({os.path.getsize(image)} bytes)")
else:
    print(f"\nno plot at {image}")
    sys.exit(1)
PY

echo
echo "== Calling the refinery directly for what a graph does not hand back"
/usr/bin/python3 - "$data" "$log" "/dev/shm$arena_object" "$demo_dir" <<'PY'
import json, os, re, sys, time
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

data, log, arena, out_dir = sys.argv[1:5]
NAME = "org.velkor.VelkorDrellRefinery1"
PATH = "/org/velkor/VelkorDrellRefinery1"
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

def call(member, signature, args, fd=None):
    fds = Gio.UnixFDList.new_from_array([os.dup(fd)]) if fd is not None else None
    reply, out = bus.call_with_unix_fd_list_sync(
        NAME, PATH, NAME, member, GLib.Variant(signature, args), None,
        Gio.DBusCallFlags.NONE, -1, fds, None)
    return reply.unpack(), (out.steal_fds() if out is not None else [])

def text_result(reply):
    """The JSON of a textual reply: inline, or read from the arena where the refinery's log
    says it published the newest result."""
    if reply != "SHM_READY":
        return reply, "inline reply"
    for _ in range(100):
        found = re.findall(r"Published seq=(\d+), offset=(\d+), len=(\d+)", open(log).read())
        if found:
            break
        time.sleep(0.01)
    seq, offset, length = map(int, found[-1])
    with open(arena, "rb") as f:
        f.seek(offset)
        return f.read(length).decode(), f"shared-memory arena, record {seq}"

def show(title, obj):
    print(f"\n--- {title}")
    print(obj if isinstance(obj, str) else json.dumps(obj, indent=2))

def read_fd(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    chunks = []
    while chunk := os.read(fd, 1 << 20):
        chunks.append(chunk)
    os.close(fd)
    return b"".join(chunks).decode()

(reply,), _ = call("IngestCrunchCorrelate", "(sssss)",
                   (data, ",", "utf-8", "temperature", "temperature,humidity"))
text, source = text_result(reply)
show(f"IngestCrunchCorrelate: temperature, and temperature vs humidity ({source})", json.loads(text))

(_,), fds = call("Ingest", "(sss)", (data, ",", "utf-8"))
dataset = fds[0]

(columns, types, nulls, sample, _), fds = call("InspectSchema", "(h)", (0,), dataset)
for fd in fds:
    os.close(fd)
rows = [f"  {c:<12} {t:<10} nulls: {n}" for c, t, n in zip(columns, types, nulls)]
show("InspectSchema", "\n".join(rows) + "\n\nfirst rows:\n" + sample)

query = ("SELECT sensor, count(*) AS readings, round(avg(temperature), 2) AS avg_temperature, "
         "max(temperature) AS max_temperature FROM dataset GROUP BY sensor ORDER BY sensor")
_, fds = call("SqlQuery", "(hs)", (0, query), dataset)
show(f"SqlQuery: {query}", read_fd(fds[0]))

(reply,), _ = call("Analyze", "(hs)", (0, "temperature"), dataset)
text, source = text_result(reply)
show(f"Analyze: temperature ({source})", json.loads(text))

os.close(dataset)
PY

echo
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "The hub has handed the plot to the desktop's image viewer; it stays in /tmp."
else
  echo "No desktop here: open the plot from /tmp yourself."
fi
