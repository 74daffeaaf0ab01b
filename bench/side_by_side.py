#!/usr/bin/env python3
"""Prints a benchmark's quiet and loaded figures side by side.

    side_by_side.py QUIET.txt LOADED.txt

Each file is what a benchmark program wrote (bench/bench_report.cpp): a
title, the machine line, notes, then one figure per line. Figures are
matched by their name; the verdict of each run follows its value.
"""
import re
import sys

FIGURE = re.compile(r"^(?P<key>.*?)\s{2,}(?P<value>-?[0-9.e+]+|nan|inf)\s+(?P<unit>\S*)\s*(?P<rest>.*)$")


def read(path):
    title, machine, notes, figures = "", "", [], {}
    order = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("# "):
                title = line[2:]
            elif line.startswith("machine:"):
                machine = line
            elif line.startswith("note:"):
                notes.append(line)
            else:
                m = FIGURE.match(line)
                if m:
                    verdict = "MISSED" if "MISSED" in m.group("rest") else ("met" if "met" in m.group("rest") else "")
                    target = re.sub(r"\s*(met|MISSED)\s*$", "", m.group("rest")).strip()
                    figures[m.group("key").strip()] = (m.group("value"), m.group("unit"), target, verdict)
                    order.append(m.group("key").strip())
    return title, machine, notes, figures, order


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    quiet = read(sys.argv[1])
    loaded = read(sys.argv[2])
    print("# %s: quiet | loaded" % quiet[0])
    print("quiet  " + quiet[1])
    print("loaded " + loaded[1])
    for note in quiet[2] + loaded[2]:
        print(note)
    width = max([len(k) for k in quiet[4]] + [10])
    for key in quiet[4]:
        q = quiet[3][key]
        l = loaded[3].get(key, ("-", "", "", ""))
        print("%-*s %12s %-7s | %12s %-7s %-10s %s" % (width, key, q[0], q[3], l[0], l[3], q[1], q[2]))


if __name__ == "__main__":
    main()
