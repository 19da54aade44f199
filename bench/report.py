#!/usr/bin/env python3
"""Runs the benchmarks with repetitions and prints each figure beside its baseline and target.

Usage: report.py BENCHMARK_BINARY [REPETITIONS [FILTER]]; a Windows program (.exe) runs under
Wine. Each repetition is a run of the program
of its own, with its benchmarks in random order, so that a benchmark and its baseline run within
the same minute and a drift of the machine's speed falls on both alike. A ratio is taken within
each repetition; the table gives the median of those ratios, which judges the target, and their
spread (min..max). The send loop also gets an instruction-count ratio from callgrind when valgrind
is installed. Exit status 0 whatever the figures say (the table says whether each target holds).
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys


def repetitions_of(binary, repetitions, benchmark_filter):
    """Every benchmark's runs, the i-th of each from the i-th run of the program."""
    command = (["wine"] if binary.endswith(".exe") else []) + [
        binary, "--benchmark_enable_random_interleaving=true", "--benchmark_format=json"]
    if benchmark_filter:
        command.append(f"--benchmark_filter={benchmark_filter}")
    runs = {}
    for _ in range(repetitions):
        run = subprocess.run(command, check=True, capture_output=True, text=True)
        for row in json.loads(run.stdout)["benchmarks"]:
            if row.get("run_type") == "iteration":
                runs.setdefault(row["run_name"], []).append(row)
    return runs


def spread(values):
    return statistics.median(values), min(values), max(values)


def instructions_per_send(program, mode):
    """Instructions of one send: the difference of two callgrind runs, so the set-up cancels."""
    counts = []
    for sends in (100, 300):
        out = f"/tmp/vimo-callgrind-{os.getpid()}-{mode}-{sends}"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", program,
                        mode, str(sends)], check=True, capture_output=True)
        with open(out, encoding="utf-8") as profile:
            counts.append(int(re.search(r"^summary: (\d+)", profile.read(), re.M).group(1)))
        os.remove(out)
    return (counts[1] - counts[0]) / 200


