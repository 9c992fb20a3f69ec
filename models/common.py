"""Small helpers shared by the training and evaluation scripts."""
import argparse
import math
import os

import torch


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i] + [0] * len(b)
        for j, cb in enumerate(b, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb))
        prev = cur
    return prev[-1]


def warm_cosine(base, warm, total, start=0):
    """Learning rate: linear warm-up from step `start`, then cosine down to 3 %
    of base at `total`."""
    def lr_at(s):
        s -= start
        if s < warm:
            return base * (max(s, 0) + 1) / warm
        p = min(1.0, (s - warm) / max(1, total - start - warm))
        return base * (0.03 + 0.97 * 0.5 * (1 + math.cos(math.pi * p)))
    return lr_at


def load_checkpoint(path, model, opt):
    """Restores model and optimiser from path if it exists; returns the step and
    the step at which the current learning-rate schedule began."""
    if not os.path.exists(path):
        return 0, 0
    st = torch.load(path)
    model.load_state_dict(st["model"])
    opt.load_state_dict(st["opt"])
    print("resumed at step", st["step"], flush=True)
    return st["step"], st.get("start", 0)


def save_checkpoint(path, model, opt, step, start=0):
    tmp = path + ".tmp"
    torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "step": step, "start": start}, tmp)
    os.replace(tmp, path)


def training_args(steps, lr, threads):
    """The options both trainings take (each adds its own before parsing)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "work"))
    ap.add_argument("--steps", type=int, default=steps)
    ap.add_argument("--lr", type=float, default=lr)
    ap.add_argument("--threads", type=int, default=threads)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--save-every", type=float, default=180.0, help="seconds between checkpoints")
    ap.add_argument("--restart", action="store_true",
                    help="start a new learning-rate schedule (warm-up, cosine to --steps) at the checkpoint's step")
    return ap


def start_training(args, name, model):
    """Threads, work folder, optimiser and the checkpoint work/NAME.pt if there is one. Returns
    (checkpoint path, optimiser, step, step at which the learning-rate schedule began)."""
    torch.set_num_threads(args.threads)
    os.makedirs(args.work, exist_ok=True)
    ckpt = os.path.join(args.work, name + ".pt")
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    step, start = load_checkpoint(ckpt, model, opt)
    if args.restart:
        start = step  # new schedule: warm-up from here, cosine down to --steps
    return ckpt, opt, step, start
