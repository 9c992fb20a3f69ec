"""A Python model of the OCR pipeline as the daemon runs it, for evaluation.

Same steps and constants as the C++ pipeline: luma normalisation, detection
at the model's fixed size (pad bottom/right with -0.5 or scale), threshold 0.2,
outer borders, Douglas-Peucker 2.0, minimum-area rectangle grown by 3 px,
area >= 100, the layout's line chaining with empty-rectangle separators,
and batched line recognition with greedy CTC decoding.
"""
import heapq
import math
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import synth  # noqa: E402

THRESHOLD = 0.2
MIN_AREA = 100.0


class Word:
    __slots__ = ("corners", "left", "top", "right", "bottom", "cx", "cy", "ledge", "redge")

    def __init__(self, corners):
        self.corners = corners
        xs = [p[0] for p in corners]
        ys = [p[1] for p in corners]
        self.left, self.right, self.top, self.bottom = min(xs), max(xs), min(ys), max(ys)
        self.cx = sum(xs) / 4.0
        self.cy = sum(ys) / 4.0
        s = sorted(corners, key=lambda p: p[0])
        self.ledge = (s[0], s[1])
        self.redge = (s[2], s[3])


def rect_corners(cx, cy, ux, uy, w, h):
    rx, ry = uy, -ux
    return [(cx - ux * h / 2 - rx * w / 2, cy - uy * h / 2 - ry * w / 2),
            (cx - ux * h / 2 + rx * w / 2, cy - uy * h / 2 + ry * w / 2),
            (cx + ux * h / 2 + rx * w / 2, cy + uy * h / 2 + ry * w / 2),
            (cx + ux * h / 2 - rx * w / 2, cy + uy * h / 2 - ry * w / 2)]


def min_area_rect(points):
    """Minimum-area rectangle by the pipeline's rule: start from the hull's
    axis-aligned box, replace it by an edge-aligned one only when strictly smaller."""
    hull = cv2.convexHull(points.astype(np.float32)).reshape(-1, 2).astype(np.float64)
    if len(hull) == 0:
        return None
    x0, y0 = hull.min(0)
    x1, y1 = hull.max(0)
    best = ((x0 + x1) / 2, (y0 + y1) / 2, 0.0, 1.0, x1 - x0, y1 - y0)
    area = (x1 - x0) * (y1 - y0)
    n = len(hull)
    for i in range(n):
        d = hull[(i + 1) % n] - hull[i]
        L = math.hypot(d[0], d[1])
        if L == 0:
            continue
        e = d / L
        nrm = np.array([-e[1], e[0]])
        a = hull @ e
        b = hull @ nrm
        w, h = a.max() - a.min(), b.max() - b.min()
        if w * h < area:
            area = w * h
            ca, cb = (a.max() + a.min()) / 2, (b.max() + b.min()) / 2
            c = e * ca + nrm * cb
            best = (c[0], c[1], nrm[0], nrm[1], w, h)
    return best


def prepare(rgb):
    return synth.to_grey(rgb)


def probability_map(net, grey, model_hw):
    Hm, Wm = model_hw
    H, W = grey.shape
    pb, pr = max(Hm - H, 0), max(Wm - W, 0)
    x = grey
    if pb or pr:
        x = cv2.copyMakeBorder(x, 0, pb, 0, pr, cv2.BORDER_CONSTANT, value=-0.5)
    if x.shape != (Hm, Wm):
        x = cv2.resize(x, (Wm, Hm), interpolation=cv2.INTER_LINEAR)
    net.setInput(np.ascontiguousarray(x[None, None], np.float32))
    out = net.forward()[0, 0]
    out = out[: Hm - pb, : Wm - pr]
    return cv2.resize(out, (W, H), interpolation=cv2.INTER_LINEAR)


def detect_words(net, grey, model_hw):
    prob = probability_map(net, grey, model_hw)
    mask = (prob > THRESHOLD).astype(np.uint8)
    contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
    contours = sorted(contours, key=lambda c: (int(c[0, 0, 1]), int(c[0, 0, 0])))
    words = []
    for c in contours:
        poly = cv2.approxPolyDP(c.astype(np.float32), 2.0, True).reshape(-1, 2)
        r = min_area_rect(poly)
        if r is None:
            continue
        cx, cy, ux, uy, w, h = r
        w, h = w + 6.0, h + 6.0
        if w * h >= MIN_AREA:
            words.append(Word(rect_corners(cx, cy, ux, uy, w, h)))
    return words


# ----------------------------------------------------------------- layout ---

def _ibox(wd):
    return (int(wd.left), int(wd.top), math.ceil(wd.right), math.ceil(wd.bottom))


