#!/usr/bin/python3
"""Evaluates the OCR models on the evaluation screens, side by side with tesseract.

  eval.py [--models DIR] [--screens DIR] [--tool PATH] [--no-tesseract] [--show] [--errors]

For every screen (NAME.png with its ground truth NAME.json) it reads the text
with the project's pipeline (a Python model of the C++ pipeline; with --tool
also the C++ dev tool, which prints one recognised line per output line) and
with `tesseract --psm 3`, and reports:

  line CER    for each ground-truth line, the edit distance to the closest
              stretch of any recognised line (so a line merged with its
              neighbour in another column is not punished), summed over all
              lines and divided by their characters;
  word CER    the same per ground-truth word, against the closest recognised word;
  word recall ground-truth words found exactly among the recognised words
              (as a multiset), divided by the number of ground-truth words;
  time        wall-clock seconds per screen (models loaded beforehand).
"""
import argparse
import collections
import glob
import json
import os
import subprocess
import sys
import time

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import edit_distance  # noqa: E402


def substring_distance(pat, text):
    """Smallest edit distance between pat and any substring of text."""
    if not pat:
        return 0
    if not text:
        return len(pat)
    t = np.frombuffer(text.encode("latin-1", "replace"), np.uint8)
    n = len(t)
    prev = np.zeros(n + 1, np.int32)  # free start anywhere in text
    idx = np.arange(n + 1, dtype=np.int32)
    for i, ch in enumerate(pat.encode("latin-1", "replace"), 1):
        cost = (t != ch).astype(np.int32)
        tmp = np.empty(n + 1, np.int32)
        tmp[0] = i
        tmp[1:] = np.minimum(prev[1:] + 1, prev[:-1] + cost)
        # insertions along the row: cur[j] = min_k<=j tmp[k] + (j - k)
        prev = np.minimum.accumulate(tmp - idx) + idx
    return int(prev.min())


def norm(s):
    return " ".join(s.split())


def score(gt_lines, pred_lines, misses=None):
    """Error counts of one screen; with a list in `misses`, appends
    (ground-truth word, closest recognised word, distance) for every word
    not found exactly."""
    gt_lines = [norm(l) for l in gt_lines if norm(l)]
    pred_lines = [norm(l) for l in pred_lines if norm(l)]
    line_err = line_chars = 0
    for g in gt_lines:
        best = len(g)
        for p in pred_lines:
            if best == 0:
                break
            if abs(len(p) - len(g)) > best and len(p) < len(g):
                continue
            best = min(best, substring_distance(g, p))
        line_err += best
        line_chars += len(g)
    gt_words = [w for l in gt_lines for w in l.split()]
    pred_words = [w for l in pred_lines for w in l.split()]
    pc = collections.Counter(pred_words)
    found = 0
    for w, n in collections.Counter(gt_words).items():
        found += min(n, pc.get(w, 0))
    pset = sorted(set(pred_words), key=len)
    word_err = word_chars = 0
    for w in gt_words:
        if w in pc:
            best = 0
        else:
            best, closest = len(w), ""
            for p in pset:
                if abs(len(p) - len(w)) >= best:
                    continue
                d = edit_distance(w, p)
                if d < best:
                    best, closest = d, p
            if misses is not None:
                misses.append((w, closest, best))
        word_err += best
        word_chars += len(w)
    return dict(line_err=line_err, line_chars=line_chars, word_err=word_err, word_chars=word_chars,
                words=len(gt_words), found=found)


# One thread: tesseract's OpenMP threads spin and slow down everything else on a shared machine.
TESSERACT_ENV = dict(os.environ, OMP_THREAD_LIMIT="1")


def run_tesseract(path):
    t = time.perf_counter()
    out = subprocess.run(["tesseract", path, "stdout", "--psm", "3", "-l", "eng"],
                         capture_output=True, text=True, env=TESSERACT_ENV).stdout
    return out.splitlines(), time.perf_counter() - t


