#!/usr/bin/env python3
"""Runs the benchmarks with repetitions and prints each figure beside its baseline and target.

Usage: report.py BENCHMARK_BINARY [REPETITIONS]. Medians over the repetitions, which run in random
interleaving so that a drift of the machine's speed spreads over a benchmark and its baseline
alike; exit status 0 whatever the figures say (the table says whether each target holds).
"""
import json
import subprocess
import sys


def medians(binary, repetitions):
    run = subprocess.run(
        [binary, f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
         "--benchmark_enable_random_interleaving=true", "--benchmark_format=json"],
        check=True, capture_output=True, text=True)
    result = {}
    for row in json.loads(run.stdout)["benchmarks"]:
        if row.get("aggregate_name") == "median":
            result[row["run_name"]] = row
    return result


def main():
    binary = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    rows = medians(binary, repetitions)

    def time(name):
        return rows[name]["real_time"] if name in rows else None

    table = []

    def ratio(what, measured, baseline, limit, note=""):
        a, b = time(measured), time(baseline)
        if a is None or b is None:
            return
        table.append((what, f"{a:.1f} ns", f"{b:.1f} ns", f"{a / b:.3f}", f"<= {limit:.2f}",
                      a / b <= limit, note))

    lock, direct, read = (time("BM_RecursiveMutexLockUnlock"), time("BM_StoreGetDirect"),
                          time("BM_VimoRead"))
    extra, allowed = read - direct, 1.25 * lock + 2.0
    table.append(("vimo::read, memory store (extra time)", f"{read:.1f} ns",
                  f"{direct:.1f} ns", f"+{extra:.1f} ns",
                  f"<= +{allowed:.1f} ns (1.25 x lock {lock:.1f} + 2)", extra <= allowed, ""))
    ratio("flat read into a buffer", "BM_FlatRead", "BM_FlatReadByHand", 1.15)
    ratio("send over 1,000 int listeners", "BM_SendNotifications", "BM_SendHandLoop", 1.05)
    ratio("non-matching listener call", "BM_NonMatchingListener", "BM_NonMatchingByHand", 1.10)
    ratio("matching int listener, mixed texts", "BM_MatchingIntListener", "BM_StrtolClamped", 0.90)
    ratio("vimo::keyType, valid keys", "BM_KeyType", "BM_KeyTypeByHand", 1.10)
    ratio("vimo::read, durable store", "BM_DurableRead", "BM_DurableReadRaw", 1.25)
    ratio("vimo::write, durable store", "BM_DurableWrite", "BM_DurableWriteRaw", 1.10)

    for prefix, what in (("BM_VimoReadThreads", "vimo::read"),
                         ("BM_StoreGetDirectThreads", "store get alone (for reference)")):
        one = rows.get(f"{prefix}/real_time/threads:1")
        if one is None:
            continue
        for threads in (2, 4, 8):
            row = rows.get(f"{prefix}/real_time/threads:{threads}")
            if row is None:
                continue
            a, b = row["items_per_second"] / 1e6, one["items_per_second"] / 1e6
            table.append((f"{what}, {threads} threads (aggregate)", f"{a:.1f} M/s",
                          f"{b:.1f} M/s (1 thread)", f"{a / b:.3f}", ">= 1.00", a >= b,
                          "" if prefix == "BM_VimoReadThreads" else "not a target"))

    allocations = [(name, row["allocs/op"]) for name, row in sorted(rows.items())
                   if "allocs/op" in row and "/threads:" not in name]

    print(f"medians of {repetitions} repetitions\n")
    print("| measured | time | baseline | ratio | target | holds |")
    print("|---|---|---|---|---|---|")
    for what, a, b, r, target, holds, note in table:
        verdict = "n/a" if note else ("yes" if holds else "NO")
        print(f"| {what} | {a} | {b} | {r} | {target} | {verdict} |")
    print("\n| benchmark | allocations per call |\n|---|---|")
    for name, count in allocations:
        print(f"| {name} | {count:g} |")


if __name__ == "__main__":
    main()
