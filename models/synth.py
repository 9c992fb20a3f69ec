"""Synthetic screen text for training the detection and recognition models.

Renders words with Debian's outline fonts (greyscale, monochrome or
subpixel "ClearType-like" anti-aliasing) and the X11 bitmap fonts, and builds
either single text-line samples cut out the way the pipeline cuts them, or
whole screen patches with a per-pixel text target for the detector.
"""
import functools
import glob
import gzip
import math
import os
import re

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont, PcfFontFile

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.environ.get("GLASSHAND_MODELS_CACHE", os.path.join(HERE, "work", "cache"))

# Class k (1..96) of the recogniser is ALPHABET[k-1]; class 0 is the CTC blank.
ALPHABET = (" 0123456789" + "".join(chr(c) for c in range(0x21, 0x30)) +
            "".join(chr(c) for c in range(0x3A, 0x41)) +
            "".join(chr(c) for c in range(0x5B, 0x61)) +
            "".join(chr(c) for c in range(0x7B, 0x7F)) +
            "E" + "ABCDEFGHIJKLMNOPQRSTUVWXYZ" + "abcdefghijklmnopqrstuvwxyz")
assert len(ALPHABET) == 96 and ALPHABET[43] == "E" and ALPHABET[48] == "E"
CHAR_TO_LABEL = {}
for _i, _c in enumerate(ALPHABET):
    CHAR_TO_LABEL.setdefault(_c, _i + 1)
PRINTABLE = ALPHABET[1:43] + ALPHABET[44:]

REC_HEIGHT = 32

# ---------------------------------------------------------------- fonts ----

TTF_DIRS = ["/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/liberation2",
            "/usr/share/fonts/truetype/open-sans", "/usr/share/fonts/truetype/noto"]
# Humanist UI faces stand in for Segoe UI / Tahoma / Verdana / Calibri.
UI_FACES = ["NotoSans-Regular", "NotoSans-Bold", "OpenSans-Regular", "OpenSans-Semibold",
            "OpenSans-Bold", "DejaVuSans", "DejaVuSans-Bold", "DejaVuSansCondensed",
            "LiberationSans-Regular", "LiberationSans-Bold", "NotoSans-Italic",
            "OpenSans-Light", "LiberationSansNarrow-Regular"]
OTHER_FACES = ["DejaVuSansMono", "DejaVuSansMono-Bold", "LiberationMono-Regular",
               "LiberationMono-Bold", "NotoSansMono-Regular", "DejaVuSerif",
               "LiberationSerif-Regular", "LiberationSerif-Bold", "NotoSerif-Regular",
               "LiberationSans-Italic", "DejaVuSans-Oblique", "DejaVuSerif-Bold",
               "OpenSans-Italic", "NotoSerif-Italic", "DejaVuSansCondensed-Bold"]
BITMAP_FONTS = ["5x7", "5x8", "6x9", "6x10", "6x12", "6x13", "6x13B", "7x13", "7x13B", "7x14",
                "7x14B", "8x13", "8x13B", "9x15", "9x15B", "9x18", "9x18B", "10x20",
                "clR6x12", "clR7x14", "clR8x13", "clB8x13", "clR6x13", "clR7x12",
                "clB6x12", "clR8x14", "clR9x15", "6x13O", "7x13O"]


def _find_ttf(name):
    for d in TTF_DIRS:
        p = os.path.join(d, name + ".ttf")
        if os.path.exists(p):
            return p
    return None


@functools.lru_cache(maxsize=None)
def ttf_faces(which="ui"):
    names = UI_FACES if which == "ui" else OTHER_FACES
    return [p for p in (_find_ttf(n) for n in names) if p]


def _bitmap_path(name):
    for cand in (name + "-ISO8859-1", name):
        p = os.path.join("/usr/share/fonts/X11/misc", cand + ".pcf.gz")
        if os.path.exists(p):
            return p
    return None


@functools.lru_cache(maxsize=None)
def bitmap_font(name):
    """Loads an X11 PCF font through PIL's own bitmap font format (cached on disk)."""
    src = _bitmap_path(name)
    if src is None:
        return None
    os.makedirs(CACHE, exist_ok=True)
    base = os.path.join(CACHE, "pcf-" + name)
    if not os.path.exists(base + ".pil"):
        tmp = base + "-tmp%d" % os.getpid()
        with gzip.open(src) as f:
            PcfFontFile.PcfFontFile(f).save(tmp)
        for ext in (".pil", ".pbm"):
            os.replace(tmp + ext, base + ext)
    return ImageFont.load(base + ".pil")


@functools.lru_cache(maxsize=None)
def bitmap_fonts():
    return [n for n in BITMAP_FONTS if _bitmap_path(n)]


@functools.lru_cache(maxsize=512)
def ttf_font(path, size):
    return ImageFont.truetype(path, size)


class Font:
    """One face at one pixel size, with its vertical metrics.

    `cap` is the cap height above the baseline and `desc` the descender depth
    below it, measured on ink; a word's box always spans both so that all
    words of a line get the same height.
    """

    def __init__(self, kind, path, size, scale=1):
        self.kind, self.path, self.size, self.scale = kind, path, size, scale
        if kind == "ttf":
            self.pil = ttf_font(path, size * scale)
            self.cap = -self.pil.getbbox("H", anchor="ls")[1] / scale
            self.desc = self.pil.getbbox("gjpqy", anchor="ls")[3] / scale
            self.ascent = self.pil.getmetrics()[0] / scale
        else:
            self.pil = bitmap_font(path)
            m = Image.new("L", (80, 60))
            ImageDraw.Draw(m).text((10, 10), "H", font=self.pil, fill=255)
            bb_h = m.getbbox()
            m = Image.new("L", (120, 60))
            ImageDraw.Draw(m).text((10, 10), "gjpqy", font=self.pil, fill=255)
            bb_g = m.getbbox()
            # Baseline = bottom of "H"; origin of drawing = top of the cell.
            self.ascent = bb_h[3] - 10
            self.cap = bb_h[3] - bb_h[1]
            self.desc = bb_g[3] - bb_h[3]

    def length(self, text):
        return self.pil.getlength(text) / self.scale

    @property
    def height(self):
        return self.cap + self.desc


def random_font(rng, small=False):
    r = rng.random()
    if r < 0.22:
        name = rng.choice(bitmap_fonts())
        return Font("pcf", name, 0), "mono"
    faces = ttf_faces("ui") if rng.random() < 0.7 else ttf_faces("other")
    path = rng.choice(faces)
    if small or rng.random() < 0.75:
        size = rng.choice([10, 11, 11, 12, 12, 12, 13, 13, 14, 15, 16])
    else:
        size = rng.randint(9, 28)
    mode = rng.choices(["grey", "subpixel", "mono"], [0.4, 0.45, 0.15])[0]
    if mode == "mono" and size > 18:
        mode = "grey"
    return Font("ttf", path, size), mode


# ------------------------------------------------------------- rendering ---