def _cross(p1, p2, q1, q2):
    def orient(a, b, c):
        return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    d1x, d1y = p2[0] - p1[0], p2[1] - p1[1]
    d2x, d2y = q2[0] - q1[0], q2[1] - q1[1]
    if d1x * d2y - d1y * d2x == 0:
        return False
    o1, o2 = orient(p1, p2, q1), orient(p1, p2, q2)
    o3, o4 = orient(q1, q2, p1), orient(q1, q2, p2)
    return (o1 * o2 <= 0) and (o3 * o4 <= 0)


def group_into_lines(words, seps):
    rem = sorted(words, key=lambda w: int(w.left))
    lines = []
    while rem:
        line = [rem.pop(0)]
        while True:
            last = line[-1]
            E = last.redge
            ex = (E[0][0] + E[1][0]) / 2
            ey0, ey1 = sorted((E[0][1], E[1][1]))
            best, bi = None, -1
            for i, c in enumerate(rem):
                if not c.cx > last.cx:
                    continue
                L = c.ledge
                if (L[0][0] + L[1][0]) / 2 - ex < -5.0:
                    continue
                ly0, ly1 = sorted((L[0][1], L[1][1]))
                if max(0.0, min(ly1, ey1) - max(ly0, ey0)) < 5.0:
                    continue
                if any(_cross((last.cx, last.cy), (c.cx, c.cy), s[0], s[1]) for s in seps):
                    continue
                k = int(c.cx)
                if best is None or k < best:
                    best, bi = k, i
            if bi < 0:
                break
            line.append(rem.pop(bi))
        lines.append(line)
    return lines


def _priority(r):
    w, h = r[2] - r[0], r[3] - r[1]
    a = abs(math.log2(h / w))
    weight = 0.5 if a < 3 else (1.5 if a < 5 else a)
    return math.sqrt(weight * (w * h))


def _intersects(a, b):
    return min(a[2], b[2]) - max(a[0], b[0]) >= 1 and min(a[3], b[3]) - max(a[1], b[1]) >= 1


def _overlap(a, b):
    num = (min(a[2], b[2]) - max(a[0], b[0])) * (min(a[3], b[3]) - max(a[1], b[1]))
    den = (max(a[2], b[2]) - min(a[0], b[0])) * (max(a[3], b[3]) - min(a[1], b[1]))
    return num / den if den else 0.0


