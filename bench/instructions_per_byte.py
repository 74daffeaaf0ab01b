#!/usr/bin/env python3
"""Instructions per byte in the driver's own code on the receive path
(interrupt service to read) and the transmit path (write to interrupt
service), counted with valgrind's callgrind on bench_engine_paths, so that
the figure does not depend on the machine's load.

Each path runs twice, with N and 2N bytes; the difference of the two counts
divided by N cancels the set-up. Self cost is summed by where a function's
source lives: driver/, engine/, serial/, support/ are the driver's own code,
platform/ the platform layer it calls (critical sections, events, register
access); the rest (the test card, the C++ library) is left out.

  instructions_per_byte.py BENCH_ENGINE_PATHS [--bytes N] [--out FILE]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

OWN = ("/driver/", "/engine/", "/serial/", "/support/")
# The platform layer, and the C library's locks that its critical sections
# take (the test card takes none in this program).
PLATFORM = ("/platform/", "pthread_mutex")
LINE = re.compile(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*?):(.*)$")


def count(program, path, nbytes, workdir):
    out = os.path.join(workdir, f"callgrind.{path}.{nbytes}")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", program, "--path", path,
                    "--bytes", str(nbytes)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no", out],
                          check=True, capture_output=True, text=True).stdout
    own = platform = total = 0
    functions = {}
    kinds = {"critical sections": 0, "register access": 0, "other platform": 0}
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        cost = int(m.group(1).replace(",", ""))
        where = "/" + m.group(2)  # annotate drops the working directory from paths under it
        if where.startswith("PROGRAM TOTALS") or "Ir" == where:
            continue
        total += cost
        if any(part in where for part in OWN) and "/tests/" not in where:
            own += cost
            name = m.group(3).split(" [")[0]
            functions[name] = functions.get(name, 0) + cost
        elif any(part in where or part in m.group(3) for part in PLATFORM):
            platform += cost
            name = m.group(3)
            if "CriticalSection" in name or "pthread_mutex" in name or "critical_section" in where:
                kinds["critical sections"] += cost
            elif "Register" in name or "TheWindow" in name or "register_window" in where:
                kinds["register access"] += cost
            else:
                kinds["other platform"] += cost
    functions.update({"platform: " + k: v for k, v in kinds.items()})
    return own, platform, total, functions


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--bytes", type=int, default=262144)
    parser.add_argument("--out")
    args = parser.parse_args()
    lines = []
    with tempfile.TemporaryDirectory() as workdir:
        for path in ("receive", "transmit"):
            own1, plat1, _, f1 = count(args.program, path, args.bytes, workdir)
            own2, plat2, _, f2 = count(args.program, path, 2 * args.bytes, workdir)
            own = (own2 - own1) / args.bytes
            plat = (plat2 - plat1) / args.bytes
            lines.append(f"{path} path: driver's own code {own:10.1f} instructions/byte")
            lines.append(f"{path} path: platform layer   {plat:10.1f} instructions/byte"
                         " (critical sections, events, register access)")
            for kind in ("critical sections", "register access", "other platform"):
                key = "platform: " + kind
                lines.append(f"  {(f2[key] - f1[key]) / args.bytes:8.1f}  {key}")
            top = sorted(((f2.get(k, 0) - f1.get(k, 0)) / args.bytes, k) for k in f2 if not k.startswith("platform: "))
            for per, name in top[::-1][:6]:
                lines.append(f"  {per:8.1f}  {name}")

    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
