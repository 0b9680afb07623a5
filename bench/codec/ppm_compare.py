#!/usr/bin/env python3
"""Side-by-side codec benchmark: varpo's PPM codec against 7-Zip's PPMd, and compressed sizes
against bzip2 -9, gzip -9 and xz -9, all on the same real text cut into the same blocks.

Usage: bench/codec/ppm_compare.py [BUILD_DIR] [TEXT_FILE]
  BUILD_DIR defaults to build (needs bench_ppm), TEXT_FILE to the bash reference manual (HTML).

varpo's speeds come from bench_ppm (in process). 7-Zip runs as a process per archive of all
blocks, non-solid (-ms=off: every block is a separate stream with a fresh model, as ours), one
thread; its start-up time, measured on a one-byte archive, is subtracted. Both are measured in
alternating rounds and every figure is the best of its rounds, so a machine whose speed drifts
(shared hosts) slows both sides alike.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

ORDERS = [2, 4, 6, 8, 16]
BIG, SMALL = 64 << 10, 4 << 10
RUNS = 2
ROUNDS = 4


def best_time(cmd, runs=RUNS):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - start)
    return best


def packed_size(tool_cmd, path):
    with open(path, "rb") as f:
        return len(subprocess.run(tool_cmd, stdin=f, check=True, capture_output=True).stdout)


def seven_zip_packed(archive):
    out = subprocess.run(["7zz", "l", "-slt", archive], check=True, capture_output=True,
                         text=True).stdout
    return sum(int(line.split("=")[1]) for line in out.splitlines()
               if line.startswith("Packed Size = ") and line.split("=")[1].strip())


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    text = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/doc/bash/bashref.html"
    data = open(text, "rb").read()
    mb = len(data) / 1e6

    env = dict(os.environ, VARPO_BENCH_TEXT=text)

    def run_ours():
        run = subprocess.run([os.path.join(build, "bench_ppm"), "--benchmark_format=json",
                              "--benchmark_min_time=0.3"], check=True, capture_output=True,
                             text=True, env=env)
        speeds = {}
        for b in json.loads(run.stdout)["benchmarks"]:
            kind, args = b["name"].split("/", 1)
            params = dict(p.split(":") for p in args.split("/"))
            key = (kind[3:], int(params["order"]), int(params["block"]))
            speeds[key] = (b["bytes_per_second"] / 1e6, b.get("packed"))
        return speeds

    with tempfile.TemporaryDirectory() as tmp:
        blocks = []
        for i in range(0, len(data), BIG):
            path = os.path.join(tmp, "block%03d" % (i // BIG))
            with open(path, "wb") as f:
                f.write(data[i:i + BIG])
            blocks.append(path)
        tiny = os.path.join(tmp, "tiny")
        with open(tiny, "wb") as f:
            f.write(b"x")

        sizes = {name: sum(packed_size(cmd, p) for p in blocks) for name, cmd in
                 [("bzip2 -9", ["bzip2", "-9c"]), ("gzip -9", ["gzip", "-9nc"]),
                  ("xz -9", ["xz", "-9c"])]}

        def commands(order):
            common = ["-t7z", "-m0=PPMd:o=%d:mem=4m" % order, "-ms=off", "-mmt=1", "-bd", "-y"]
            return common, os.path.join(tmp, "o%d.7z" % order), os.path.join(tmp, "tiny%d.7z" % order)

        for order in ORDERS:
            common, archive, small = commands(order)
            subprocess.run(["7zz", "a"] + common + [small, tiny], check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run(["7zz", "a"] + common + [archive] + blocks, check=True,
                           stdout=subprocess.DEVNULL)

        def run_seven(order):
            common, archive, small = commands(order)
            scratch = os.path.join(tmp, "t.7z")
            base_enc = best_time(["7zz", "a"] + common + [scratch, tiny])
            enc = float("inf")
            for _ in range(RUNS):
                if os.path.exists(scratch):
                    os.remove(scratch)
                enc = min(enc, best_time(["7zz", "a"] + common + [scratch] + blocks, runs=1))
            base_dec = best_time(["7zz", "x", "-so", small])
            dec = best_time(["7zz", "x", "-so", archive])
            return (mb / max(enc - base_enc, 1e-9), mb / max(dec - base_dec, 1e-9),
                    seven_zip_packed(archive))

        ours, seven = {}, {}
        for _ in range(ROUNDS):
            for key, (speed, packed) in run_ours().items():
                if key not in ours or speed > ours[key][0]:
                    ours[key] = (speed, packed)
            for order in ORDERS:
                enc, dec, packed = run_seven(order)
                old = seven.get(order, (0, 0, packed))
                seven[order] = (max(old[0], enc), max(old[1], dec), packed)

    print("Text: %s, %d bytes, %d blocks of 64 KiB" % (text, len(data), len(blocks)))
    print()
    print("Speed, MB/s of decoded text (7-Zip PPMd: o=N, mem=4m, non-solid, start-up removed)")
    print("| order | varpo dec 64K | 7zz dec 64K | dec ratio | varpo enc 64K | 7zz enc 64K |"
          " enc ratio | varpo dec 4K | 4K/64K time per byte (dec) | 4K/64K (enc) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for order in ORDERS:
        d64, d4 = ours[("Decode", order, BIG)][0], ours[("Decode", order, SMALL)][0]
        e64, e4 = ours[("Encode", order, BIG)][0], ours[("Encode", order, SMALL)][0]
        s_enc, s_dec, _ = seven[order]
        print("| %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |" %
              (order, d64, s_dec, d64 / s_dec, e64, s_enc, e64 / s_enc, d4, d64 / d4, e64 / e4))
    print()
    print("Compressed size of the 64 KiB blocks, bytes (each block compressed on its own)")
    print("| coder | bytes | ratio to input |")
    print("|---|---|---|")
    for order in ORDERS:
        packed = int(ours[("Encode", order, BIG)][1])
        print("| varpo PPM o=%d | %d | %.3f |" % (order, packed, packed / len(data)))
        print("| 7-Zip PPMd o=%d | %d | %.3f |" % (order, seven[order][2],
                                                   seven[order][2] / len(data)))
    for name, size in sizes.items():
        print("| %s | %d | %.3f |" % (name, size, size / len(data)))


if __name__ == "__main__":
    main()
