#!/usr/bin/python3
"""Whole-process timings of pimra-lite against the CPU-reduction peer.

Generates one-column CSVs of 1 million and 10 million points in /dev/shm, renders each as a
1000x400 PNG with both programs, with a cold Mesa shader cache (a fresh cache folder per run)
and a warm one (a primed folder), and prints median wall times and ratios. Everything it
creates is removed at the end.

usage: whole_process.py BUILD_DIR [RUNS]
"""
import os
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


def time_run(program, csv, out, cache_dir):
    env = dict(os.environ, MESA_SHADER_CACHE_DIR=cache_dir)
    start = time.perf_counter()
    done = subprocess.run([program, "--file", csv, "--format", "png", "--output", out],
                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{program} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    return elapsed


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/default"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    programs = {
        "pimra-lite (GPU LTTB)": os.path.join(build, "pimra-lite", "pimra-lite"),
        "peer (CPU LTTB)": os.path.join(build, "bench", "render", "pimra_cpu_lttb_peer"),
    }
    work = tempfile.mkdtemp(prefix="pimra-bench-", dir="/dev/shm")
    try:
        results = {}
        for n in (1_000_000, 10_000_000):
            csv = os.path.join(work, f"points-{n}.csv")
            write_csv(csv, n)
            out = os.path.join(work, "out.png")
            for cache in ("cold", "warm"):
                for name, program in programs.items():
                    warm_dir = os.path.join(work, f"cache-warm-{name[:5]}")
                    if cache == "warm":
                        time_run(program, csv, out, warm_dir)  # prime
                    times = []
                    for _ in range(runs):
                        cache_dir = warm_dir if cache == "warm" else tempfile.mkdtemp(dir=work)
                        times.append(time_run(program, csv, out, cache_dir))
                        if cache == "cold":
                            shutil.rmtree(cache_dir)
                    results[(n, cache, name)] = (statistics.median(times), min(times))
            os.remove(csv)
        gpu, cpu = programs.keys()
        print("median (fastest) wall seconds; ratio of medians, above 1 means pimra-lite is faster")
        print(f"{'points':>10} {'cache':>5} {'pimra-lite s':>16} {'CPU peer s':>16} {'peer/pimra':>10}")
        for n in (1_000_000, 10_000_000):
            for cache in ("cold", "warm"):
                g, g_min = results[(n, cache, gpu)]
                c, c_min = results[(n, cache, cpu)]
                print(f"{n:>10} {cache:>5} {g:>7.3f} ({g_min:.3f}) {c:>7.3f} ({c_min:.3f}) {c / g:>10.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
