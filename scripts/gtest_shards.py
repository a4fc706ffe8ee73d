#!/usr/bin/env python3
"""Runs a GoogleTest binary as a few parallel processes instead of one process per test.

    scripts/gtest_shards.py [--jobs N] [--label NAME] BINARY [GTEST_ARGS...]

The tests are dealt out in turn to 8 x N lists, run by N processes at a time. Each failed test is
named and printed with everything written while it ran. A test that kills its process (a crash,
a sanitizer's report, a hang past --timeout) is named with that output too, and the rest of its
list runs in a new process, so that one crash hides no other result. A process that fails after
its tests passed (LeakSanitizer's check at exit) has each of its tests run again alone, so that
the report names the test that leaked.
Ends with "LABEL: N passed, N failed[, N skipped]"; exits 1 on any failure.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time

RESULT = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+?)(?:, where .*)? \((\d+) ms\)$")
RUN = re.compile(r"^\[ RUN +\] (\S+)$")


def list_tests(binary, args):
    out = subprocess.run([binary, "--gtest_list_tests", *args], check=True, text=True,
                         stdout=subprocess.PIPE).stdout
    names, suite = [], None
    for line in out.splitlines():
        if not line.strip() or line.startswith("Running main()"):
            continue
        if line.startswith("  "):
            names.append(suite + line.split("#")[0].strip())
        else:
            suite = line.split("#")[0].strip()
    # Disabled tests do not run unless asked for, as with one process per test.
    return [n for n in names if not re.search(r"(^|[./])DISABLED_", n)]


def run_once(binary, args, names, timeout, workdir):
    """Runs NAMES in one process; returns its exit status and its output lines."""
    with tempfile.TemporaryFile("w+", dir=workdir) as log:
        cmd = [binary, "--gtest_color=no", "--gtest_filter=" + ":".join(names), *args]
        try:
            code = subprocess.run(cmd, stdout=log, stderr=subprocess.STDOUT,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            code = f"killed after {timeout} s"
        log.seek(0)
        return code, log.read().splitlines()


def run_list(binary, args, names, timeout, workdir):
    """Runs NAMES in as many processes as crashes need; returns results, failure reports and
    each finished test's milliseconds."""
    results, reports, times = {}, [], {}
    while names:
        code, lines = run_once(binary, args, names, timeout, workdir)
        started, current, output = set(), None, []
        for line in lines:
            run = RUN.match(line)
            if run:
                current, output = run.group(1), [line]
                started.add(current)
                continue
            if current is not None:
                output.append(line)
            done = RESULT.match(line)
            if done and done.group(2) == current:
                results[current] = done.group(1)
                times[current] = int(done.group(3))
                if done.group(1) == "FAILED":
                    reports.append(f"FAILED {current}:\n" + "\n".join(output))
                current = None
        if current is not None:
            # The process ended inside a test: that test failed with whatever it printed.
            results[current] = "FAILED"
            reports.append(f"FAILED {current} (the process ended inside it, exit status {code}):\n"
                           + "\n".join(output))
        elif code != 0 and started and all(results.get(n) in ("OK", "SKIPPED") for n in names):
            # Failed once its tests were done, as LeakSanitizer's check at exit does: each test
            # runs again alone, so that the report names the test that leaked.
            alone = [(n, *run_once(binary, args, [n], timeout, workdir)) for n in names]
            alone = [(n, c, out) for n, c, out in alone if c != 0]
            for n, c, out in alone:
                results[n] = "FAILED"
                reports.append(f"FAILED {n} (its process failed after it, exit status {c}):\n"
                               + "\n".join(out))
            if not alone:
                reports.append(f"FAILED after its tests (exit status {code}):\n"
                               + "\n".join(lines[-40:]))
        elif code != 0 and not started:
            reports.append(f"FAILED to start (exit status {code}):\n" + "\n".join(lines[-40:]))
            for n in names:
                results[n] = "FAILED"
        if not started:
            break  # what is left never starts (a disabled test): reported as never run
        names = [n for n in names if n not in results]
    return results, reports, times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--label", default=None)
    parser.add_argument("--timeout", type=float, default=1800,
                        help="seconds one process may run (default 1800)")
    parser.add_argument("binary")
    parser.add_argument("gtest_args", nargs=argparse.REMAINDER)
    opts = parser.parse_args()
    label = opts.label or os.path.basename(opts.binary)
    for var in ("GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_FILTER"):
        os.environ.pop(var, None)

    start = time.monotonic()
    names = list_tests(opts.binary, opts.gtest_args)
    lists = [names[i::8 * opts.jobs] for i in range(8 * opts.jobs)]
    results, reports, times = {}, [], {}
    with tempfile.TemporaryDirectory() as workdir, \
            concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        runs = [pool.submit(run_list, opts.binary, opts.gtest_args, part, opts.timeout, workdir)
                for part in lists if part]
        for run in runs:
            part_results, part_reports, part_times = run.result()
            results.update(part_results)
            reports.extend(part_reports)
            times.update(part_times)

    for report in reports:
        print(f"{label}: {report}\n")
    counts = {k: sum(1 for v in results.values() if v == k) for k in ("OK", "FAILED", "SKIPPED")}
    failed = sorted(n for n, v in results.items() if v == "FAILED")
    for name in failed:
        print(f"{label}: FAILED {name}")
    missing = len(names) - len(results)
    for name in names:
        if name not in results:
            print(f"{label}: never ran {name}")
    print(f"{label}: {len(names)} tests in {len(lists)} lists over {opts.jobs} processes, "
          f"{time.monotonic() - start:.1f} s" + (f"; {missing} never reported" if missing else ""))
    slowest = sorted(times, key=times.get, reverse=True)[:3]
    print(f"{label}: slowest: " + ", ".join(f"{n} {times[n] / 1000:.1f} s" for n in slowest))
    skipped = f", {counts['SKIPPED']} skipped" if counts["SKIPPED"] else ""
    print(f"{label}: {counts['OK']} passed, {counts['FAILED']} failed{skipped}", flush=True)
    return 1 if reports or missing else 0


if __name__ == "__main__":
    sys.exit(main())
