#!/usr/bin/env python3
"""Ratios of benchmarks to their baselines from Google Benchmark's JSON output.

Each repetition round of an interleaved run holds one run of every
benchmark; a ratio is taken inside each round, so that a slow spell of the
machine falls on both sides of it. Prints, for each pair, the medians, the
median of the per-round ratios and their lowest and highest.

    pair_ratios.py OUT.json NAME=BASELINE [NAME=BASELINE ...]
"""
import json
import statistics
import sys


def main():
    runs = json.load(open(sys.argv[1]))["benchmarks"]
    times = {}
    units = {}
    for run in runs:
        if run.get("run_type") != "iteration":
            continue
        times.setdefault(run["run_name"], {})[run["repetition_index"]] = run["real_time"]
        units[run["run_name"]] = run.get("time_unit", "ns")
    for pair in sys.argv[2:]:
        name, baseline = pair.split("=")
        core, base = times[name], times[baseline]
        rounds = sorted(set(core) & set(base))
        ratios = [core[r] / base[r] for r in rounds]
        print(f"{name}: {statistics.median(core.values()):.3g} {units[name]} / {baseline}: "
              f"{statistics.median(base.values()):.3g} {units[baseline]}; ratio median {statistics.median(ratios):.3f}, "
              f"lowest {min(ratios):.3f}, highest {max(ratios):.3f} ({len(ratios)} rounds)")


if __name__ == "__main__":
    main()
