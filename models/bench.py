#!/usr/bin/python3
"""Speed of a full-screen read: the C++ pipeline against tesseract on the same screens.

  bench.py --tool BUILD/lumiscan/lumiscan-run [--models DIR] [--repeat N] [SCREEN.png ...]

Default screens: the 1920x1080 evaluation screens. For each screen it takes the
median of N runs of the pipeline (its own total: decode, prepare, detection,
layout, recognition; models loaded once) and of N full-page tesseract runs
(`--psm 3`, one thread, wall clock), and prints the ratio pipeline / tesseract,
measured in the same run on the same machine.
"""
import argparse
import glob
import os
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESSERACT_ENV = dict(os.environ, OMP_THREAD_LIMIT="1")


def pipeline_ms(tool, models, png, repeat):
    r = subprocess.run([tool, png, models, "--repeat", str(repeat)], capture_output=True, text=True, check=True)
    timing = [l for l in r.stdout.splitlines() if l.startswith("timing ")][-1]
    return float(dict(kv.split("=") for kv in timing.split()[1:])["total"])


def tesseract_ms(png, repeat):
    runs = []
    for _ in range(repeat):
        t = time.perf_counter()
        subprocess.run(["tesseract", png, "stdout", "--psm", "3", "-l", "eng"], capture_output=True,
                       check=True, env=TESSERACT_ENV)
        runs.append((time.perf_counter() - t) * 1000)
    return statistics.median(runs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--models", default=HERE)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("screens", nargs="*")
    a = ap.parse_args()
    screens = a.screens or sorted(glob.glob(os.path.join(HERE, "evalset", "*-1920.png")))
    ratios = []
    for png in screens:
        p = pipeline_ms(a.tool, a.models, png, a.repeat)
        t = tesseract_ms(png, a.repeat)
        ratios.append(p / t)
        print("%-28s pipeline %7.0f ms   tesseract %7.0f ms   ratio %.2f" % (os.path.basename(png), p, t, p / t))
    print("median ratio pipeline / tesseract: %.2f" % statistics.median(ratios))


if __name__ == "__main__":
    main()
