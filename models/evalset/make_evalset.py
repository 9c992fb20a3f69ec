#!/usr/bin/python3
"""Builds the evaluation screens: real X11 programs on Xvfb, and Windows-like
screens drawn with subpixel text. Writes NAME.png and NAME.json (the ground
truth lines) into the directory given (default: this script's directory).

Nothing here is shared with the training data: the texts below are written
for this set only, and the screens come from real programs or from a fixed
layout that the training generator does not produce.
"""
import json
import os
import random
import select
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import synth  # noqa: E402

TERM_LINES = [
    "$ ls -l /var/log",
    "total 1288",
    "-rw-r----- 1 root adm   48211 Dec 14 09:12 auth.log",
    "-rw-r--r-- 1 root root 101882 Dec 14 11:02 dpkg.log",
    "drwxr-sr-x 2 root systemd-journal 4096 Nov 30 17:45 journal",
    "-rw-rw-r-- 1 root utmp  292292 Dec 14 08:01 lastlog",
    "$ grep -c ERROR server-2026-12-13.log",
    "17",
    "$ df -h /home",
    "Filesystem      Size  Used Avail Use% Mounted on",
    "/dev/nvme0n1p3  468G  212G  233G  48% /home",
    "$ echo \"Build #4512 finished in 3m 27s (warnings: 2)\"",
    "Build #4512 finished in 3m 27s (warnings: 2)",
    "$ python3 -c 'print(sum(range(10)))'",
    "45",
    "$ curl -s http://127.0.0.1:8080/health | jq .status",
    "\"ok\"",
]

TERM_LINES_2 = [
    "Welcome to the maintenance shell.",
    "Last login: Sun Dec 13 22:41:07 2026 from 10.20.0.7",
    "[admin@gateway ~]$ uptime",
    " 11:38:52 up 41 days,  3:07,  2 users,  load average: 0.15, 0.22, 0.19",
    "[admin@gateway ~]$ ip -br addr",
    "lo        UNKNOWN  127.0.0.1/8 ::1/128",
    "eth0      UP       192.168.40.12/24 fe80::a00:27ff:fe4e:66a1/64",
    "[admin@gateway ~]$ tail -n 3 /etc/hosts",
    "192.168.40.1    router.lan router",
    "192.168.40.20   printer-2F.lan",
    "192.168.40.33   nas01.lan nas",
]

MESSAGE = ["The document \"Quarterly Report.odt\" has unsaved changes.",
           "Do you want to save them before closing?"]

FORM = [
    ("label", ["Connection settings"], ["DejaVu Sans", -16, "bold"]),
    ("label", ["Server address:"], None),
    ("entry", ["rdp.example-office.net:3389"], None),
    ("label", ["User name:"], None),
    ("entry", ["OFFICE\\m.garcia"], None),
    ("check", ["Remember my credentials"], None),
    ("check", ["Use all monitors for the session"], None),
    ("button", ["Connect"], None),
]

LIST_ITEMS = ["Budget_2027_draft.xlsx", "Meeting notes 2026-12-09.docx", "logo-final (3).png",
              "setup_v4.2.1_x64.msi", "README.txt", "photos_backup.zip", "Invoice #20931.pdf"]

EDITOR = [
    "[Unit]",
    "Description=Nightly backup of /srv/data",
    "After=network-online.target",
    "",
    "[Service]",
    "Type=oneshot",
    "ExecStart=/usr/local/bin/backup.sh --target /mnt/backup --keep 14",
    "Environment=\"LOG_LEVEL=info\"",
]

NOTES = [
    "Shopping list: milk, eggs (12), coffee beans & bread",
    "Call Dr. Weber's office before 4:30 PM on Thursday!",
    "Wi-Fi password is on the fridge; guest network = CAFE-GUEST",
    "Total: $1,284.50 (incl. 19% VAT)",
]


