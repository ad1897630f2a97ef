#!/usr/bin/env python3
"""Property lists as a user meets them: kiln-plist as a whole process, cold start, against
libplist doing the same work (libplist_peer) and plistutil, both sides in the same run.

    bench/plist/whole-process.py [--build DIR] [--sizes 10,58] [--runs 5] [--plistutil-runs 1]

Generates the archives (make_bench_archive) in a scratch folder, then for each size times,
best of --runs, each command and its peer alternately, and prints the wall time, the peak
resident memory, and the ratios against the goals:

    lint (Load)             <= 0.5 x libplist read + parse
    convert (XML)           <= 0.5 x libplist read + parse + write + fsync
    peak memory of lint and convert <= 2.5 x the file size, and <= the peer's
    convert --format binary <= 0.1 x plistutil -f bin (on the largest file)
    lint of the binary file <= 0.5 x libplist read + parse of it

plistutil's binary writer takes minutes on the large file, so it runs --plistutil-runs
times (default once)."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def run(argv):
    """Wall seconds and peak resident bytes of one cold run of argv."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    err = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"failed ({process.returncode}): {' '.join(argv)}\n{err}")
    return seconds, usage.ru_maxrss * 1024


def best(pairs, runs):
    """Runs each (name, argv, before) of pairs in turn, runs times; best time and peak memory
    per name. before, when given, is called ahead of every run (to reset an output file)."""
    result = {name: [float("inf"), 0] for name, _, _ in pairs}
    for _ in range(runs):
        for name, argv, before in pairs:
            if before:
                before()
            seconds, peak = run(argv)
            result[name][0] = min(result[name][0], seconds)
            result[name][1] = max(result[name][1], peak)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--sizes", default="10,58")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--plistutil-runs", type=int, default=1)
    args = parser.parse_args()

    kiln_plist = os.path.join(args.build, "tools/kiln-plist/kiln-plist")
    peer = os.path.join(args.build, "bench/plist/libplist_peer")
    maker = os.path.join(args.build, "bench/plist/make_bench_archive")
    plistutil = shutil.which("plistutil")
    for program in (kiln_plist, peer, maker):
        if not os.access(program, os.X_OK):
            sys.exit(f"not built: {program}")

    scratch = tempfile.mkdtemp(prefix="kiln-bench-")
    print(f"{os.cpu_count()} cores; best of {args.runs}; cold processes; scratch {scratch}")
    verdicts = []

    def verdict(label, ratio, goal):
        ok = ratio <= goal
        verdicts.append(ok)
        print(f"  {label:<46} {ratio:6.3f}x  (goal <= {goal}x) {'met' if ok else 'NOT met'}")

    try:
        sizes = [float(s) for s in args.sizes.split(",")]
        largest = max(sizes)
        for size in sizes:
            source = os.path.join(scratch, f"{size:g}.plist")
            subprocess.run([maker, str(size), source], check=True)
            binary = os.path.join(scratch, f"{size:g}.bplist")
            subprocess.run([kiln_plist, "convert", "--format", "binary", source, binary], check=True)
            file_size = os.path.getsize(source)
            ours_out = os.path.join(scratch, "ours.plist")
            peer_out = os.path.join(scratch, "peer.plist")
            # An existing output, as Save replaces an existing archive.
            shutil.copyfile(source, ours_out)

            t = best(
                [
                    ("lint", [kiln_plist, "lint", source], None),
                    ("peer read", [peer, "read", source], None),
                    ("convert", [kiln_plist, "convert", source, ours_out], None),
                    ("peer convert", [peer, "convert", source, peer_out], None),
                    ("lint binary", [kiln_plist, "lint", binary], None),
                    ("peer read binary", [peer, "read", binary], None),
                    ("convert to binary", [kiln_plist, "convert", "--format", "binary", source, ours_out], None),
                ],
                args.runs,
            )
            if plistutil:
                peer_bin = os.path.join(scratch, "peer.bplist")
                t.update(best([("plistutil to binary", [plistutil, "-i", source, "-o", peer_bin, "-f", "bin"], None)],
                              args.plistutil_runs))

            mib = 1 << 20
            print(f"\n{size:g} MB archive: {file_size / 1e6:.1f} MB of XML, {os.path.getsize(binary) / 1e6:.1f} MB binary")
            for name, (seconds, peak) in t.items():
                print(f"  {name:<22} {seconds:8.3f} s  {peak / mib:8.1f} MiB  ({peak / file_size:.2f}x the XML file)")
            verdict("lint vs libplist read+parse", t["lint"][0] / t["peer read"][0], 0.5)
            verdict("convert vs libplist read+parse+write+fsync", t["convert"][0] / t["peer convert"][0], 0.5)
            verdict("lint peak memory / file size", t["lint"][1] / file_size, 2.5)
            verdict("convert peak memory / file size", t["convert"][1] / file_size, 2.5)
            verdict("lint peak memory / peer's", t["lint"][1] / t["peer read"][1], 1.0)
            verdict("convert peak memory / peer's", t["convert"][1] / t["peer convert"][1], 1.0)
            verdict("binary lint vs libplist read+parse", t["lint binary"][0] / t["peer read binary"][0], 0.5)
            if "plistutil to binary" in t:
                ratio = t["convert to binary"][0] / t["plistutil to binary"][0]
                if size == largest:
                    verdict("convert to binary vs plistutil", ratio, 0.1)
                else:
                    print(f"  {'convert to binary vs plistutil':<46} {ratio:6.3f}x  (the goal is set on the largest file)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"\n{sum(verdicts)} of {len(verdicts)} goals met")


if __name__ == "__main__":
    main()