def empty_rects(root, obstacles, min_w, min_h, limit=80):
    heap, seq = [], 0
    heapq.heappush(heap, (-_priority(root), seq, root, obstacles))
    out = []
    while heap and len(out) < limit:
        _, _, reg, obs = heapq.heappop(heap)
        if not obs:
            if all(_overlap(reg, o) < 0.5 for o in out):
                out.append(reg)
            continue
        p = obs[len(obs) // 2]
        for ch in ((reg[0], reg[1], reg[2], p[1]), (reg[0], reg[1], p[0], reg[3]),
                   (reg[0], p[3], reg[2], reg[3]), (p[2], reg[1], reg[2], reg[3])):
            w, h = ch[2] - ch[0], ch[3] - ch[1]
            if max(w, 0) >= min_w and max(h, 0) >= min_h and w > 0 and h > 0:
                seq += 1
                heapq.heappush(heap, (-_priority(ch), seq, ch, [o for o in obs if _intersects(o, ch)]))
    return out


def find_text_lines(words):
    if not words:
        return []
    first = group_into_lines(words, [])
    sp = []
    for line in first:
        for a, b in zip(line, line[1:]):
            v = max(b.left - a.right, 0.0)
            sp.append(int(math.floor(v + 0.5)))
    sp.sort()
    min_w = 3 * sp[len(sp) // 2] if sp else 30
    r = words[len(words) // 2].bottom - words[len(words) // 2].top
    min_h = 3 * max(int(math.floor(r + 0.5)), 0)
    obs = [_ibox(w) for w in words]
    obs.sort(key=lambda b: ((b[0] + b[2]) // 2, (b[1] + b[3]) // 2))
    root = (int(min(w.left for w in words)), int(min(w.top for w in words)),
            math.ceil(max(w.right for w in words)), math.ceil(max(w.bottom for w in words)))
    rects = []
    if root[2] > root[0] and root[3] > root[1]:
        rects = empty_rects(root, obs, min_w, min_h)
    vs, hs = [], []
    for r in rects:
        cx, cy = (r[0] + r[2]) // 2, (r[1] + r[3]) // 2
        vs.append(((cx, r[1]), (cx, r[3])))
        hs.append(((r[0], cy), (r[2], cy)))
    lines = group_into_lines(words, vs)

    def mid(l):
        return ((l[0].top + l[0].bottom) * 0.5 + (l[-1].top + l[-1].bottom) * 0.5)

    lines.sort(key=lambda l: int(mid(l) * 0.5))
    out = []
    rem = lines
    while rem:
        cur = rem.pop(0)
        para = [cur]
        i = 0
        while i < len(rem):
            c = rem[i]
            ov = max(0.0, min(cur[-1].right, c[-1].right) - max(cur[0].left, c[0].left))
            p1 = ((cur[0].left + cur[-1].right) * 0.5, mid(cur) * 0.5)
            p2 = ((c[0].left + c[-1].right) * 0.5, mid(c) * 0.5)
            if ov > 0 and not any(_cross(p1, p2, s[0], s[1]) for s in hs):
                para.append(rem.pop(i))
                cur = c
            else:
                i += 1
        out.extend(para)
    return out


# ------------------------------------------------------------ recognition ---

def line_polygon(line):
    top, bottom = [], []
    for w in line:
        top.append(min(w.ledge, key=lambda p: p[1]))
        top.append(min(w.redge, key=lambda p: p[1]))
    for w in reversed(line):
        bottom.append(max(w.redge, key=lambda p: p[1]))
        bottom.append(max(w.ledge, key=lambda p: p[1]))
    return np.array([(int(x), int(y)) for x, y in top + bottom], np.int32)


def prepare_text_line(grey, poly, H, W):
    x0, y0 = poly[:, 0].min(), poly[:, 1].min()
    x1, y1 = poly[:, 0].max(), poly[:, 1].max()
    h, w = y1 - y0, x1 - x0
    out = np.full((max(h, 1), max(w, 1)), -0.5, np.float32)
    if h > 0 and w > 0:
        mask = np.zeros((h, w), np.uint8)
        cv2.fillPoly(mask, [poly - np.array([x0, y0], np.int32)], 1)
        gh, gw = grey.shape
        sx0, sy0, sx1, sy1 = max(x0, 0), max(y0, 0), min(x1, gw), min(y1, gh)
        if sx1 > sx0 and sy1 > sy0:
            m = mask[sy0 - y0:sy1 - y0, sx0 - x0:sx1 - x0].astype(bool)
            dst = out[sy0 - y0:sy1 - y0, sx0 - x0:sx1 - x0]
            dst[m] = grey[sy0:sy1, sx0:sx1][m]
    return cv2.resize(out, (W, H), interpolation=cv2.INTER_LINEAR)


def recognize(net, grey, lines, H=synth.REC_HEIGHT):
    jobs = []
    for n, line in enumerate(lines):
        l = int(min(w.left for w in line))
        t = int(min(w.top for w in line))
        r = math.ceil(max(w.right for w in line))
        b = math.ceil(max(w.bottom for w in line))
        tw = synth.target_width(r - l, max(b - t, 1), H)
        jobs.append((tw, n, line_polygon(line)))
    groups = {}
    for tw, n, poly in jobs:
        groups.setdefault(tw, []).append((n, poly))
    texts = [None] * len(lines)
    for tw, items in groups.items():
        for i in range(0, len(items), 20):
            batch = items[i:i + 20]
            x = np.full((len(batch), 1, H, tw), -0.5, np.float32)
            for j, (_, poly) in enumerate(batch):
                x[j, 0] = prepare_text_line(grey, poly, H, tw)
            net.setInput(x)
            out = net.forward()
            for j, (n, _) in enumerate(batch):
                texts[n] = synth.decode_greedy(out[:, j, :])
    return texts


class Pipeline:
    def __init__(self, models_dir):
        import onnx
        det_path = os.path.join(models_dir, "text-detection.onnx")
        rec_path = os.path.join(models_dir, "text-recognition.onnx")
        dims = onnx.load(det_path).graph.input[0].type.tensor_type.shape.dim
        self.det_hw = (dims[2].dim_value, dims[3].dim_value)
        self.det = cv2.dnn.readNetFromONNX(det_path)
        self.rec = cv2.dnn.readNetFromONNX(rec_path)

    def lines(self, rgb):
        """Recognised lines as (text, (left, top, right, bottom)), non-empty only."""
        grey = prepare(rgb)
        words = detect_words(self.det, grey, self.det_hw)
        lines = find_text_lines(words)
        texts = recognize(self.rec, grey, lines)
        out = []
        for line, t in zip(lines, texts):
            if t and t.strip():
                out.append((t, (int(min(w.left for w in line)), int(min(w.top for w in line)),
                                math.ceil(max(w.right for w in line)), math.ceil(max(w.bottom for w in line)))))
        return out
