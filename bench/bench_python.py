"""Times the Python package's decode and encode against the same work done
straight through the C API (the Binding/* benchmarks of oxel_bench), on the
same corpus files and thread counts, and prints the overhead.

    /usr/bin/python3 bench/bench_python.py BUILD_DIR [--repetitions N]

BUILD_DIR is a Release build with the benchmarks and the Python package
(build/rel). The two sides run interleaved, a repetition of each in turn,
because this kind of machine has slow phases; the overhead compares the
fastest repetition of each side (each a mean over a second of calls).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time


def c_times(bench, name, threads):
    """Milliseconds per iteration of one Binding benchmark, one repetition."""
    out = subprocess.run(
        [bench, f"--benchmark_filter=^Binding/{name}/{threads}/real_time$",
         "--benchmark_format=json", "--benchmark_min_time=1"],
        check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    if not runs or runs[0].get("error_occurred"):
        raise SystemExit(f"benchmark Binding/{name}/{threads} failed: {out}")
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[runs[0]["time_unit"]]
    return runs[0]["real_time"] * scale  # milliseconds


def python_time(call, min_time=1.0):
    """Milliseconds per call, over at least min_time seconds."""
    call()  # warm up: first-use allocations and page faults
    count, start = 0, time.perf_counter()
    while True:
        call()
        count += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return elapsed * 1000.0 / count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--corpus", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                         "shared", "corpus"))
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import oxel  # noqa: E402 (from the build tree)

    bench = os.path.join(args.build, "bench", "oxel_bench")
    listing = subprocess.run([bench, "--benchmark_list_tests=true", "--benchmark_filter=^Binding/"],
                             check=True, capture_output=True, text=True).stdout.split()
    files = sorted({line.split("/")[2] for line in listing})
    print(f"{'file':58} {'op':6} {'thr':>3} {'C API ms':>9} {'Python ms':>9} {'overhead':>8}")
    for name in files:
        data = open(os.path.join(args.corpus, "link-u", name), "rb").read()
        for threads in (1, 4):
            img = oxel.decode(data, threads=threads)
            pixels = bytes(img)
            calls = {
                "decode": lambda: oxel.decode(data, threads=threads),
                "encode": lambda: oxel.encode(pixels, img.width, img.height, img.mode,
                                              threads=threads),
            }
            for op, call in calls.items():
                c, py = [], []
                for _ in range(args.repetitions):
                    c.append(c_times(bench, f"{op}/{name}", threads))
                    py.append(python_time(call))
                # The fastest repetition of each side is the one least
                # disturbed by the machine; the medians show the spread.
                cm, pm = min(c), min(py)
                cd, pd = statistics.median(c), statistics.median(py)
                print(f"{name:58} {op:6} {threads:3} {cm:9.2f} {pm:9.2f} {100 * (pm / cm - 1):+7.1f}%"
                      f"   (medians {cd:.2f} {pd:.2f})", flush=True)


if __name__ == "__main__":
    main()
