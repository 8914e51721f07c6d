#!/usr/bin/python3
"""Whole-process timings of pimra-lite against the CPU-reduction peer.

Generates one-column CSVs of 1 million and 10 million points in /dev/shm, renders each as a
1000x400 PNG with both programs, with a cold Mesa shader cache (a fresh cache folder per run)
and a warm one (a primed folder), and prints median wall and CPU times and the ratio of wall
times. With --baseline, another pimra-lite build (an earlier version, say) runs in the same
rounds, so that before/after figures are taken under the same conditions. Everything it
creates is removed at the end.

usage: whole_process.py [BUILD_DIR] [RUNS] [--baseline PROGRAM]
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def write_csv(path, n):
    rng = np.random.default_rng(1)
    t = np.arange(n, dtype=np.float64)
    y = np.sin(t * 1e-5) * 100.0 + rng.normal(0.0, 1.0, n)
    with open(path, "w") as f:
        f.write("value\n")
        np.savetxt(f, y, fmt="%.6f")


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def time_run(program, csv, out, cache_dir):
    """Wall seconds and CPU seconds (all threads, user and system) of one run."""
    env = dict(os.environ, MESA_SHADER_CACHE_DIR=cache_dir)
    cpu_before = children_cpu()
    start = time.perf_counter()
    done = subprocess.run([program, "--file", csv, "--format", "png", "--output", out],
                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{program} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    return elapsed, children_cpu() - cpu_before


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build/default")
    parser.add_argument("runs", nargs="?", type=int, default=5)
    parser.add_argument("--baseline", help="another pimra-lite program to time alongside")
    options = parser.parse_args()
    programs = {
        "pimra-lite": os.path.join(options.build, "pimra-lite", "pimra-lite"),
        "CPU peer": os.path.join(options.build, "bench", "render", "pimra_cpu_lttb_peer"),
    }
    if options.baseline:
        programs["baseline"] = options.baseline
    sizes = (1_000_000, 10_000_000)
    work = tempfile.mkdtemp(prefix="pimra-bench-", dir="/dev/shm")
    try:
        results = {}
        for n in sizes:
            csv = os.path.join(work, f"points-{n}.csv")
            write_csv(csv, n)
            out = os.path.join(work, "out.png")
            for cache in ("cold", "warm"):
                warm_dirs = {name: os.path.join(work, f"cache-warm-{i}")
                             for i, name in enumerate(programs)}
                if cache == "warm":
                    for name, program in programs.items():
                        time_run(program, csv, out, warm_dirs[name])  # prime
                times = {name: [] for name in programs}
                # Rounds alternate the programs, so that a busy moment of the machine falls on
                # all of them alike.
                for _ in range(options.runs):
                    for name, program in programs.items():
                        cache_dir = warm_dirs[name] if cache == "warm" else tempfile.mkdtemp(dir=work)
                        times[name].append(time_run(program, csv, out, cache_dir))
                        if cache == "cold":
                            shutil.rmtree(cache_dir)
                for name in programs:
                    walls = [wall for wall, _ in times[name]]
                    cpus = [cpu for _, cpu in times[name]]
                    results[(n, cache, name)] = (statistics.median(walls), min(walls),
                                                 statistics.median(cpus))
            os.remove(csv)
        print(f"load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
        print("median wall seconds (fastest), median CPU seconds; ratio: the program's median "
              "wall time over pimra-lite's")
        header = f"{'points':>10} {'cache':>5}"
        for name in programs:
            header += f" | {name:>30}"
        print(header)
        for n in sizes:
            for cache in ("cold", "warm"):
                line = f"{n:>10} {cache:>5}"
                ours = results[(n, cache, "pimra-lite")][0]
                for name in programs:
                    wall, fastest, cpu = results[(n, cache, name)]
                    line += f" | {wall:6.3f} ({fastest:.3f}) cpu {cpu:6.3f} x{wall / ours:5.2f}"
                print(line)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
