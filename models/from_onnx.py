#!/usr/bin/python3
"""Rebuilds a training checkpoint from an exported ONNX file.

  from_onnx.py det text-detection.onnx work/det.pt [--step N]
  from_onnx.py rec text-recognition.onnx work/rec.pt [--step N]

The export folds every batch normalisation into its convolution (weight and
bias), so the file holds one weight and one bias per convolution, in the order
the network runs them. Each folded pair goes back into the torch module's
bias-free convolution and its batch normalisation: the convolution keeps the
folded weight, and the normalisation is set up from the statistics of that
convolution's output on synthetic training inputs (mean m, variance v) as
running mean m, running variance v, scale sqrt(v + eps) and shift b + m. In
evaluation mode that is exactly the folded network; in training mode the batch
statistics start close to the running ones, so training goes on where the
exported model stopped instead of being thrown off by unit statistics.

The rebuilt network is checked against the ONNX file through cv2.dnn (largest
difference at most 1e-4) before the checkpoint (model, fresh optimiser, step)
is written; train with --restart from it to begin a new learning-rate schedule.
"""
import argparse
import os
import random
import sys

import numpy as np
import onnx
from onnx import numpy_helper
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import export  # noqa: E402
import nets  # noqa: E402
from common import save_checkpoint  # noqa: E402


def onnx_convs(path):
    """(weight, bias) of every Conv node, in graph order."""
    m = onnx.load(path)
    inits = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}
    out = []
    for n in m.graph.node:
        if n.op_type != "Conv":
            continue
        w = inits[n.input[1]]
        b = inits[n.input[2]] if len(n.input) > 2 else np.zeros(w.shape[0], np.float32)
        out.append((w, b))
    return out


def torch_convs(net):
    """(conv, batch norm or None) of every convolution, in registration order
    (which is the order forward() runs them in both networks)."""
    mods = list(net.modules())
    out = []
    for i, m in enumerate(mods):
        if isinstance(m, nn.Conv2d):
            bn = mods[i + 1] if i + 1 < len(mods) and isinstance(mods[i + 1], nn.BatchNorm2d) else None
            out.append((m, bn))
    return out


def load_folded(net, path):
    pairs = torch_convs(net)
    folded = onnx_convs(path)
    if len(pairs) != len(folded):
        raise SystemExit("%s has %d convolutions, the network %d" % (path, len(folded), len(pairs)))
    for k, ((conv, bn), (w, b)) in enumerate(zip(pairs, folded)):
        if tuple(conv.weight.shape) != w.shape:
            raise SystemExit("convolution %d: ONNX weight %s, network %s" % (k, w.shape, tuple(conv.weight.shape)))
        with torch.no_grad():
            conv.weight.copy_(torch.from_numpy(np.array(w)))
            if bn is None:
                conv.bias.copy_(torch.from_numpy(np.array(b)))
            else:
                # Identity normalisation for now; calibrate() sets the statistics.
                bn.running_mean.zero_()
                bn.running_var.fill_(1.0 - bn.eps)
                bn.weight.fill_(1.0)
                bn.bias.copy_(torch.from_numpy(np.array(b)))
    return pairs


def calibrate(net, pairs, batches):
    """Moves each normalisation's statistics to the data while keeping the
    evaluation-mode function unchanged (see the module comment)."""
    sums = {}

    def hook(key):
        def f(_m, _inp, out):
            o = out.detach().double()
            s = sums.setdefault(key, [0.0, torch.zeros(o.shape[1], dtype=torch.float64),
                                      torch.zeros(o.shape[1], dtype=torch.float64)])
            s[0] += o.numel() / o.shape[1]
            s[1] += o.sum((0, 2, 3))
            s[2] += (o * o).sum((0, 2, 3))
        return f

    handles = [conv.register_forward_hook(hook(k)) for k, (conv, bn) in enumerate(pairs) if bn is not None]
    net.eval()
    with torch.no_grad():
        for x in batches:
            net(x)
    for h in handles:
        h.remove()
    with torch.no_grad():
        for k, (conv, bn) in enumerate(pairs):
            if bn is None:
                continue
            n, s1, s2 = sums[k]
            mean = s1 / n
            var = (s2 / n - mean * mean).clamp_min(1e-6)
            b = bn.bias.double().clone()
            bn.running_mean.copy_(mean.float())
            bn.running_var.copy_(var.float())
            bn.weight.copy_(torch.sqrt(var + bn.eps).float())
            bn.bias.copy_((b + mean).float())


def sample_batches(kind, n):
    rng = random.Random(4242)
    if kind == "det":
        import train_det
        return [train_det.make_batch(rng, 4)[0] for _ in range(n)]
    import synth
    import train_rec
    out = []
    while len(out) < n:
        s = [synth.make_line_sample(rng) for _ in range(16)]
        s = [v for v in s if v is not None and v[1]]
        s.sort(key=lambda v: v[0].shape[1])
        out.append(train_rec.collate(s)[0])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["det", "rec"])
    ap.add_argument("onnx")
    ap.add_argument("checkpoint")
    ap.add_argument("--step", type=int, default=0, help="step recorded in the checkpoint")
    ap.add_argument("--calib", type=int, default=8, help="batches of synthetic data for the statistics")
    a = ap.parse_args()
    torch.set_num_threads(2)
    net = nets.Detector() if a.kind == "det" else nets.Recognizer()
    pairs = load_folded(net, a.onnx)
    net.eval()
    export.verify(a.kind, net, a.onnx, tol=1e-4)
    calibrate(net, pairs, sample_batches(a.kind, a.calib))
    net.eval()
    export.verify(a.kind, net, a.onnx, tol=1e-4)
    opt = torch.optim.AdamW(net.parameters(), lr=1e-3, weight_decay=1e-4)
    os.makedirs(os.path.dirname(os.path.abspath(a.checkpoint)), exist_ok=True)
    save_checkpoint(a.checkpoint, net, opt, a.step)
    print("wrote", a.checkpoint, "at step", a.step)


if __name__ == "__main__":
    main()
