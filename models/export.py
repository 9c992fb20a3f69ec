#!/usr/bin/python3
"""Exports the trained networks to ONNX files that OpenCV 4.6's dnn module runs.

  export.py det work/det.pt text-detection.onnx
  export.py rec work/rec.pt text-recognition.onnx

Fixes applied to torch 1.13's output: Identity nodes are folded away, the
recogniser's dynamic reshape gets a constant target shape ([0, 97, -1]: keep
batch, classes, fold the unit height into the width), and everything is
checked by running the file in cv2.dnn against torch (the recogniser at two
batch sizes and three widths).
"""
import argparse
import io
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nets  # noqa: E402

DET_H, DET_W = 1088, 1920
REC_H = 32


def fold_identities(model):
    g = model.graph
    alias = {}
    keep = []
    for n in g.node:
        if n.op_type == "Identity":
            alias[n.output[0]] = n.input[0]
        else:
            keep.append(n)

    def resolve(name):
        while name in alias:
            name = alias[name]
        return name

    graph_outputs = {o.name for o in g.output}
    for n in keep:
        for i, name in enumerate(n.input):
            n.input[i] = resolve(name)
    # An Identity that feeds a graph output: rename the producer's output instead.
    for out_name in graph_outputs:
        if out_name in alias:
            src = resolve(out_name)
            for n in keep:
                for i, o in enumerate(n.output):
                    if o == src:
                        n.output[i] = out_name
                for i, name in enumerate(n.input):
                    if name == src:
                        n.input[i] = out_name
    del g.node[:]
    g.node.extend(keep)


def prune(model):
    """Drops nodes and initialisers that no graph output depends on."""
    g = model.graph
    needed = {o.name for o in g.output}
    live = []
    for n in reversed(list(g.node)):
        if any(o in needed for o in n.output):
            live.append(n)
            needed.update(n.input)
    live.reverse()
    del g.node[:]
    g.node.extend(live)
    inits = [i for i in g.initializer if i.name in needed]
    del g.initializer[:]
    g.initializer.extend(inits)


def constant_reshape(model, shape):
    g = model.graph
    for n in g.node:
        if n.op_type == "Reshape":
            name = n.output[0] + "_shape"
            g.initializer.append(numpy_helper.from_array(np.array(shape, np.int64), name))
            n.input[1] = name
    prune(model)


def to_onnx(net, dummy, dynamic):
    buf = io.BytesIO()
    torch.onnx.export(net, dummy, buf, input_names=["input"], output_names=["output"],
                      opset_version=11, do_constant_folding=True, dynamic_axes=dynamic)
    return onnx.load_from_string(buf.getvalue())


def load_net(kind, ckpt):
    net = nets.Detector() if kind == "det" else nets.Recognizer()
    if ckpt and os.path.exists(ckpt):
        net.load_state_dict(torch.load(ckpt)["model"])
    net.eval()
    return net


def export(kind, ckpt, out):
    net = load_net(kind, ckpt)
    if kind == "det":
        m = to_onnx(net, torch.zeros(1, 1, DET_H, DET_W), None)
        fold_identities(m)
        prune(m)
    else:
        m = to_onnx(net, torch.zeros(2, 1, REC_H, 200),
                    {"input": {0: "batch", 3: "width"}, "output": {0: "steps", 1: "batch"}})
        fold_identities(m)
        constant_reshape(m, [0, nets.NUM_CLASSES, -1])
    onnx.checker.check_model(m)
    tmp = out + ".tmp"
    onnx.save(m, tmp)
    verify(kind, net, tmp)
    os.replace(tmp, out)
    print("wrote %s (%.2f MB)" % (out, os.path.getsize(out) / 1e6))


def verify(kind, net, path, tol=1e-3):
    """Runs the file in cv2.dnn and torch on random inputs; fails above `tol`,
    returns the largest difference."""
    import cv2
    cv_net = cv2.dnn.readNetFromONNX(path)
    rng = np.random.default_rng(0)
    if kind == "det":
        shapes = [(1, 1, DET_H, DET_W)]
    else:
        shapes = [(1, 1, REC_H, 50), (3, 1, REC_H, 200), (20, 1, REC_H, 1250)]
    worst = 0.0
    for shape in shapes:
        x = (rng.random(shape, dtype=np.float32) - 0.5).astype(np.float32)
        cv_net.setInput(x)
        got = cv_net.forward()
        with torch.no_grad():
            want = net(torch.from_numpy(x)).numpy()
        if got.shape != want.shape:
            raise SystemExit("%s: OpenCV output shape %s, torch %s" % (path, got.shape, want.shape))
        err = float(np.abs(got - want).max())
        print("  cv2.dnn %s -> %s, max |diff| %.2e" % (shape, got.shape, err))
        if err > tol:
            raise SystemExit("%s: OpenCV and torch disagree (%.3g)" % (path, err))
        worst = max(worst, err)
    return worst


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["det", "rec"])
    ap.add_argument("checkpoint")
    ap.add_argument("output")
    a = ap.parse_args()
    torch.set_num_threads(2)
    export(a.kind, a.checkpoint, a.output)


if __name__ == "__main__":
    main()