def main():
    binary = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    runs = repetitions_of(binary, repetitions, sys.argv[3] if len(sys.argv) > 3 else "")
    table = []

    def field(name, key):
        return [row[key] for row in runs[name]] if name in runs else None

    def judge(what, ratios, shown, target, holds):
        median, low, high = spread(ratios)
        table.append((what, *shown, f"{median:.3f}", f"{low:.3f}..{high:.3f}", target,
                      holds(median)))

    def at_most(what, measured, baseline, limit, key="real_time", unit="ns"):
        a, b = field(measured, key), field(baseline, key)
        if a and b:
            judge(what, [x / y for x, y in zip(a, b)],
                  (f"{statistics.median(a):.1f} {unit}", f"{statistics.median(b):.1f} {unit}"),
                  f"<= {limit:.2f}", lambda r: r <= limit)

    def at_least(what, measured, baseline, limit, key, unit, note=""):
        a, b = field(measured, key), field(baseline, key)
        if a and b:
            judge(what, [x / y for x, y in zip(a, b)],
                  (f"{statistics.median(a):,.0f} {unit}", f"{statistics.median(b):,.0f} {unit}"),
                  f">= {limit:.2f}{note}", lambda r: r >= limit)

    def counter(what, name, key, target, holds):
        values = field(name, key)
        if values:
            median, low, high = spread(values)
            table.append((what, "", "", f"{median:.3f}", f"{low:.3f}..{high:.3f}", target,
                          holds(median)))

    lock, direct, read = (field("BM_RecursiveMutexLockUnlock", "real_time"),
                          field("BM_StoreGetDirect", "real_time"), field("BM_VimoRead", "real_time"))
    if lock and direct and read:
        extras = [r - d for r, d in zip(read, direct)]
        allowed = 1.25 * statistics.median(lock) + 2.0
        median, low, high = spread(extras)
        table.append(("vimo::read, memory store (extra time)", f"{statistics.median(read):.1f} ns",
                      f"{statistics.median(direct):.1f} ns", f"+{median:.1f} ns",
                      f"+{low:.1f}..+{high:.1f}", f"<= +{allowed:.1f} ns (1.25 x lock + 2)",
                      median <= allowed))
    at_most("flat read into a buffer", "BM_FlatRead", "BM_FlatReadByHand", 1.15)
    at_most("send over 1,000 int listeners", "BM_SendNotifications", "BM_SendHandLoop", 1.05)
    at_most("non-matching listener call", "BM_NonMatchingListener", "BM_NonMatchingByHand", 1.10)
    at_most("matching int listener, mixed texts", "BM_MatchingIntListener", "BM_StrtolClamped",
            0.90)
    at_most("vimo::keyType, valid keys", "BM_KeyType", "BM_KeyTypeByHand", 1.10)
    at_most("vimo::read, durable store, against raw sqlite3", "BM_DurableRead",
            "BM_DurableReadRaw", 1.25)
    reads = "BM_ReadsStore/real_time/threads:"
    for threads, limit in (("1", 5.0), ("8", 1.0), ("15", 1.0)):
        at_least(f"reads of 1,000 attributes, {threads} thread(s), against raw sqlite3 with a "
                 "connection per thread", reads + threads,
                 f"BM_ReadsRaw/real_time/threads:{threads}", limit, "items_per_second", "/s")
    at_least("reads of 1,000 attributes, 8 threads against 1 (aggregate)", reads + "8", reads + "1",
             4.0, "items_per_second", "/s")
    at_least("reads of 1,000 attributes, 1 thread, against the in-memory store", reads + "1",
             "BM_ReadsMemory/real_time/threads:1", 0.0, "items_per_second", "/s",
             " (reference)")
    for threads in ("1", "8"):
        at_least(f"reads of 1,000,000 attributes, {threads} thread(s), against raw sqlite3",
                 f"BM_ReadsOfMany/real_time/threads:{threads}",
                 f"BM_ReadsOfManyRaw/real_time/threads:{threads}", 1.0, "items_per_second", "/s")
    for threads in ("1", "8"):
        beside = f"/real_time/threads:{threads}"
        at_least(f"reads of 1,000 attributes beside a writer of 1,000 commits/s, {threads} "
                 "thread(s), against raw sqlite3", "BM_ReadsBesideCommits" + beside,
                 "BM_ReadsBesideCommitsRaw" + beside, 10.0, "items_per_second", "/s")
        for engine, name in (("store", "BM_ReadsBesideCommits"),
                             ("raw sqlite3", "BM_ReadsBesideCommitsRaw")):
            row = name + beside
            counter(f"the same, {engine}: read system calls per 1,000 reads", row,
                    "preads/1000reads", "(reference, not a target)", lambda r: True)
            counter(f"the same, {engine}: the writer's commits/s", row, "commits/s",
                    "(reference, not a target)", lambda r: True)
    at_most("a durable set, its change in the feed included, against raw sqlite3's upsert "
            "without the feed", "BM_DurableStoreSet", "BM_DurableWriteRaw", 1.10, unit="us")
    at_most("compareAndSet, the condition holding, against set", "BM_DurableCompareAndSet",
            "BM_DurableStoreSet", 1.2, unit="us")
    at_least("100 single sets, against the same 100 in one apply (per 100 writes)",
             "BM_DurableSets100", "BM_DurableApply100", 20.0, "real_time", "us")
    at_most("a 1 MiB set, against raw sqlite3's upsert without the feed", "BM_LargeSet",
            "BM_LargeSetRaw", 1.2, unit="us")
    at_most("a 1 MiB set, against LMDB's put and synced commit", "BM_LargeSet",
            "BM_LargeSetLmdb", 1.5, unit="us")
    for key, shown, target in (("open_over_value", "open", "(reference, not a target)"),
                               ("closed_over_value", "closed", "<= 20")):
        counter(f"3,000 sets of a 100 KB value at one path: database and log, store {shown}, "
                "over the value's size", "BM_SizeAfterManySets/iterations:1", key, target,
                lambda r: r <= 20)
    at_most("listing 100,000 paths under a prefix, against the range query by hand",
            "BM_List", "BM_ListRaw", 1.5, unit="ms")
    counter("a change of another process seen in the feed, median ms (write and sync included)",
            "BM_FeedLatencyAcrossProcesses/iterations:1/manual_time", "median_ms", "<= 100",
            lambda r: r <= 100)
    for key, shown in (("median_ms", "median"), ("longest_ms", "longest")):
        counter(f"a write while another process writes with 8 threads, {shown} ms",
                "BM_DurableWriteBesideAnotherProcess/iterations:1/manual_time", key,
                "(reference, not a target)", lambda r: True)
    at_most("one durable write, against a 4 KiB pwrite + fdatasync", "BM_DurableWrite",
            "BM_PwriteFdatasync", 2.0, unit="us")
    at_least("durable writes, 8 threads on distinct paths, against 1 thread (aggregate)",
             "BM_DurableWriteThreads/8/iterations:1/manual_time",
             "BM_DurableWriteThreads/1/iterations:1/manual_time", 4.0, "writes_per_second", "/s")
    counter("the same run: fewest writes by one thread / mean",
            "BM_DurableWriteThreads/8/iterations:1/manual_time", "fewest_over_mean", ">= 0.80",
            lambda r: r >= 0.8)
    counter("the same run: longest call / median call",
            "BM_DurableWriteThreads/8/iterations:1/manual_time", "longest_over_median",
            "<= 50", lambda r: r <= 50)
    for name, who, judged in (("BM_WriterProcesses", "durable store", True),
                              ("BM_WriterProcessesRaw", "raw sqlite3", False)):
        run = f"{name}/iterations:1/manual_time"
        four, one = (field(run, "four_writes_per_second"), field(run, "one_writes_per_second"))
        if four and one:
            judge(f"4 writer processes at once against 1 (aggregate rate), {who}",
                  field(run, "four_over_one"),
                  (f"{statistics.median(four):,.0f} /s", f"{statistics.median(one):,.0f} /s"),
                  ">= 0.90" if judged else ">= 0.90 (not a target)", lambda r: r >= 0.9)
        for key, what, target, holds in (
                ("fewest_over_mean", "the same run: fewest writes of one process / mean",
                 ">= 0.80", lambda r: r >= 0.8),
                ("four_longest_over_median", "the same run: longest call / median call",
                 "<= 50", lambda r: r <= 50),
                ("four_p99_over_median", "the same run: 99th percentile call / median call",
                 None, None),
                ("one_longest_over_median", "the same run: one process alone, longest call / "
                 "median call", None, None)):
            if holds is None:
                counter(f"{what}, {who}", run, key, "(reference, not a target)", lambda r: True)
            else:
                counter(f"{what}, {who}", run, key,
                        target if judged else f"{target} (not a target)", holds)
        counter(f"the same run: read system calls per write, {who}", run, "reads_per_write",
                "(reference, not a target)", lambda r: True)
    at_most("read of a small value beside a 1 MB value, against no large neighbour",
            "BM_SmallReadBesideLarge", "BM_SmallReadAlone", 1.2)
    at_least("durable reads, 8 threads, against 1 thread (aggregate)",
             "BM_DurableReadThreads/real_time/threads:8",
             "BM_DurableReadThreads/real_time/threads:1", 4.0, "items_per_second", "/s")
    at_least("durable store get alone, 8 threads, against 1 thread (reference)",
             "BM_DurableStoreGetThreads/real_time/threads:8",
             "BM_DurableStoreGetThreads/real_time/threads:1", 4.0, "items_per_second", "/s",
             " (not a target)")
    at_most("vimo::read, registry store, against RegQueryValueExW by hand (Wine)",
            "BM_RegistryRead", "BM_RegistryReadByHand", 1.10)
    at_most("a read of a missing attribute, registry store that has not written, against "
            "RegQueryValueExW by hand (Wine)", "BM_RegistryReadMissing",
            "BM_RegistryReadMissingByHand", 1.10)
    at_most("vimo::write, registry store with its feed, a new value each write, against "
            "RegSetValueExW and RegFlushKey by hand (Wine)", "BM_RegistryWrite",
            "BM_RegistryWriteByHand", 1.50)
    for removals in (0, 20000):
        feed = f"BM_RegistryFeedLatency/{removals}/iterations:200/real_time"
        kept = f", {removals:,} removals kept" if removals else ""
        counter("a change of another process seen through the registry store's feed, median of "
                f"200{kept} (ms, Wine)", feed, "median_ms", "<= 100 ms", lambda m: m <= 100)
        counter(f"the same run: longest of 200{kept} (ms, Wine)", feed, "longest_ms",
                "(reference, not a target)", lambda m: True)
    dropping = "BM_RegistryWriteDroppingRemovals/iterations:40000/real_time"
    counter("a registry write that drops an old position (half of them a kept removal's mark), "
            "20,000 removals kept: median (us, Wine)", dropping, "median_us",
            "(reference, not a target)", lambda m: True)
    counter("the same run: longest write (us, Wine)", dropping, "longest_us",
            "(reference, not a target)", lambda m: True)
    for prefix, what in (("BM_VimoReadThreads", "vimo::read, memory store"),
                         ("BM_StoreGetDirectThreads", "memory store get alone (reference)")):
        for threads in (2, 4, 8):
            at_least(f"{what}, {threads} threads, against 1 thread (aggregate)",
                     f"{prefix}/real_time/threads:{threads}", f"{prefix}/real_time/threads:1",
                     1.0, "items_per_second", "/s",
                     "" if prefix == "BM_VimoReadThreads" else " (not a target)")

    at_most("vimo::read, etcd store, against the same gateway request by hand with libcurl",
            "BM_EtcdRead", "BM_EtcdReadByHand", 1.10, unit="us")
    at_most("vimo::write, etcd store, against the same gateway request by hand with libcurl",
            "BM_EtcdWrite", "BM_EtcdWriteByHand", 1.10, unit="us")
    at_least("etcd writes, 8 threads on distinct paths, against 1 thread (aggregate)",
             "BM_EtcdWriteThreads/real_time/threads:8", "BM_EtcdWriteThreads/real_time/threads:1",
             4.0, "items_per_second", "/s")
    for histogram, what in (("wal_fsync_us", "WAL fsync"), ("backend_commit_us", "backend commit")):
        writes, commits = (field("BM_EtcdWriteAgainstCommit", "real_time"),
                           field("BM_EtcdWriteAgainstCommit", histogram))
        if writes and commits:
            judge(f"an etcd write, against the cluster's mean {what} meanwhile (member 0)",
                  [w / c for w, c in zip(writes, commits)],
                  (f"{statistics.median(writes):.1f} us", f"{statistics.median(commits):.1f} us"),
                  "(reference, not a target)", lambda r: True)

    startup = "BM_VimoGetAgainstGitConfig/iterations:300/manual_time"
    counter("`vimo get` on a file store, start to exit, against `git config --get` (medians of "
            "interleaved spawns)", startup, "vimo_over_git", "<= 1.3", lambda r: r <= 1.3)
    counter("the same run: `vimo get`, median ms", startup, "vimo_ms", "(reference, not a target)",
            lambda r: True)
    counter("the same run: `git config --get`, median ms", startup, "git_ms",
            "(reference, not a target)", lambda r: True)
    counter("shared objects that `vimo get` maps on a file store (the loader included)", startup,
            "vimo_objects", "<= 15", lambda r: r <= 15)
    counter("shared objects that `git config --get` maps", startup, "git_objects",
            "(reference, not a target)", lambda r: True)

    print(f"{repetitions} runs of the program, benchmarks in random order; ratios within each run\n")
    print("| measured | time | baseline | ratio (median) | spread | target | holds |")
    print("|---|---|---|---|---|---|---|")
    for what, a, b, ratio, low_high, target, holds in table:
        verdict = "n/a" if "not a target" in target else ("yes" if holds else "NO")
        print(f"| {what} | {a} | {b} | {ratio} | {low_high} | {target} | {verdict} |")

    program = os.path.join(os.path.dirname(binary), "send_instructions")
    if shutil.which("valgrind") and os.path.exists(program):
        library, hand = (instructions_per_send(program, mode) for mode in ("library", "hand"))
        print("\n| send over 1,000 int listeners | instructions per send | ratio | target |")
        print("|---|---|---|---|")
        print(f"| library against hand loop (callgrind) | {library:,.0f} / {hand:,.0f} | "
              f"{library / hand:.3f} | <= 1.05 |")

    def rows_of(prefix):
        names = sorted((name for name in runs if name.startswith(prefix + "/")),
                       key=lambda name: int(name.split("/")[1]))
        return [(name, field(name, "real_time"), runs[name][0]["time_unit"]) for name in names]

    for prefix, heading in (("BM_ReadByCount", "durable read against stored attributes"),
                            ("BM_WriteByCount", "durable write against stored attributes"),
                            ("BM_ReadBySize", "durable read against value bytes, plain"),
                            ("BM_SecretReadBySize", "durable read against value bytes, secret"),
                            ("BM_WriteBySize", "durable write against value bytes, plain"),
                            ("BM_SecretWriteBySize", "durable write against value bytes, secret"),
                            ("BM_SendByListeners", "a send against listeners")):
        rows = rows_of(prefix)
        if not rows:
            continue
        print(f"\n| {heading} | time (median) | spread |\n|---|---|---|")
        for name, times, unit in rows:
            median, low, high = spread(times)
            print(f"| {name.split('/')[1]} | {median:,.1f} {unit} | {low:,.1f}..{high:,.1f} |")

    allocations = [(name, rows[0]["allocs/op"]) for name, rows in sorted(runs.items())
                   if "allocs/op" in rows[0] and "/threads:" not in name]
    if allocations:
        print("\n| benchmark | allocations per call |\n|---|---|")
        for name, count in allocations:
            print(f"| {name} | {count:g} |")


if __name__ == "__main__":
    main()
