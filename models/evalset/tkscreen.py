#!/usr/bin/python3
"""Shows one Tk screen described by a JSON file (argv[1]) until killed.

Each item: {"kind": label|button|entry|check|list|text|menu, "x", "y", "lines": [...],
"font": [family, -pixels, weight], "bg", "fg", optional "sel": index}.
Touches argv[2] once everything is drawn.
"""
import json
import os
import sys
import tkinter as tk

spec = json.load(open(sys.argv[1]))
root = tk.Tk(screenName=os.environ["DISPLAY"])
root.geometry("%dx%d+0+0" % (spec["width"], spec["height"]))
root.configure(bg=spec["bg"])
for it in spec["items"]:
    font = tuple(it.get("font", ["DejaVu Sans", -13, "normal"]))
    bg, fg = it.get("bg", spec["bg"]), it.get("fg", spec["fg"])
    k = it["kind"]
    if k == "label":
        w = tk.Label(root, text="\n".join(it["lines"]), font=font, bg=bg, fg=fg, justify="left")
    elif k == "button":
        w = tk.Button(root, text=it["lines"][0], font=font, bg=bg, fg=fg, padx=10)
    elif k == "entry":
        w = tk.Entry(root, font=font, bg=bg, fg=fg, width=it.get("chars", 30), relief="sunken")
        w.insert(0, it["lines"][0])
    elif k == "check":
        w = tk.Checkbutton(root, text=it["lines"][0], font=font, bg=bg, fg=fg,
                           selectcolor=bg, activebackground=bg)
        w.select()
    elif k == "list":
        w = tk.Listbox(root, font=font, bg=bg, fg=fg, height=len(it["lines"]),
                       width=max(len(s) for s in it["lines"]) + 4, highlightthickness=0,
                       selectbackground=it.get("selbg", "#3874d8"), selectforeground="white")
        for s in it["lines"]:
            w.insert("end", s)
        if "sel" in it:
            w.selection_set(it["sel"])
    elif k == "text":
        w = tk.Text(root, font=font, bg=bg, fg=fg, wrap="none", height=len(it["lines"]) + 1,
                    width=max(len(s) for s in it["lines"]) + 4, highlightthickness=0,
                    insertwidth=0)
        w.insert("1.0", "\n".join(it["lines"]))
    elif k == "menu":
        w = tk.Frame(root, bg=bg)
        for name in it["lines"][0].split():
            tk.Label(w, text=name, font=font, bg=bg, fg=fg, padx=8).pack(side="left")
    else:
        raise SystemExit("unknown kind " + k)
    w.place(x=it["x"], y=it["y"])
root.update()
root.after(800, lambda: open(sys.argv[2], "w").close())
root.mainloop()
