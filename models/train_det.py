#!/usr/bin/python3
"""Trains the text detector on synthetic screen patches.

Resumable: the checkpoint in --work (det.pt) holds model, optimiser and step;
run the same command again to go on. Logs to stdout.
"""
import os
import random
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nets  # noqa: E402
import synth  # noqa: E402
from common import save_checkpoint, start_training, training_args, warm_cosine  # noqa: E402

PATCH_H, PATCH_W = 256, 384


class Patches(torch.utils.data.IterableDataset):
    def __init__(self, seed, batch):
        self.seed, self.batch = seed, batch

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        wid = info.id if info else 0
        rng = random.Random(self.seed * 1000 + wid + int(time.time()))
        while True:
            yield make_batch(rng, self.batch)


def make_batch(rng, n):
    xs, ys = [], []
    for _ in range(n):
        img, tgt, _ = synth.make_screen(rng, PATCH_H, PATCH_W)
        xs.append(synth.to_grey(img))
        ys.append(tgt.astype(np.float32))
    return torch.from_numpy(np.stack(xs)[:, None]), torch.from_numpy(np.stack(ys)[:, None])


def loss_fn(logits, y):
    bce = F.binary_cross_entropy_with_logits(logits, y)
    p = torch.sigmoid(logits)
    inter = (p * y).sum((1, 2, 3))
    dice = 1 - (2 * inter + 1) / (p.sum((1, 2, 3)) + y.sum((1, 2, 3)) + 1)
    return bce + 0.5 * dice.mean()


def validate(model, val):
    model.eval()
    inter = union = 0.0
    with torch.no_grad():
        for x, y in val:
            p = (model(x) > 0.2).float()
            inter += (p * y).sum().item()
            union += ((p + y) > 0).float().sum().item()
    model.train()
    return inter / max(union, 1)


def main():
    ap = training_args(steps=8000, lr=2e-3, threads=2)
    ap.add_argument("--batch", type=int, default=8)
    args = ap.parse_args()
    model = nets.Detector()
    ckpt, opt, step, start = start_training(args, "det", model)
    print("parameters", nets.count(model), flush=True)
    vrng = random.Random(999)
    val = [make_batch(vrng, 8) for _ in range(6)]
    loader = torch.utils.data.DataLoader(Patches(step + 1, args.batch), batch_size=None,
                                         num_workers=args.workers, prefetch_factor=4,
                                         persistent_workers=True)

    lr_at = warm_cosine(args.lr, 200, args.steps, start)

    t0 = last_save = time.time()
    run = None
    model.train()
    for x, y in loader:
        if step >= args.steps:
            break
        for g in opt.param_groups:
            g["lr"] = lr_at(step)
        loss = loss_fn(model.logits(x), y)
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        run = loss.item() if run is None else 0.98 * run + 0.02 * loss.item()
        if step % 50 == 0:
            print("step %d loss %.4f lr %.2e  %.1f s" % (step, run, lr_at(step), time.time() - t0), flush=True)
        if step % 500 == 0:
            print("val step %d iou %.4f" % (step, validate(model, val)), flush=True)
        if time.time() - last_save > args.save_every:
            save_checkpoint(ckpt, model, opt, step, start)
            last_save = time.time()
    save_checkpoint(ckpt, model, opt, step, start)
    print("final step %d iou %.4f" % (step, validate(model, val)), flush=True)


if __name__ == "__main__":
    main()
