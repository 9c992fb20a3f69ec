#!/usr/bin/python3
"""Writes the contract test's fixtures: line images already cut and scaled the
way the pipeline feeds the recogniser (grey 0..255 = -0.5..+0.5), and one
small screen for the detector. Needs the training environment (PIL, fonts)."""
import json
import os
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import synth  # noqa: E402

LINES = [
    ("OpenSans-Regular", 13, "subpixel", (1, 1, 1), (0, 0, 0), "Remote Desktop Connection"),
    ("NotoSans-Regular", 12, "grey", (0.12, 0.12, 0.12), (0.95, 0.95, 0.95), "12/14/2026 11:47 AM"),
    ("DejaVuSans", 13, "subpixel", (1, 1, 1), (0.1, 0.1, 0.1), "C:\\Users\\Public\\Documents"),
    ("LiberationSans-Regular", 14, "grey", (0.0, 0.4, 0.85), (1, 1, 1), "Save changes?"),
]


def main():
    out = []
    for i, (face, size, mode, bg, fg, text) in enumerate(LINES):
        c = synth.Canvas(60, 400)
        c.img[:] = np.array(bg, np.float32)
        font = synth.Font("ttf", synth._find_ttf(face), size)
        c.text(font, mode, text.split(), 10, 20, np.array(fg, np.float32))
        u8 = np.clip(c.img * 255 + 0.5, 0, 255).astype(np.uint8)
        grey = synth.to_grey(u8)
        b = c.lines[0][1]
        line = synth.cut_line(grey, [synth.det_rect(b, None, jitter=False)])
        name = "line%d.png" % i
        cv2.imwrite(os.path.join(HERE, name), np.clip((line + 0.5) * 255 + 0.5, 0, 255).astype(np.uint8))
        out.append({"file": name, "text": text})
    # a small screen: two lines of dark text on white, for the detector
    c = synth.Canvas(120, 400)
    c.img[:] = 1.0
    font = synth.Font("ttf", synth._find_ttf("NotoSans-Regular"), 13)
    c.text(font, "subpixel", "Device Manager".split(), 20, 30, np.zeros(3, np.float32))
    c.text(font, "subpixel", "Sign out".split(), 20, 70, np.zeros(3, np.float32))
    u8 = np.clip(c.img * 255 + 0.5, 0, 255).astype(np.uint8)
    cv2.imwrite(os.path.join(HERE, "screen.png"), cv2.cvtColor(u8, cv2.COLOR_RGB2BGR))
    json.dump({"lines": out, "screen": {"file": "screen.png",
                                        "boxes": [list(map(int, b)) for _, b in c.lines]}},
              open(os.path.join(HERE, "fixtures.json"), "w"), indent=1)


if __name__ == "__main__":
    main()