def run_tool(tool, models, path):
    """The C++ dev tool prints "x,y WxH<TAB>text" per line and a final
    "timing ... total=MS ..." line; the time reported is its own total (median
    of 3 runs, models loaded beforehand)."""
    r = subprocess.run([tool, path, models, "--repeat", "3"], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("tool failed on %s: %s" % (path, r.stderr.strip()[-300:]))
    lines, secs = [], 0.0
    for l in r.stdout.splitlines():
        if "\t" in l:
            lines.append(l.split("\t", 1)[1])
        elif l.startswith("timing "):
            secs = float(dict(kv.split("=") for kv in l.split()[1:])["total"]) / 1000.0
    return lines, secs


def total(rows):
    s = collections.Counter()
    for r in rows:
        s.update(r)
    return s


def fmt(s, secs):
    return "line CER %.4f  word CER %.4f  word recall %.4f  (%d words)  %.2f s" % (
        s["line_err"] / max(s["line_chars"], 1), s["word_err"] / max(s["word_chars"], 1),
        s["found"] / max(s["words"], 1), s["words"], secs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", default=HERE)
    ap.add_argument("--screens", default=os.path.join(HERE, "evalset"))
    ap.add_argument("--tool", help="the C++ dev tool lumiscan-run (TOOL IMAGE MODELS_DIR)")
    ap.add_argument("--no-tesseract", action="store_true")
    ap.add_argument("--no-python", action="store_true")
    ap.add_argument("--show", action="store_true", help="print recognised lines")
    ap.add_argument("--errors", action="store_true",
                    help="list the ground-truth words each system missed, with the closest word it read")
    ap.add_argument("--markdown", action="store_true", help="also print the totals as a Markdown table")
    a = ap.parse_args()

    systems = {}
    if not a.no_python:
        import pipeline
        pipe = pipeline.Pipeline(a.models)
        systems["pipeline (python)"] = lambda p: timed(lambda: [t for t, _ in pipe.lines(load_rgb(p))])
    if a.tool:
        systems["pipeline (C++ tool)"] = lambda p: run_tool(a.tool, a.models, p)
    if not a.no_tesseract:
        systems["tesseract"] = run_tesseract

    results = {k: [] for k in systems}
    times = {k: 0.0 for k in systems}
    big = {k: 0.0 for k in systems}
    for png in sorted(glob.glob(os.path.join(a.screens, "*.png"))):
        gt = json.load(open(png[:-4] + ".json"))["lines"]
        name = os.path.basename(png)[:-4]
        for k, fn in systems.items():
            lines, dt = fn(png)
            misses = [] if a.errors else None
            r = score(gt, lines, misses)
            results[k].append(r)
            times[k] += dt
            if name.endswith("1920"):
                big[k] += dt
            print("%-24s %-20s %s" % (name, k, fmt(r, dt)), flush=True)
            if a.show:
                for l in lines:
                    print("      | " + l)
            for w, p, d in misses or []:
                print("      miss %-28r read %-28r distance %d" % (w, p, d))
    print()
    for k in systems:
        print("%-20s TOTAL %s" % (k, fmt(total(results[k]), times[k])))
    if a.markdown:
        print()
        print("| system | line CER | word CER | word recall | seconds, all screens | seconds, 1920x1080 screens |")
        print("|---|---|---|---|---|---|")
        for k in systems:
            s = total(results[k])
            print("| %s | %.4f | %.4f | %.4f | %.2f | %.2f |" % (
                k, s["line_err"] / max(s["line_chars"], 1), s["word_err"] / max(s["word_chars"], 1),
                s["found"] / max(s["words"], 1), times[k], big[k]))


def load_rgb(path):
    bgr = cv2.imread(path, cv2.IMREAD_COLOR)
    return cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB)


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


if __name__ == "__main__":
    main()