def render_words(font, mode, words, gaps):
    """Renders words on one baseline.

    Returns (coverage [h, w, 3] float32 in 0..1, baseline y, list of word ink
    boxes (x0, y0, x1, y1) inclusive) where `gaps` holds the pixel advance
    placed before each word after the first.
    """
    xs = []
    x = 4.0
    for i, w in enumerate(words):
        if i:
            x += gaps[i - 1]
        xs.append(x)
        x += font.length(w)
    width = int(math.ceil(x)) + 8
    if font.kind == "ttf":
        asc = int(math.ceil(max(font.ascent, font.cap))) + 2
        height = asc + int(math.ceil(font.size * 0.6)) + 4
    else:
        asc = int(font.ascent) + 2
        height = asc + int(font.desc) + 6
    base = asc + 2
    if mode == "subpixel":
        big = font.pil if font.scale == 3 else ttf_font(font.path, font.size * 3)
        img = Image.new("L", (width * 3, height * 3))
        d = ImageDraw.Draw(img)
        for w, x0 in zip(words, xs):
            d.text((x0 * 3, base * 3), w, font=big, fill=255, anchor="ls")
        a = np.asarray(img, np.float32) / 255.0
        a = a.reshape(height, 3, width * 3).mean(1)
        a = cv2.filter2D(a, -1, np.array([[1, 2, 3, 2, 1]], np.float32) / 9.0,
                         borderType=cv2.BORDER_CONSTANT)
        cov = a.reshape(height, width, 3)
        cov = np.clip(cov, 0, 1)
        word_masks = []
        for w, x0 in zip(words, xs):
            lo = int(x0) - 3
            hi = int(math.ceil(x0 + font.length(w))) + 4
            word_masks.append((lo, hi))
        ink = cov.max(2)
        boxes = []
        # Attribute ink to words by their advance ranges (no overlap between words).
        for i, (lo, hi) in enumerate(word_masks):
            lo = max(lo, 0 if i == 0 else (word_masks[i - 1][1] + lo) // 2)
            if i + 1 < len(word_masks):
                hi = min(hi, (hi + word_masks[i + 1][0]) // 2)
            boxes.append(_ink_box(ink[:, max(lo, 0):hi], max(lo, 0)))
        return cov, base, boxes
    img = Image.new("L", (width, height))
    d = ImageDraw.Draw(img)
    if mode == "mono":
        d.fontmode = "1"
    boxes = []
    acc = np.zeros((height, width), np.float32)
    for w, x0 in zip(words, xs):
        img.paste(0, (0, 0, width, height))
        if font.kind == "ttf":
            d.text((x0, base), w, font=font.pil, fill=255, anchor="ls")
        else:
            d.text((round(x0), base - font.ascent), w, font=font.pil, fill=255)
        a = np.asarray(img, np.float32) / 255.0
        boxes.append(_ink_box(a, 0))
        np.maximum(acc, a, out=acc)
    cov = np.repeat(acc[:, :, None], 3, 2)
    return cov, base, boxes


def _ink_box(a, xoff):
    ys, xs = np.nonzero(a > 0.25)
    if len(ys) == 0:
        return None
    return (int(xs.min()) + xoff, int(ys.min()), int(xs.max()) + xoff, int(ys.max()))


def word_box(font, base, ink):
    """The box a word should get: its ink horizontally, cap top to descender vertically."""
    x0, y0, x1, y1 = ink
    top = min(y0, int(round(base - font.cap)))
    bottom = max(y1, int(round(base + font.desc)) - 1)
    return (x0, top, x1, bottom)


def composite(dst, cov, x, y, fg):
    """Blends coverage `cov` in colour fg into the RGB float image dst at (x, y)."""
    h, w = cov.shape[:2]
    H, W = dst.shape[:2]
    x0, y0 = max(x, 0), max(y, 0)
    x1, y1 = min(x + w, W), min(y + h, H)
    if x1 <= x0 or y1 <= y0:
        return
    c = cov[y0 - y:y1 - y, x0 - x:x1 - x]
    region = dst[y0:y1, x0:x1]
    region *= (1.0 - c)
    region += c * np.asarray(fg, np.float32)


def to_grey(rgb_u8):
    """The pipeline's input normalisation: luma in 0..1 minus 0.5."""
    f = rgb_u8.astype(np.float32) / np.float32(255.0)
    v = np.float32(-0.5) + np.float32(0.299) * f[..., 0]
    v = v + np.float32(0.587) * f[..., 1]
    v = v + np.float32(0.114) * f[..., 2]
    return v.astype(np.float32)


# ------------------------------------------------------------------ text ---

UI_WORDS = """File Edit View Insert Format Tools Window Help Options Settings Preferences
Open Save Close Exit Cancel OK Apply Yes No Retry Ignore Abort Next Back Finish Browse
Search Find Replace Copy Paste Cut Undo Redo Delete Rename Properties Refresh New Folder
Desktop Documents Downloads Music Pictures Videos This PC Network Recycle Bin Control Panel
Start Task Manager Explorer Notepad Paint Calculator Command Prompt PowerShell Terminal
Name Date modified Type Size Status Details Tiles List Icons Sort by Group Share Home
Sign in Sign out Account User Users Administrator Password Username Remember me Log on
Connect Disconnect Remote Desktop Connection Computer Display Resolution Local Resources
Enabled Disabled Running Stopped Pending Completed Failed Warning Error Information
Microsoft Windows Edge Chrome Firefox Outlook Word Excel Teams OneDrive Store Mail
Device Manager Services Event Viewer System Security Update Recovery Activation About
Bluetooth Wi-Fi Ethernet VPN Airplane mode Battery Sound Volume Brightness Notifications
Print Preview Page Layout References Review Zoom Ruler Gridlines Table Chart Picture
Select All None Invert selection Show hidden items File name extensions Sort Filter
Install Uninstall Update Upgrade Download Upload Restart Shut down Sleep Lock Switch user
Address Favorites History Bookmarks Tabs Reload Stop Minimize Maximize Restore
""".split()

SYMBOL_WORDS = ["C:\\Users\\Admin\\Desktop", "C:\\Windows\\System32", "D:\\Projects\\report.docx",
                "https://example.com/index.html", "admin@contoso.local", "192.168.1.10",
                "v2.4.1", "100%", "(x86)", "[Admin]", "{id}", "<none>", "#1234", "$19.99",
                "key=value", "a+b=c", "~/bin", "`cmd`", "^C", "50%", "&&", "||", "x*y", "1/2",
                "foo_bar", "@home", "Ctrl+Alt+Del", "Alt+F4", "Shift+Tab", "e.g.", "i.e.",
                "Q&A", "R&D", "AT&T", "don't", "it's", "\"quoted\"", "'single'", "--help",
                "-rw-r--r--", "./configure", "|pipe|", "a;b", "x:y", "?!", "...", "(1)", "[2]"]

_vocab = None


def vocab():
    """Words and raw tokens gathered from the installed packages' copyright notes."""
    global _vocab
    if _vocab is not None:
        return _vocab
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, "vocab.txt")
    if not os.path.exists(path):
        words, tokens = {}, {}
        for p in sorted(glob.glob("/usr/share/doc/*/copyright"))[:800]:
            try:
                with open(p, encoding="utf-8", errors="ignore") as f:
                    txt = f.read()
            except OSError:
                continue
            for t in txt.split():
                if len(t) > 24 or any(c not in PRINTABLE for c in t):
                    continue
                if re.fullmatch(r"[A-Za-z][a-z]+", t):
                    words[t] = words.get(t, 0) + 1
                else:
                    tokens[t] = tokens.get(t, 0) + 1
        w = sorted(words, key=lambda k: -words[k])[:30000]
        t = sorted(tokens, key=lambda k: -tokens[k])[:20000]
        tmp = path + ".%d" % os.getpid()
        with open(tmp, "w") as f:
            f.write("\n".join(w) + "\n\f\n" + "\n".join(t) + "\n")
        os.replace(tmp, path)
    with open(path) as f:
        raw = f.read().split("\n\f\n")
    _vocab = (raw[0].split("\n"), [x for x in raw[1].split("\n") if x])
    return _vocab


def _case(rng, w):
    r = rng.random()
    if r < 0.55:
        return w
    if r < 0.8:
        return w[:1].upper() + w[1:]
    if r < 0.9:
        return w.upper()
    return w.lower()


def _number(rng):
    k = rng.randrange(9)
    if k == 0:
        return str(rng.randint(0, 99999))
    if k == 1:
        return "%d/%d/%d" % (rng.randint(1, 12), rng.randint(1, 31), rng.randint(1990, 2035))
    if k == 2:
        return "%d:%02d" % (rng.randint(0, 23), rng.randint(0, 59)) + rng.choice(["", " AM", " PM", ":%02d" % rng.randint(0, 59)])
    if k == 3:
        return "{:,}".format(rng.randint(1, 9999999)) + rng.choice([" KB", " MB", " GB", " bytes", ""])
    if k == 4:
        return "%d.%d.%d" % (rng.randint(0, 20), rng.randint(0, 99), rng.randint(0, 999))
    if k == 5:
        return "%d%%" % rng.randint(0, 100)
    if k == 6:
        return "0x%X" % rng.randint(0, 0xFFFFFF)
    if k == 7:
        return "%.2f" % (rng.random() * 1000)
    return "-" + str(rng.randint(0, 999))


def _random_token(rng):
    n = rng.choice([1, 1, 2, 3, 4, 5, 6, 8, 10])
    pool = rng.choice([PRINTABLE, PRINTABLE, "0123456789", "abcdefghijklmnopqrstuvwxyz",
                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ", ALPHABET[11:43], "Il1|!i.,:;'`"])
    return "".join(rng.choice(pool) for _ in range(n))


EXTENSIONS = ["txt", "log", "pdf", "docx", "xlsx", "pptx", "csv", "zip", "png", "jpg", "exe", "msi",
              "dll", "json", "xml", "html", "py", "sh", "conf", "ini", "md", "tar.gz", "bak", "iso"]


def file_name(rng):
    """A file name, identifier or setting as screens show them: parts joined by
    underscores, hyphens and dots, often with an extension or a version."""
    words = vocab()[0]
    parts = []
    for _ in range(rng.choice([1, 2, 2, 2, 3, 3, 4])):
        r = rng.random()
        if r < 0.65:
            parts.append(_case(rng, rng.choice(words[: rng.choice([500, 5000, 30000])])))
        elif r < 0.8:
            parts.append(str(rng.randint(0, 9999)).zfill(rng.choice([1, 2, 4])))
        elif r < 0.9:
            parts.append("v%d" % rng.randint(1, 12) + "".join(".%d" % rng.randint(0, 20)
                                                               for _ in range(rng.randint(0, 2))))
        else:
            parts.append(rng.choice(["x64", "x86", "amd64", "final", "old", "new", "copy", "draft", "tmp"]))
    seps = rng.choice(["_", "_", "-", ".", "_-"])
    name = parts[0]
    for part in parts[1:]:
        name += rng.choice(seps) + part
    r = rng.random()
    if r < 0.6:
        name += "." + rng.choice(EXTENSIONS)
    elif r < 0.75:
        # environment variables and settings: UPPER_CASE=value
        name = name.upper().replace("-", "_").replace(".", "_") + "=" + rng.choice(
            [rng.choice(words[:2000]).lower(), str(rng.randint(0, 65535)), '"%s"' % rng.choice(words[:2000])])
    return name


def random_words(rng, max_words=8):
    """A list of words (no spaces inside) that reads like screen text."""
    words, tokens = vocab()
    if rng.random() < 0.1:
        return terminal_words(rng)[:max(1, max_words)]
    kind = rng.random()
    n = rng.choice([1, 1, 2, 2, 3, 3, 4, 5, 6, 8, 10, 12][: max(1, min(12, max_words + 3))])
    n = max(1, min(n, max_words))
    out = []
    for _ in range(n):
        r = rng.random()
        if kind < 0.45:
            if r < 0.72:
                w = _case(rng, rng.choice(words[: rng.choice([300, 3000, 30000])]))
                if rng.random() < 0.12:
                    w += rng.choice(",.:;!?)'\"")
                if rng.random() < 0.04:
                    w = rng.choice("(\"'[<") + w
            elif r < 0.84:
                w = rng.choice(UI_WORDS)
            elif r < 0.9:
                w = _number(rng)
            elif r < 0.95:
                w = file_name(rng)
            else:
                w = rng.choice(SYMBOL_WORDS)
        elif kind < 0.65:
            w = rng.choice(UI_WORDS) if r < 0.7 else _number(rng)
        elif kind < 0.8:
            w = rng.choice(tokens) if r < 0.6 else file_name(rng) if r < 0.85 else rng.choice(SYMBOL_WORDS)
        else:
            w = _random_token(rng) if r < 0.7 else _case(rng, rng.choice(words))
        out.extend(w.split())
    return [w for w in out if w][:max(1, max_words)] or ["x"]


COMMANDS = ["ls", "cd", "cat", "grep", "df", "du", "ps", "top", "kill", "curl", "wget", "ssh", "scp", "git",
            "make", "sudo", "apt", "tail", "head", "less", "find", "sort", "uniq", "wc", "tar", "chmod",
            "chown", "mkdir", "rm", "cp", "mv", "echo", "printf", "python3", "node", "awk", "sed", "jq",
            "systemctl", "journalctl", "ip", "ping", "free", "uptime", "whoami", "date", "env", "export"]


def terminal_words(rng):
    """A terminal row: a shell prompt with a command line, `ls -l`-like
    columns, a short output value, or a quoted or piped fragment."""
    words = vocab()[0]
    k = rng.randrange(6)
    if k == 0:
        out = [rng.choice(["$", "#", "%", ">", "$", "PS>", "user@host:~$", "root@srv:/#"])]
        out.append(rng.choice(COMMANDS))
        for _ in range(rng.randint(0, 5)):
            r = rng.random()
            if r < 0.3:
                out.append("-" + "".join(rng.choice("abcdefhlnrsvxzACHLR") for _ in range(rng.randint(1, 3))))
            elif r < 0.45:
                out.append("--" + rng.choice(words[:3000]).lower())
            elif r < 0.6:
                out.append("/" + "/".join(rng.choice(words[:3000]).lower() for _ in range(rng.randint(1, 3))))
            elif r < 0.7:
                out += ["|", rng.choice(COMMANDS)]
            elif r < 0.8:
                out.append(file_name(rng))
            elif r < 0.9:
                out.append(rng.choice(["'", '"']) + rng.choice(words[:3000]) + rng.choice(["'", '"', ")'", "))"]))
            else:
                out.append(rng.choice(["ERROR", "WARN", "INFO", ".status", ".name", "2>&1", ">", ">>", "&&", "-c"]))
        return out
    if k == 1:
        perm = rng.choice("-dl") + "".join(rng.choice(["rwx", "rw-", "r--", "r-x", "---", "rws", "r-s"])
                                           for _ in range(3))
        return [perm, str(rng.randint(1, 40)), rng.choice(words[:3000]).lower(), rng.choice(words[:3000]).lower(),
                str(rng.randint(0, 999999)), rng.choice(["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug",
                                                         "Sep", "Oct", "Nov", "Dec"]),
                str(rng.randint(1, 31)), "%02d:%02d" % (rng.randint(0, 23), rng.randint(0, 59)), file_name(rng)]
    if k == 2:
        return [rng.choice([str(rng.randint(0, 999)), '"%s"' % rng.choice(words[:2000]).lower(),
                            rng.choice(["true", "false", "null", "OK", "ok", "done", "{", "}", "]", "[", "|"]),
                            "%dG" % rng.randint(1, 999), "%d%%" % rng.randint(0, 100)])]
    if k == 3:
        return ["/dev/" + rng.choice(["sda", "sdb", "nvme0n1p", "vda", "mmcblk0p", "loop"]) + str(rng.randint(0, 9)),
                "%d%s" % (rng.randint(1, 999), rng.choice("GMKT")), "%d%s" % (rng.randint(1, 999), rng.choice("GMKT")),
                "%d%s" % (rng.randint(1, 999), rng.choice("GMKT")), "%d%%" % rng.randint(0, 100),
                "/" + rng.choice(words[:2000]).lower()]
    if k == 4:
        return ["%s:" % rng.choice(["error", "warning", "note", "fatal", "Error", "info"])] + \
            random_words(rng, 8)
    return [rng.choice(["http", "https"]) + "://" + rng.choice(
        ["127.0.0.1", "localhost", "10.0.%d.%d" % (rng.randint(0, 255), rng.randint(1, 254)),
         rng.choice(words[:2000]).lower() + ".example.org"]) +
        ":%d" % rng.randint(80, 65535) + "/" + rng.choice(words[:3000]).lower()] + \
        rng.choice([[], ["|", rng.choice(COMMANDS)], [rng.choice(["-s", "-o", "-X", "-H"])]])


# ---------------------------------------------------------------- colours ---

def random_colours(rng):
    """(background, foreground) as RGB tuples in 0..1."""
    r = rng.random()
    if r < 0.45:
        bg = [rng.uniform(0.9, 1.0)] * 3
        if rng.random() < 0.3:
            bg = [min(1.0, c + rng.uniform(-0.06, 0.03)) for c in (0.95, 0.96, 0.98)]
        fg = [rng.uniform(0.0, 0.25)] * 3
        if rng.random() < 0.15:
            fg = [0.0, rng.uniform(0.3, 0.45), rng.uniform(0.7, 0.9)]  # link blue
        if rng.random() < 0.08:
            fg = [rng.uniform(0.4, 0.6)] * 3  # disabled grey
    elif r < 0.72:
        bg = [rng.uniform(0.05, 0.22)] * 3
        if rng.random() < 0.3:
            bg = [rng.uniform(0.0, 0.15), rng.uniform(0.1, 0.25), rng.uniform(0.2, 0.4)]
        fg = [rng.uniform(0.8, 1.0)] * 3
        if rng.random() < 0.15:
            fg = [rng.uniform(0.4, 0.6), rng.uniform(0.7, 0.85), 1.0]
    elif r < 0.82:
        bg = [0.0, rng.uniform(0.35, 0.5), rng.uniform(0.75, 0.9)]  # selection highlight
        if rng.random() < 0.4:
            bg = [0.8, 0.9, 1.0]
            fg = [0.0] * 3
        else:
            fg = [1.0] * 3
    else:
        while True:
            bg = [rng.random() for _ in range(3)]
            fg = [rng.random() for _ in range(3)]
            lb = 0.299 * bg[0] + 0.587 * bg[1] + 0.114 * bg[2]
            lf = 0.299 * fg[0] + 0.587 * fg[1] + 0.114 * fg[2]
            if abs(lb - lf) > 0.35:
                break
    return np.array(bg, np.float32), np.array(fg, np.float32)


def fill_background(rng, img, bg):
    img[:] = bg
    r = rng.random()
    h, w = img.shape[:2]
    if r < 0.15:
        g = np.linspace(0, rng.uniform(-0.12, 0.12), h, dtype=np.float32)[:, None, None]
        img += g
    elif r < 0.22:
        img += np.float32(rng.uniform(0.005, 0.03)) * np.random.default_rng(rng.randrange(1 << 30)).standard_normal(img.shape[:2] + (1,)).astype(np.float32)
    np.clip(img, 0, 1, out=img)


# ------------------------------------------------------ recognition lines ---

def target_width(w, h, H=REC_HEIGHT):
    sw = np.float32(H) * (np.float32(w) / np.float32(h))
    sw = min(max(sw, np.float32(10)), np.float32(2400))
    sw = int(sw)
    return (sw + 49) // 50 * 50


def word_polygon(rects, rng=None):
    """The pipeline's line outline for word rectangles (left, top, right, bottom).

    With rng, some rectangles are turned by a few degrees about their centre:
    the minimum-area rectangle of a ragged detection blob is often slightly
    rotated, which slants the outline's edges."""
    import pipeline
    words = []
    for l, t, r, b in rects:
        a = 0.0
        if rng is not None and rng.random() < 0.3:
            a = math.radians(rng.uniform(-6, 6))
        words.append(pipeline.Word(pipeline.rect_corners((l + r) / 2, (t + b) / 2, -math.sin(a), math.cos(a),
                                                          r - l, b - t)))
    return pipeline.line_polygon(words)


def cut_line(grey, rects, H=REC_HEIGHT, rng=None):
    """Cuts one line out of the prepared grey image as the pipeline does."""
    poly = word_polygon(rects, rng)
    x0, y0 = poly[:, 0].min(), poly[:, 1].min()
    x1, y1 = poly[:, 0].max(), poly[:, 1].max()
    h, w = y1 - y0, x1 - x0
    if h <= 0 or w <= 0:
        return None
    out = np.full((h, w), -0.5, np.float32)
    mask = np.zeros((h, w), np.uint8)
    cv2.fillPoly(mask, [poly - np.array([x0, y0], np.int32)], 1)
    gh, gw = grey.shape
    sx0, sy0, sx1, sy1 = max(x0, 0), max(y0, 0), min(x1, gw), min(y1, gh)
    if sx1 > sx0 and sy1 > sy0:
        sub = grey[sy0:sy1, sx0:sx1]
        m = mask[sy0 - y0:sy1 - y0, sx0 - x0:sx1 - x0].astype(bool)
        dst = out[sy0 - y0:sy1 - y0, sx0 - x0:sx1 - x0]
        dst[m] = sub[m]
    W = target_width(w, h, H)
    return cv2.resize(out, (W, H), interpolation=cv2.INTER_LINEAR)


def det_rect(box, rng, jitter=True, cut_top=0, cut_bottom=0):
    """The rectangle the pipeline derives from a detected word region.

    The detector marks the box shrunk by one pixel (`target_rect`); a region
    spanning pixel columns a..b becomes a rectangle of width b - a grown by 3 on
    each side, so columns a-3 .. b+2 end up in the cut. Real detections wander
    by a pixel or two, independently per word, which leaves steps in the line
    polygon (filled black) between words.
    """
    x0, y0, x1, y1 = target_rect(box, cut_top, cut_bottom)
    if jitter:
        def j():
            return rng.choice([-2, -1, -1, 0, 1, 1, 2]) if rng.random() < 0.6 else 0
        x0 += j(); y0 += j(); x1 += j(); y1 += j()
    return (x0 - 3, y0 - 3, x1 + 3, y1 + 3)


# Rows whose targets are closer than this would have overlapping rectangles
# after the pipeline's growth by 3 px (rows a-3 .. b+2 of a region a..b).
ROW_CLEARANCE = 6


def row_shrink(upper, lower):
    """Extra vertical shrink (of the upper box's bottom, of the lower box's top)
    that keeps the grown rectangles of two stacked word boxes apart; terminals
    and dense lists put rows closer than that."""
    gap = (lower[1] + 1) - (upper[3] - 1)
    deficit = ROW_CLEARANCE - gap
    if deficit <= 0:
        return 0, 0
    return deficit // 2, deficit - deficit // 2


def target_rect(box, cut_top=0, cut_bottom=0):
    """Detector target for a word box: shrunk by one pixel (and by cut_top /
    cut_bottom more where a row is close above / below), at least 4x4."""
    x0, y0, x1, y1 = box
    x0, y0, x1, y1 = x0 + 1, y0 + 1 + cut_top, x1 - 1, y1 - 1 - cut_bottom
    if x1 - x0 < 3:
        c = (box[0] + box[2]) // 2
        x0, x1 = c - 1, c + 2
    if y1 - y0 < 3:
        c = (box[1] + box[3]) // 2
        y0, y1 = c - 1, c + 2
    return (x0, y0, x1, y1)


def _line_words(rng, font, mode):
    if rng.random() < 0.08:
        words = random_words(rng, max_words=40)  # long lines, squeezed by the 2400 cap
    else:
        words = random_words(rng)
    space = font.length(" ")
    gaps = []
    for _ in range(len(words) - 1):
        r = rng.random()
        if r < 0.7:
            g = space
        elif r < 0.85:
            g = max(2.0, space * rng.uniform(0.6, 1.0))  # tight UI spacing
        else:
            g = space * rng.uniform(1.5, 12)  # columns, menu bars
        gaps.append(g)
    cov, base, inks = render_words(font, mode, words, gaps)
    keep = [i for i, b in enumerate(inks) if b is not None]
    return cov, base, [inks[i] for i in keep], [words[i] for i in keep], space


def split_at_low_marks(rng, font, word, box):
    """The detector often cuts a word at an underscore, a hyphen or a dot,
    whose ink is thin, or next to a bracket or a quote: returns the word's box,
    sometimes in two or more parts (the recogniser must not read a space there)."""
    cuts = [(k, True) for k, c in enumerate(word) if c in "_-.," and 0 < k < len(word) - 1]
    cuts += [(k, False) for k in range(1, len(word))
             if word[k] in "([{<'\"/=:" or word[k - 1] in ")]}>'\"/=:"]
    if not cuts or rng.random() < 0.6:
        return [box]
    parts, left = [], box[0]
    for k, mark in sorted(rng.sample(cuts, min(len(cuts), rng.randint(1, 2)))):
        if mark:  # the mark's ink is in neither part
            x0 = box[0] + int(font.length(word[:k]))
            x1 = box[0] + int(math.ceil(font.length(word[:k + 1])))
        else:  # the parts meet where the bracket's or quote's cell begins
            x0 = x1 = box[0] + int(round(font.length(word[:k]))) + rng.choice([0, 0, 1])
            x1 -= 1
        if x0 - 1 - left >= 3:
            parts.append((left, box[1], x0 - 1, box[3]))
            left = x1 + 1
    if box[2] - left < 3:
        return [box]
    parts.append((left, box[1], box[2], box[3]))
    return parts


def make_line_sample(rng):
    """One recognition sample: (line image [32, W] float32, label text).

    Mostly one run of words in one font; sometimes two or three runs far apart
    in other fonts, sizes and colours, as when the layout chains words across
    columns of a table or a form, with frame lines in the gaps."""
    nseg = 1 if rng.random() < 0.8 else rng.choice([2, 2, 3])
    bg, fg = random_colours(rng)
    segs = []
    font, mode = random_font(rng)
    for k in range(nseg):
        if k and rng.random() < 0.6:
            font, mode = random_font(rng)
        cov, base, inks, words, space = _line_words(rng, font, mode)
        if not words:
            continue
        colours = (bg, fg) if not k or rng.random() < 0.5 else random_colours(rng)
        segs.append((font, cov, base, inks, words, space, colours, mode))
    if not segs:
        return None
    asc = max(int(round(sg[2] - sg[0].cap)) for sg in segs)  # cap tops aligned ...
    seg_gaps = [rng.randint(12, 320) for _ in segs[1:]]
    width = 16 + sum(sg[1].shape[1] for sg in segs) + sum(seg_gaps)
    tallest = max(sg[1].shape[0] for sg in segs)
    pad_y = int(max(sg[0].height for sg in segs) * 1.6) + 6
    H, W = tallest + 2 * pad_y + 4, width
    img = np.empty((H, W, 3), np.float32)
    fill_background(rng, img, bg)
    font0 = segs[0][0]
    ox0, oy0 = 8, pad_y
    # Neighbouring lines above and below, whose ink may reach into the cut;
    # in terminals and dense lists they are one to three pixels away, and the
    # detector's rows are shrunk to keep the grown rectangles apart.
    tight = rng.random() < 0.2
    tight_pitch = int(math.ceil(font0.height)) + rng.choice([1, 2, 2, 3])
    cuts = [0, 0]
    base0 = segs[0][2]
    oyf = oy0 + asc - int(round(base0 - font0.cap))  # where the first run is drawn
    for dy in (-1, 1):
        if tight and rng.random() < 0.8:
            nw = random_words(rng, 6)
            ncov, _, _ = render_words(font0, segs[0][7], nw, [font0.length(" ")] * (len(nw) - 1))
            composite(img, ncov, ox0 + rng.randint(-20, 20), oyf + dy * tight_pitch, fg)
            b = (0, oyf + int(round(base0 - font0.cap)), 10, oyf + int(round(base0 + font0.desc)) - 1)
            nb = (b[0], b[1] + dy * tight_pitch, b[2], b[3] + dy * tight_pitch)
            if dy < 0:
                cuts[0] = row_shrink(nb, b)[1]
            else:
                cuts[1] = row_shrink(b, nb)[0]
        elif not tight and rng.random() < 0.4:
            pitch = int(round(font0.height * rng.uniform(1.15, 1.7)))
            nw = random_words(rng, 6)
            ncov, _, _ = render_words(font0, segs[0][7], nw, [font0.length(" ")] * (len(nw) - 1))
            composite(img, ncov, ox0 + rng.randint(-20, 20), oy0 + dy * pitch, fg)
    if rng.random() < 0.1:
        # a frame line close to the text
        y = oy0 + segs[0][2] + int(font0.desc) + rng.randint(2, 4)
        img[y:y + 1, :] = fg * 0.5 + bg * 0.5
    boxes, spaces, words_all, x = [], [], [], ox0
    for k, (font, cov, base, inks, words, space, (sbg, sfg), _) in enumerate(segs):
        if k:
            gap = seg_gaps[k - 1]
            if rng.random() < 0.3:
                gx = x + rng.randint(4, max(4, gap - 4))
                img[:, gx:gx + 1] = sfg * 0.4 + sbg * 0.6  # column rule
            if rng.random() < 0.3:
                # the icon of a file list's or a navigation pane's entry
                sz = max(8, int(font.height * rng.uniform(1.0, 1.6)))
                if gap > sz + 8:
                    cy = oy0 + asc + int(font.height / 2)
                    draw_icon(rng, img, x + gap - sz - rng.randint(3, 8), cy - sz // 2, sz)
            x += gap
        # ... give or take a pixel or two
        oy = oy0 + asc - int(round(base - font.cap)) + (rng.randint(-2, 2) if k else 0)
        if (sbg is not bg) or (k and rng.random() < 0.2):
            img[max(oy - 4, 0):oy + cov.shape[0] + 4, max(x - 6, 0):x + cov.shape[1] + 6] = sbg
        if rng.random() < 0.12:
            # a button or entry frame around the run, sometimes close to the ink
            x0 = max(x + inks[0][0] - rng.randint(2, 7), 0)
            x1 = min(x + inks[-1][2] + rng.randint(2, 7), W - 1)
            y0 = max(oy + int(base - font.cap) - rng.randint(4, 8), 0)
            y1 = min(oy + int(base + font.desc) + rng.randint(4, 8), H - 1)
            fc = sfg * 0.5 + sbg * 0.5
            img[y0, x0:x1] = fc
            img[y1, x0:x1] = fc
            img[y0:y1, x0] = fc
            img[y0:y1, x1] = fc
        if rng.random() < 0.06:
            # each word in its own button, the frame one to four pixels off the ink
            fc = sfg if rng.random() < 0.6 else sfg * 0.5 + sbg * 0.5
            for ink in inks:
                b = word_box(font, base, ink)
                button_frame(rng, img, x + b[0] - rng.randint(1, 4), oy + b[1] - rng.randint(1, 4),
                             x + b[2] + rng.randint(1, 4), oy + b[3] + rng.randint(1, 4), fc)
        composite(img, cov, x, oy, sfg)
        for ink, word in zip(inks, words):
            b = word_box(font, base, ink)
            b = (b[0] + x, b[1] + oy, b[2] + x, b[3] + oy)
            for part in split_at_low_marks(rng, font, word, b):
                boxes.append(part)
                spaces.append(space)
        words_all += words
        x += cov.shape[1]
    if segs[0][7] != "mono" and rng.random() < 0.1:
        img = cv2.GaussianBlur(img, (3, 3), rng.uniform(0.3, 0.6))
    u8 = np.clip(img * 255 + 0.5, 0, 255).astype(np.uint8)
    grey = to_grey(u8)
    # The detector may glue close words into one region.
    rects = []
    i = 0
    while i < len(boxes):
        b = list(boxes[i])
        j = i
        while j + 1 < len(boxes) and boxes[j + 1][0] - b[2] < spaces[j] * 1.3 and rng.random() < 0.25:
            j += 1
            nb = boxes[j]
            b = [min(b[0], nb[0]), min(b[1], nb[1]), max(b[2], nb[2]), max(b[3], nb[3])]
        rects.append(det_rect(b, rng, cut_top=cuts[0], cut_bottom=cuts[1]))
        i = j + 1
    line = cut_line(grey, rects, rng=rng)
    if line is None:
        return None
    return line, " ".join(words_all)


def encode_label(text):
    return [CHAR_TO_LABEL[c] for c in text]


def decode_greedy(logits):
    """logits [T, C] -> text, greedy CTC."""
    best = logits.argmax(-1)
    out, prev = [], 0
    for c in best:
        c = int(c)
        if c != prev and c != 0:
            out.append(ALPHABET[c - 1])
        prev = c
    return "".join(out)


# ------------------------------------------------------- detector screens ---

SYMBOLS = "\u00d7\u2713\u25b6\u25bc\u25b2\u25c0\u2630\u22ee\u2026\u2190\u2192\u2191\u2193\u25a1\u25a0\u25cf\u25cb\u2715\u2212\u2b1c\u2699\u2605\u2606\u266a\u2302\u2709\u270e\u2702\u21bb\u2b07"


def button_frame(rng, img, x0, y0, x1, y1, colour):
    """A one-pixel button outline, square or with rounded ends (X toolkits)."""
    h, w = img.shape[:2]
    mask = np.zeros((h, w), np.uint8)
    r = min((y1 - y0) // 2, (x1 - x0) // 2, rng.choice([0, 0, 2, 3, 4, 6, 20]))
    if r < 2:
        cv2.rectangle(mask, (x0, y0), (x1, y1), 1, 1)
    else:
        cv2.line(mask, (x0 + r, y0), (x1 - r, y0), 1, 1)
        cv2.line(mask, (x0 + r, y1), (x1 - r, y1), 1, 1)
        cv2.line(mask, (x0, y0 + r), (x0, y1 - r), 1, 1)
        cv2.line(mask, (x1, y0 + r), (x1, y1 - r), 1, 1)
        for cx, cy, a in ((x0 + r, y0 + r, 180), (x1 - r, y0 + r, 270), (x1 - r, y1 - r, 0), (x0 + r, y1 - r, 90)):
            cv2.ellipse(mask, (cx, cy), (r, r), 0, a, a + 90, 1, 1)
    img[mask > 0] = colour


def draw_icon(rng, img, x, y, s):
    """A file-list or toolbar icon of s x s pixels at (x, y) in the RGB float image."""
    k = rng.randrange(5)
    col = np.array([rng.random() for _ in range(3)], np.float32)
    sub = img[y:y + s, x:x + s]
    if y < 0 or x < 0 or sub.shape[0] != s or sub.shape[1] != s:
        return
    if k == 0:
        sub[:] = col
        sub[s // 4: s // 4 + 1, :] = col * 0.6
    elif k == 1:
        yy, xx = np.mgrid[:s, :s]
        m = (yy - s / 2) ** 2 + (xx - s / 2) ** 2 < (s / 2.2) ** 2
        sub[m] = col
    elif k == 2:
        sub[s // 3:, :] = col  # folder
        sub[s // 6:s // 3, : s // 2] = col * 0.8
    elif k == 3:
        sub[:, :] = col * 0.3 + 0.7
        sub[1:-1:3, 2:-2] = col * 0.5  # document with lines
    else:
        noise = np.random.default_rng(rng.randrange(1 << 30)).random((s, s, 1)).astype(np.float32)
        sub[:] = col * noise + (1 - noise) * col[::-1]


class Canvas:
    """An RGB float image with its text target and the lines of text on it."""

    def __init__(self, h, w):
        self.img = np.zeros((h, w, 3), np.float32)
        self.target = np.zeros((h, w), np.uint8)
        self.lines = []  # (text, (x0, y0, x1, y1)) per rendered line
        self.words = []  # [box, cut_top, cut_bottom] per word whose target is painted

    def paint_word(self, b):
        """Paints a word's target; rows just above it that are too close for
        the pipeline's growth get their targets' bottoms pulled up, and this
        word's top goes down (`row_shrink`)."""
        cut_top = 0
        for e in self.words:
            eb = e[0]
            if eb[3] >= b[1] or eb[2] < b[0] - 2 or eb[0] > b[2] + 2 or b[1] - eb[3] > 8:
                continue
            up, down = row_shrink(eb, b)
            cut_top = max(cut_top, down)
            if up > e[2]:
                e[2] = up
                t = target_rect(eb, e[1], e[2])
                self.target[t[3] + 1:eb[3] + 1, t[0]:t[2] + 1] = 0
        t0, t1, t2, t3 = target_rect(b, cut_top, 0)
        self.target[t1:t3 + 1, t0:t2 + 1] = 1
        self.words.append([b, cut_top, 0])

    @property
    def h(self):
        return self.img.shape[0]

    @property
    def w(self):
        return self.img.shape[1]

    def rect(self, x0, y0, x1, y1, colour):
        self.img[max(y0, 0):max(y1, 0), max(x0, 0):max(x1, 0)] = colour
        self.target[max(y0, 0):max(y1, 0), max(x0, 0):max(x1, 0)] = 0

    def frame(self, x0, y0, x1, y1, colour, t=1):
        self.rect(x0, y0, x1, y0 + t, colour)
        self.rect(x0, y1 - t, x1, y1, colour)
        self.rect(x0, y0, x0 + t, y1, colour)
        self.rect(x1 - t, y0, x1, y1, colour)

    def text(self, font, mode, words, x, y, fg, gaps=None, max_x=None):
        """Draws words with their cap top at y; returns the line's right end, or None."""
        if gaps is None:
            gaps = [font.length(" ")] * (len(words) - 1)
        if max_x is not None:
            # drop words that would not fit
            adv, n = 4.0, 0
            for i, wd in enumerate(words):
                a = (gaps[i - 1] if i else 0) + font.length(wd)
                if x + adv + a + 4 > max_x:
                    break
                adv += a
                n += 1
            words, gaps = words[:n], gaps[: max(n - 1, 0)]
            if not words:
                return None
        cov, base, inks = render_words(font, mode, words, gaps)
        oy = int(round(y + font.cap - base))
        ox = int(x) - 4
        composite(self.img, cov, ox, oy, fg)
        boxes, texts = [], []
        for wd, ink in zip(words, inks):
            if ink is None:
                continue
            b = word_box(font, base, ink)
            b = (b[0] + ox, b[1] + oy, b[2] + ox, b[3] + oy)
            if b[0] < 0 or b[1] < 0 or b[2] >= self.w or b[3] >= self.h:
                continue
            self.paint_word(b)
            boxes.append(b)
            texts.append(wd)
        if boxes:
            self.lines.append((" ".join(texts), (min(b[0] for b in boxes), min(b[1] for b in boxes),
                                                 max(b[2] for b in boxes), max(b[3] for b in boxes))))
        return ox + cov.shape[1]

    def symbol(self, rng, x, y, size, fg):
        f = ttf_font(_find_ttf("DejaVuSans"), size)
        img = Image.new("L", (size * 2, size * 2))
        ImageDraw.Draw(img).text((0, 0), rng.choice(SYMBOLS), font=f, fill=255)
        a = np.asarray(img, np.float32)[..., None] / 255.0
        composite(self.img, np.repeat(a, 3, 2), x, y, fg)

    def icon(self, rng, x, y, s):
        draw_icon(rng, self.img, x, y, s)

    def hatch(self, rng, x0, y0, x1, y1, a, b):
        y0, x0 = max(y0, 0), max(x0, 0)
        y1, x1 = min(y1, self.h), min(x1, self.w)
        h, w = y1 - y0, x1 - x0
        if h <= 0 or w <= 0:
            return
        yy, xx = np.mgrid[:h, :w]
        k = rng.randrange(3)
        p = rng.choice([2, 3, 4])
        if k == 0:
            m = ((xx + yy) % p) == 0
        elif k == 1:
            m = ((xx - yy) % p) == 0
        else:
            m = ((xx % 2) ^ (yy % 2)).astype(bool)
        sub = self.img[y0:y1, x0:x1]
        sub[:] = a
        sub[m] = b


def terminal_font(rng):
    """A terminal's face: mostly an X11 bitmap font, else a small mono face."""
    if rng.random() < 0.7:
        return Font("pcf", rng.choice([n for n in bitmap_fonts() if n[0].isdigit()] or bitmap_fonts()), 0), "mono"
    faces = [p for p in ttf_faces("other") if "Mono" in p]
    return Font("ttf", rng.choice(faces), rng.choice([10, 11, 12, 13, 14])), rng.choice(["grey", "mono", "subpixel"])


def terminal_rows(rng, c, cx0, cx1, y, bg, fg):
    """A terminal: one face at its cell pitch, so rows are one to three pixels
    apart; prompts, command lines, columns of `ls -l`, short output values."""
    font, mode = terminal_font(rng)
    lh = int(math.ceil(font.height))
    pitch = lh + rng.choice([1, 2, 2, 2, 3]) if font.kind == "pcf" else int(round(font.size * rng.uniform(1.1, 1.3)))
    pitch = max(pitch, lh + 1)
    space = font.length(" ")
    x = cx0 + rng.randint(2, 8)
    while y < c.h:
        if rng.random() < 0.08:
            y += pitch  # empty row
            continue
        words = terminal_words(rng) if rng.random() < 0.75 else random_words(rng, 10)
        gaps = [space * (rng.choice([1, 1, 1, 2, 3, 4]) if rng.random() < 0.3 else 1) for _ in words[1:]]
        end = c.text(font, mode, words, x, y, fg, gaps, max_x=cx1)
        if end is not None and rng.random() < 0.08:
            cw = max(4, int(font.length("m")))
            c.rect(end, y - 1, end + cw, y + lh + 1, fg)  # block cursor
        y += pitch


def make_screen(rng, h, w):
    """A screen-like patch: (RGB uint8 [h, w, 3], target uint8 [h, w], lines)."""
    c = Canvas(h, w)
    bg, fg = random_colours(rng)
    fill_background(rng, c.img, bg)
    # columns
    ncol = rng.choice([1, 1, 2, 2, 3])
    cuts = sorted(rng.sample(range(40, w - 40), ncol - 1)) if ncol > 1 else []
    edges = [0] + cuts + [w]
    screen_colours = (bg, fg)
    for ci in range(ncol):
        cx0, cx1 = edges[ci], edges[ci + 1]
        bg, fg = screen_colours  # a column without its own background shows the screen's
        if ci and rng.random() < 0.6:
            c.rect(cx0, 0, cx0 + 1, h, fg * 0.4 + bg * 0.6)
        if rng.random() < 0.35:
            bg, fg = random_colours(rng)
            c.rect(cx0 + 1, 0, cx1, h, bg)
        y = rng.randint(-10, 20)
        font, mode = random_font(rng)
        if rng.random() < 0.15:
            terminal_rows(rng, c, cx0, cx1, y, bg, fg)
            continue
        while y < h:
            r = rng.random()
            if rng.random() < 0.25:
                font, mode = random_font(rng)
            lh = int(math.ceil(font.height))
            if rng.random() < 0.3:
                pitch = lh + rng.randint(1, 3)  # terminals and dense lists
            else:
                pitch = int(round(lh * rng.uniform(1.2, 2.0))) + 2
            x = cx0 + rng.randint(2, 30)
            if r < 0.5:
                # plain text line, sometimes on a highlighted row
                tbg, tfg = bg, fg
                if rng.random() < 0.15:
                    tbg, tfg = random_colours(rng)
                    c.rect(cx0 + 1, y - 3, cx1, y + lh + 3, tbg)
                if rng.random() < 0.3:
                    s = max(8, lh + rng.randint(-2, 4))
                    c.icon(rng, x, y + (lh - s) // 2, s)
                    x += s + rng.randint(3, 8)
                words = random_words(rng, 10)
                gaps = None
                if rng.random() < 0.2:
                    gaps = [font.length(" ") * (rng.uniform(2, 8) if rng.random() < 0.5 else 1) for _ in words[1:]]
                end = c.text(font, mode, words, x, y, tfg, gaps, max_x=cx1)
                if end is not None and rng.random() < 0.05:
                    # a terminal's block cursor after the text
                    cw = max(4, int(font.length("m")))
                    c.rect(end + cw, y - 1, end + 2 * cw, y + lh + 1, tfg)
                if rng.random() < 0.1 and c.lines:
                    l = c.lines[-1][1]
                    c.img[l[3] - 1:l[3], l[0]:l[2]] = tfg  # underline (links)
                y += pitch
            elif r < 0.6:
                # buttons
                xb = x
                # tight: frames one to three pixels off the ink (X toolkits' buttons)
                tight = rng.random() < 0.35
                for _ in range(rng.randint(1, 4)):
                    words = random_words(rng, 2)
                    tw = int(sum(font.length(wd) for wd in words) + font.length(" ") * (len(words) - 1))
                    bw = tw + (rng.randint(4, 10) if tight else rng.randint(12, 40))
                    bh = lh + (rng.randint(3, 6) if tight else rng.randint(8, 14))
                    if xb + bw >= cx1:
                        break
                    bb, bf = random_colours(rng)
                    if tight and rng.random() < 0.6:
                        bb, bf = bg, fg
                    c.rect(xb, y, xb + bw, y + bh, bb)
                    if tight:
                        button_frame(rng, c.img, xb, y, xb + bw - 1, y + bh - 1, bf if rng.random() < 0.6 else bf * 0.5 + bb * 0.5)
                    else:
                        c.frame(xb, y, xb + bw, y + bh, bf * 0.5 + bb * 0.5)
                    c.text(font, mode, words, xb + (bw - tw) // 2, y + (bh - lh) // 2, bf)
                    xb += bw + (rng.randint(1, 6) if tight else rng.randint(6, 20))
                y += lh + 20
            elif r < 0.67:
                # title bar with window glyphs at the right
                tb, tf = random_colours(rng)
                bh = lh + rng.randint(8, 16)
                c.rect(cx0 + 1, y, cx1, y + bh, tb)
                if rng.random() < 0.5:
                    c.hatch(rng, cx0 + 1, y, cx1, y + bh, tb, tf * 0.3 + tb * 0.7)
                c.text(font, mode, random_words(rng, 5), x, y + (bh - lh) // 2, tf, max_x=cx1 - 60)
                gx = cx1 - 16
                for _ in range(rng.randint(0, 3)):
                    if gx - 14 > cx0:
                        c.symbol(rng, gx - 14, y + (bh - 14) // 2, 12, tf)
                    gx -= 24
                y += bh + rng.randint(2, 10)
            elif r < 0.72:
                # hatched or patterned band (no text)
                bh = rng.randint(4, 40)
                c.hatch(rng, cx0 + 1, y, cx1, min(y + bh, h), bg, fg * 0.5 + bg * 0.5)
                y += bh + 4
            elif r < 0.78:
                # icons and symbols without text
                xi = x
                while xi < cx1 - 30:
                    s = rng.randint(8, 32)
                    if rng.random() < 0.5:
                        c.icon(rng, xi, y, s)
                    else:
                        c.symbol(rng, xi, y, s, fg)
                    xi += s + rng.randint(4, 30)
                y += 34
            elif r < 0.83:
                # rule or frame edge
                c.rect(cx0, y, cx1, y + rng.choice([1, 1, 2]), fg * 0.5 + bg * 0.5)
                y += rng.randint(3, 12)
            elif r < 0.88:
                # checkbox / radio + label
                s = lh
                c.frame(x, y, x + s, y + s, fg)
                if rng.random() < 0.5:
                    c.symbol(rng, x, y - 2, max(8, s - 2), fg)
                c.text(font, mode, random_words(rng, 5), x + s + rng.randint(4, 8), y, fg, max_x=cx1)
                y += pitch
            elif r < 0.93:
                # table row: cells with grid lines
                xc = cx0 + 2
                while xc < cx1 - 20:
                    cw = rng.randint(40, 200)
                    c.text(font, mode, random_words(rng, 3), xc + 4, y + 3, fg, max_x=min(xc + cw, cx1))
                    xc += cw
                    if rng.random() < 0.5 and xc < cx1:
                        c.rect(xc, y - 2, xc + 1, y + lh + 5, fg * 0.3 + bg * 0.7)
                c.rect(cx0, y + lh + 5, cx1, y + lh + 6, fg * 0.3 + bg * 0.7)
                y += lh + 8
            else:
                y += rng.randint(5, 60)
    if rng.random() < 0.1:
        c.img = cv2.GaussianBlur(c.img, (3, 3), 0.4)
    u8 = np.clip(c.img * 255 + 0.5, 0, 255).astype(np.uint8)
    return u8, c.target, c.lines
