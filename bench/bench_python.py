"""Times the Python package's decode and encode against the same work done
straight through the C API, on the same corpus files and thread counts, and
prints the overhead.

    /usr/bin/python3 bench/bench_python.py BUILD_DIR [--seconds S] [--corpus DIR]

BUILD_DIR is a Release build with the benchmarks and the Python package
(build/rel). The C side is bench/capi_work.c, built as the module
oxel_bench_capi over the same shared library, loaded here with ctypes. The
two sides are called in turn, one call each, so that the slow phases of a
busy or virtual machine fall on both alike; the figures are the medians of
the calls and the overhead is their ratio. (oxel_bench's Binding/*
benchmarks time the C side alone.)
"""

import argparse
import ctypes
import os
import statistics
import sys
import time

FILES = [
    "fox.profile0.8bpc.yuv420.avif",
    "hato.profile2.10bpc.yuv422.avif",
    "plum-blossom-large.profile0.8bpc.yuv420.alpha-full.avif",
]


def timed(call):
    start = time.perf_counter()
    call()
    return (time.perf_counter() - start) * 1000.0


def paired(python_call, c_call, seconds, least):
    """Milliseconds per call of each side, calling them in turn."""
    python_call(), c_call()  # warm up: first-use allocations and page faults
    py, c = [], []
    start = time.perf_counter()
    while len(py) < least or time.perf_counter() - start < seconds:
        py.append(timed(python_call))
        c.append(timed(c_call))
    return py, c


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=10.0, help="time for each case")
    parser.add_argument("--corpus", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                         "..", "shared", "corpus"))
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import oxel  # noqa: E402 (from the build tree)

    capi = ctypes.CDLL(os.path.join(args.build, "bench", "oxel_bench_capi.so"))
    capi.oxelBenchDecode.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int32]
    capi.oxelBenchEncode.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                     ctypes.c_int32]

    def checked(status):
        if status != 0:
            raise SystemExit("the C API side failed")

    print(f"{'file':56} {'op':6} {'thr':>3} {'calls':>5} {'C API ms':>9} {'Python ms':>9} {'overhead':>8}")
    for name in FILES:
        data = open(os.path.join(args.corpus, "link-u", name), "rb").read()
        for threads in (1, 4):
            img = oxel.decode(data, threads=threads)
            pixels = bytes(img)
            channels = 4 if img.has_alpha else 3
            cases = {
                "decode": (lambda: oxel.decode(data, threads=threads),
                           lambda: checked(capi.oxelBenchDecode(data, len(data), threads))),
                "encode": (lambda: oxel.encode(pixels, img.width, img.height, img.mode, threads=threads),
                           lambda: checked(capi.oxelBenchEncode(pixels, img.width, img.height, channels,
                                                                threads))),
            }
            for op, (python_call, c_call) in cases.items():
                py, c = paired(python_call, c_call, args.seconds, 5)
                cm, pm = statistics.median(c), statistics.median(py)
                print(f"{name:56} {op:6} {threads:3} {len(py):5} {cm:9.2f} {pm:9.2f} {100 * (pm / cm - 1):+7.1f}%",
                      flush=True)


if __name__ == "__main__":
    main()