def start_xvfb(size):
    """Starts Xvfb on a free display. Display numbers picked by Xvfb itself can
    collide with servers in other mount namespaces (their abstract sockets are
    shared), so try random high numbers until one comes up."""
    rng = random.Random()
    for _ in range(20):
        num = rng.randint(200, 4000)
        r, w = os.pipe()
        p = subprocess.Popen(["Xvfb", ":%d" % num, "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0",
                              "%dx%dx24" % size], pass_fds=(w,), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        os.close(w)
        ready, _, _ = select.select([r], [], [], 20)
        got = os.read(r, 32).decode().strip() if ready else ""
        os.close(r)
        time.sleep(0.3)
        if got and p.poll() is None:
            return p, ":" + got
        p.kill()
        p.wait()
    raise SystemExit("Xvfb did not start")


def shot(display, path):
    for attempt in range(5):
        r = subprocess.run(["import", "-window", "root", path], env=dict(os.environ, DISPLAY=display),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode == 0:
            break
        print("import failed (%s), retrying" % r.stderr.strip()[-200:], file=sys.stderr)
        time.sleep(1)
    else:
        raise SystemExit("could not take a screenshot of " + display)
    Image.open(path).convert("RGB").save(path, optimize=True)


def wait_file(path, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        if os.path.exists(path):
            return
        time.sleep(0.1)
    raise SystemExit("timed out waiting for " + path)


def x11_screen(name, size, programs, tk_spec, lines, outdir):
    """programs: argv lists started on the display; tk_spec: dict or None."""
    tmp = tempfile.mkdtemp(prefix="evalset-")
    procs = []
    xvfb, display = start_xvfb(size)
    try:
        env = dict(os.environ, DISPLAY=display)
        # Without a window manager the window mapped last is on top: the
        # full-screen Tk window goes first, the other programs above it.
        if tk_spec is not None:
            sp = os.path.join(tmp, "tk.json")
            json.dump(tk_spec, open(sp, "w"))
            done = os.path.join(tmp, "tk.done")
            procs.append(subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "tkscreen.py"), sp, done],
                                          env=env))
            wait_file(done)
        for argv in programs:
            procs.append(subprocess.Popen(argv, env=env, cwd=tmp, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        time.sleep(1.5)
        shot(display, os.path.join(outdir, name + ".png"))
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    json.dump({"lines": [l for l in lines if l.strip()], "source": "x11"},
              open(os.path.join(outdir, name + ".json"), "w"), indent=1)


def term(tmpfile_lines, geometry, font_args, colours):
    text = "\n".join(tmpfile_lines) + "\n"
    return ["xterm", "-geometry", geometry] + font_args + colours + \
        ["-e", "sh", "-c", "printf '%s' \"$0\"; exec sleep 100000", text]


def tk_items(items, x, y, dy, bg, fg, font):
    out, gt = [], []
    for kind, lines, f in items:
        out.append({"kind": kind, "x": x, "y": y, "lines": lines, "font": f or font, "bg": bg, "fg": fg})
        gt += lines
        y += dy + (8 if kind in ("button", "entry") else 0)
    return out, gt


def x11_screens(outdir):
    # 1024x768: xterm with the classic bitmap font, and xmessage
    x11_screen("x11-xterm-fixed-1024", (1024, 768),
               [term(TERM_LINES, "84x20+0+0", ["-fn", "fixed"], []),
                ["xmessage", "-geometry", "+520+420", "-buttons", "Save,Discard,Cancel", "\n".join(MESSAGE)]],
               None, TERM_LINES + MESSAGE + ["Save Discard Cancel"], outdir)
    # 1280x800: dark xterm with an outline font, light xterm with 9x15
    x11_screen("x11-xterm-xft-1280", (1280, 800),
               [term(TERM_LINES_2, "78x13+0+0", ["-fa", "DejaVu Sans Mono", "-fs", "10"],
                     ["-bg", "#1e1e1e", "-fg", "#d4d4d4"]),
                term(TERM_LINES[:9], "70x10+560+420", ["-fn", "9x15"], ["-bg", "white", "-fg", "black"])],
               None, TERM_LINES_2 + TERM_LINES[:9], outdir)
    # 1280x800: a light Tk form, list and editor
    font = ["DejaVu Sans", -13, "normal"]
    items, gt = tk_items(FORM, 30, 20, 30, "#f0f0f0", "#202020", font)
    items.append({"kind": "list", "x": 420, "y": 20, "lines": LIST_ITEMS, "font": ["Liberation Sans", -14, "normal"],
                  "bg": "white", "fg": "black", "sel": 2})
    gt += LIST_ITEMS
    items.append({"kind": "text", "x": 30, "y": 330, "lines": EDITOR, "font": ["DejaVu Sans Mono", -13, "normal"],
                  "bg": "white", "fg": "#101010"})
    gt += EDITOR
    items.append({"kind": "menu", "x": 760, "y": 20, "lines": ["File Edit View Bookmarks Help"],
                  "font": ["Noto Sans", -14, "normal"], "bg": "#e8e8e8", "fg": "black"})
    gt.append("File Edit View Bookmarks Help")
    x11_screen("x11-tk-light-1280", (1280, 800), [],
               {"width": 1280, "height": 800, "bg": "#f0f0f0", "fg": "#202020", "items": items}, gt, outdir)
    # 1920x1080: a dark Tk screen with larger and smaller fonts, and an xterm
    font = ["Open Sans", -15, "normal"]
    items, gt = tk_items(FORM, 60, 40, 36, "#202124", "#e8eaed", font)
    items.append({"kind": "list", "x": 600, "y": 40, "lines": LIST_ITEMS, "font": ["Noto Sans", -12, "normal"],
                  "bg": "#2d2e30", "fg": "#e8eaed", "sel": 4})
    gt += LIST_ITEMS
    items.append({"kind": "text", "x": 1000, "y": 40, "lines": NOTES, "font": ["Liberation Serif", -16, "normal"],
                  "bg": "#2b2b2b", "fg": "#f5f5f5"})
    gt += NOTES
    items.append({"kind": "label", "x": 60, "y": 700, "lines": ["Status: 3 of 7 files synchronised - last sync 11:42 AM"],
                  "font": ["DejaVu Sans", -11, "normal"], "bg": "#202124", "fg": "#9aa0a6"})
    gt.append("Status: 3 of 7 files synchronised - last sync 11:42 AM")
    x11_screen("x11-tk-dark-1920", (1920, 1080),
               [term(TERM_LINES[6:], "72x12+1000+500", ["-fn", "7x13"], ["-bg", "#002b36", "-fg", "#93a1a1"])],
               {"width": 1920, "height": 1080, "bg": "#202124", "fg": "#e8eaed", "items": items},
               gt + TERM_LINES[6:], outdir)


# ----------------------------------------------------- Windows-like screens

EXPLORER_ROWS = [
    ("Annual report 2026.docx", "12/11/2026 4:18 PM", "Microsoft Word Document", "284 KB"),
    ("Customer list (Q4).xlsx", "12/09/2026 9:02 AM", "Microsoft Excel Worksheet", "1,152 KB"),
    ("holiday-photos", "11/28/2026 7:45 PM", "File folder", ""),
    ("install_log.txt", "12/14/2026 8:31 AM", "Text Document", "17 KB"),
    ("Presentation_final_v2.pptx", "12/01/2026 2:10 PM", "Microsoft PowerPoint Presentation", "8,406 KB"),
    ("scan_0042.pdf", "10/30/2026 11:57 AM", "Adobe Acrobat Document", "636 KB"),
    ("vacation-budget.csv", "12/13/2026 6:23 PM", "Microsoft Excel Comma Separated", "3 KB"),
]
NAV = ["Quick access", "Desktop", "Downloads", "Documents", "Pictures", "This PC", "Network"]
SETTINGS = ["Display", "Sound", "Notifications & actions", "Focus assist", "Power & sleep",
            "Storage", "Multitasking", "Remote Desktop", "About"]


class Win:
    def __init__(self, w, h, seed, faces, sizes, mode="subpixel"):
        self.c = synth.Canvas(h, w)
        self.rng = random.Random(seed)
        self.faces = [synth._find_ttf(f) for f in faces]
        self.sizes = sizes
        self.mode = mode

    def font(self, i=0, size=None, face=None):
        return synth.Font("ttf", face or self.faces[i % len(self.faces)], size or self.sizes[0])

    def text(self, s, x, y, fg, f=None):
        f = f or self.font()
        self.c.text(f, self.mode, s.split(), x, y, np.array(fg, np.float32))


def explorer(win, x, y, w, h, dark=False):
    c = win.c
    bg = np.array([0.13, 0.13, 0.13] if dark else [1, 1, 1], np.float32)
    fg = [0.95] * 3 if dark else [0.05] * 3
    sub = [0.6] * 3 if dark else [0.38] * 3
    c.rect(x, y, x + w, y + h, bg)
    c.frame(x, y, x + w, y + h, np.array([0.5, 0.5, 0.5], np.float32))
    f = win.font()
    small = win.font(size=win.sizes[0] - 1)
    win.text("Documents", x + 36, y + 9, fg, f)
    for i, g in enumerate(["\u2212", "\u25a1", "\u2715"]):
        c.symbol(win.rng, x + w - 40 * (3 - i) + 14, y + 6, 12, np.array(fg, np.float32))
    tx = x + 12
    for tab in ["File", "Home", "Share", "View"]:
        win.text(tab, tx, y + 40, fg, f)
        tx += int(f.length(tab)) + 26
    c.rect(x + 8, y + 66, x + w - 8, y + 90, np.array([0.2] * 3 if dark else [0.97] * 3, np.float32))
    win.text("This PC > Local Disk (C:) > Users > Public > Documents", x + 40, y + 71, fg, f)
    for i, n in enumerate(NAV):
        win.text(n, x + 34, y + 110 + i * 26, fg, f)
    cols = [x + 230, x + 230 + int(w * 0.33), x + 230 + int(w * 0.5), x + w - 110]
    for cx, head in zip(cols, ["Name", "Date modified", "Type", "Size"]):
        win.text(head, cx, y + 104, sub, small)
    for i, row in enumerate(EXPLORER_ROWS):
        ry = y + 132 + i * 24
        if i == 3:
            c.rect(x + 222, ry - 5, x + w - 10, ry + 18, np.array([0.0, 0.35, 0.6] if dark else [0.8, 0.91, 1.0], np.float32))
        win.c.icon(win.rng, cols[0] - 20, ry, 14)
        for cx, cell, f2 in zip(cols, row, [f, small, small, small]):
            if cell:
                win.text(cell, cx, ry, fg if cx == cols[0] else sub, f2)
    win.text("7 items   1 item selected  17 KB", x + 12, y + h - 22, fg, small)


def dialog(win, x, y, w, h):
    c = win.c
    c.rect(x, y, x + w, y + h, np.array([1, 1, 1], np.float32))
    c.frame(x, y, x + w, y + h, np.array([0.3, 0.45, 0.75], np.float32))
    f = win.font(1)
    win.text("Remote Desktop Connection", x + 12, y + 8, [0, 0, 0], f)
    win.text("The identity of the remote computer cannot be verified.", x + 60, y + 50, [0.1] * 3, f)
    win.text("Do you want to connect anyway?", x + 60, y + 74, [0.1] * 3, f)
    win.text("Certificate name: SRV-FILES-02.corp.local", x + 60, y + 104, [0.1] * 3, f)
    c.rect(x, y + h - 52, x + w, y + h, np.array([0.94] * 3, np.float32))
    for i, label in enumerate(["Yes", "No", "View certificate..."]):
        bx = x + w - 330 + i * 100
        bw = 90 if i < 2 else 120
        c.rect(bx, y + h - 40, bx + bw, y + h - 14, np.array([0.88] * 3, np.float32))
        c.frame(bx, y + h - 40, bx + bw, y + h - 14, np.array([0.0, 0.47, 0.84] if i == 0 else [0.68] * 3, np.float32))
        win.text(label, bx + (bw - int(f.length(label))) // 2, y + h - 33, [0, 0, 0], f)


def taskbar(win, dark=True):
    c = win.c
    H, W = c.h, c.w
    c.rect(0, H - 40, W, H, np.array([0.12, 0.13, 0.16] if dark else [0.9, 0.91, 0.93], np.float32))
    fg = [1, 1, 1] if dark else [0, 0, 0]
    c.rect(48, H - 34, 320, H - 6, np.array([0.25, 0.25, 0.28] if dark else [1, 1, 1], np.float32))
    win.text("Type here to search", 80, H - 27, [0.75] * 3 if dark else [0.35] * 3)
    for i in range(5):
        c.icon(win.rng, 340 + i * 48, H - 32, 24)
    win.text("11:47 AM", W - 92, H - 36, fg, win.font(size=12))
    win.text("12/14/2026", W - 96, H - 19, fg, win.font(size=12))
    win.text("ENG", W - 150, H - 27, fg, win.font(size=12))


def settings(win, x, y, w, h):
    c = win.c
    c.rect(x, y, x + w, y + h, np.array([0.16, 0.16, 0.17], np.float32))
    fg = [0.96] * 3
    win.text("Settings", x + 16, y + 10, fg)
    win.text("System", x + 24, y + 50, fg, win.font(size=win.sizes[0] + 8, face=win.faces[0]))
    for i, s in enumerate(SETTINGS):
        yy = y + 100 + i * 36
        if i == 7:
            c.rect(x + 8, yy - 8, x + 260, yy + 24, np.array([0.26, 0.26, 0.28], np.float32))
        win.text(s, x + 48, yy, fg)
    win.text("Remote Desktop", x + 300, y + 50, fg, win.font(size=win.sizes[0] + 8))
    win.text("Enable Remote Desktop", x + 300, y + 100, fg)
    win.text("On", x + 360, y + 130, fg)
    win.text("Keep my PC awake for connections when it is plugged in", x + 300, y + 170, fg)
    win.text("How to connect to this PC", x + 300, y + 210, [0.55, 0.75, 1.0])
    win.text("Use this PC name to connect from your remote device:", x + 300, y + 240, fg)
    win.text("DESKTOP-7Q2M4KD", x + 300, y + 266, fg, win.font(size=win.sizes[0] + 2))


def notepad(win, x, y, w, h, lines):
    c = win.c
    c.rect(x, y, x + w, y + h, np.array([1, 1, 1], np.float32))
    c.frame(x, y, x + w, y + h, np.array([0.6] * 3, np.float32))
    win.text("notes.txt - Notepad", x + 30, y + 8, [0, 0, 0])
    tx = x + 8
    f = win.font()
    for m in ["File", "Edit", "Format", "View", "Help"]:
        win.text(m, tx, y + 34, [0, 0, 0], f)
        tx += int(f.length(m)) + 18
    mono = win.font(size=win.sizes[0] + 1, face=synth._find_ttf("LiberationMono-Regular"))
    for i, l in enumerate(lines):
        win.text(l, x + 8, y + 64 + i * int(mono.height * 1.6 + 2), [0, 0, 0], mono)


def save_win(win, name, outdir, wallpaper):
    img = np.clip(win.c.img * 255 + 0.5, 0, 255).astype(np.uint8)
    Image.fromarray(img).save(os.path.join(outdir, name + ".png"), optimize=True)
    json.dump({"lines": [t for t, _ in win.c.lines],
               "boxes": [list(map(int, b)) for _, b in win.c.lines], "source": "windows-like"},
              open(os.path.join(outdir, name + ".json"), "w"), indent=1)


def wallpaper(win, top, bottom):
    h = win.c.h
    t = np.linspace(0, 1, h, dtype=np.float32)[:, None, None]
    win.c.img[:] = np.array(top, np.float32) * (1 - t) + np.array(bottom, np.float32) * t


def windows_screens(outdir):
    w = Win(1920, 1080, 7, ["OpenSans-Regular", "NotoSans-Regular"], [13])
    wallpaper(w, [0.05, 0.25, 0.55], [0.0, 0.1, 0.3])
    explorer(w, 80, 60, 1100, 420)
    dialog(w, 700, 560, 560, 200)
    notepad(w, 1240, 90, 620, 300, NOTES)
    taskbar(w)
    save_win(w, "win-explorer-1920", outdir, True)

    w = Win(1920, 1080, 8, ["NotoSans-Regular", "DejaVuSans"], [12])
    wallpaper(w, [0.2, 0.2, 0.25], [0.05, 0.05, 0.08])
    settings(w, 100, 80, 1000, 480)
    explorer(w, 700, 600, 1100, 400, dark=True)
    taskbar(w)
    save_win(w, "win-dark-settings-1920", outdir, True)

    w = Win(1280, 800, 9, ["LiberationSans-Regular", "OpenSans-Regular"], [12], mode="grey")
    wallpaper(w, [0.6, 0.75, 0.85], [0.3, 0.5, 0.7])
    explorer(w, 20, 20, 960, 400)
    dialog(w, 500, 460, 560, 200)
    taskbar(w, dark=False)
    save_win(w, "win-light-1280", outdir, True)

    w = Win(1024, 768, 10, ["DejaVuSans", "NotoSans-Regular"], [11])
    wallpaper(w, [0.0, 0.3, 0.35], [0.0, 0.15, 0.2])
    notepad(w, 20, 20, 700, 280, EDITOR[:3] + NOTES[2:])
    dialog(w, 300, 380, 560, 200)
    taskbar(w)
    save_win(w, "win-small-1024", outdir, True)


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else HERE
    os.makedirs(outdir, exist_ok=True)
    windows_screens(outdir)
    x11_screens(outdir)


if __name__ == "__main__":
    main()
