#!/usr/bin/python3
"""Trains the text-line recogniser with CTC on synthetic lines.

Resumable: the checkpoint in --work (rec.pt) holds model, optimiser and step;
run the same command again to go on. Logs to stdout.
"""
import os
import random
import sys
import time

import numpy as np
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nets  # noqa: E402
import synth  # noqa: E402
from common import edit_distance, save_checkpoint, start_training, training_args, warm_cosine  # noqa: E402


class LineBatches(torch.utils.data.IterableDataset):
    """Endless batches of lines of similar width (little padding)."""

    def __init__(self, seed, max_batch=48, budget=9600):
        self.seed, self.max_batch, self.budget = seed, max_batch, budget

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        wid = info.id if info else 0
        rng = random.Random(self.seed * 1000 + wid + int(time.time()))
        while True:
            pool = []
            while len(pool) < 256:
                s = synth.make_line_sample(rng)
                if s is not None and 0 < len(s[1]) <= s[0].shape[1] // 4:
                    pool.append(s)
            pool.sort(key=lambda s: s[0].shape[1])
            batches, cur = [], []
            for s in pool:
                if cur and (len(cur) >= self.max_batch or (len(cur) + 1) * s[0].shape[1] > self.budget):
                    batches.append(cur)
                    cur = []
                cur.append(s)
            if cur:
                batches.append(cur)
            rng.shuffle(batches)
            for b in batches:
                yield collate(b)


def collate(samples):
    W = max(s[0].shape[1] for s in samples)
    x = np.full((len(samples), 1, synth.REC_HEIGHT, W), -0.5, np.float32)
    labels, lab_len, in_len, texts = [], [], [], []
    for i, (img, text) in enumerate(samples):
        x[i, 0, :, :img.shape[1]] = img
        lab = synth.encode_label(text)
        labels += lab
        lab_len.append(len(lab))
        in_len.append(img.shape[1] // 4)
        texts.append(text)
    return (torch.from_numpy(x), torch.tensor(labels, dtype=torch.long),
            torch.tensor(in_len, dtype=torch.long), torch.tensor(lab_len, dtype=torch.long), texts)


def validate(model, val):
    model.eval()
    errs = chars = exact = n = 0
    with torch.no_grad():
        for x, _, in_len, _, texts in val:
            out = model(x)
            for i, t in enumerate(texts):
                pred = synth.decode_greedy(out[: in_len[i], i].numpy())
                errs += edit_distance(pred, t)
                chars += len(t)
                exact += pred == t
                n += 1
    model.train()
    return errs / max(chars, 1), exact / max(n, 1)


def main():
    args = training_args(steps=12000, lr=1.5e-3, threads=3).parse_args()
    model = nets.Recognizer()
    ckpt, opt, step, start = start_training(args, "rec", model)
    print("parameters", nets.count(model), flush=True)

    vrng = random.Random(12345)
    vs = [s for s in (synth.make_line_sample(vrng) for _ in range(400)) if s is not None]
    vs.sort(key=lambda s: s[0].shape[1])
    val = [collate(vs[i:i + 32]) for i in range(0, len(vs), 32)]

    loader = torch.utils.data.DataLoader(LineBatches(step + 1), batch_size=None,
                                         num_workers=args.workers, prefetch_factor=4,
                                         persistent_workers=True)
    ctc = nn.CTCLoss(blank=0, zero_infinity=True)
    lr_at = warm_cosine(args.lr, 300, args.steps, start)

    model.train()
    t0 = last_save = time.time()
    run_loss = None
    for x, labels, in_len, lab_len, _ in loader:
        if step >= args.steps:
            break
        for g in opt.param_groups:
            g["lr"] = lr_at(step)
        out = model(x)
        loss = ctc(out, labels, in_len, lab_len)
        opt.zero_grad()
        loss.backward()
        nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        step += 1
        run_loss = loss.item() if run_loss is None else 0.98 * run_loss + 0.02 * loss.item()
        if step % 50 == 0:
            print("step %d loss %.4f lr %.2e  %.1f s" % (step, run_loss, lr_at(step), time.time() - t0), flush=True)
        if step % 500 == 0:
            cer, acc = validate(model, val)
            print("val step %d cer %.4f line-exact %.3f" % (step, cer, acc), flush=True)
        if time.time() - last_save > args.save_every:
            save_checkpoint(ckpt, model, opt, step, start)
            last_save = time.time()
    save_checkpoint(ckpt, model, opt, step, start)
    cer, acc = validate(model, val)
    print("final step %d cer %.4f line-exact %.3f" % (step, cer, acc), flush=True)


if __name__ == "__main__":
    main()
