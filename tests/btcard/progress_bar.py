"""The demo's progress bar fits the terminal it is drawn on: on a terminal
of 60 columns every redraw stays within one line (a wider one would wrap,
and each redraw would leave a stale line behind)."""

import argparse
import fcntl
import os
import re
import signal
import struct
import termios
import time

from console_terminal import on_terminal, read_until
from h4client import check, run_test

COLUMNS = 60
ESCAPE = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")
REDRAWS_WANTED = 5


def bar_redraws(out):
    """The redraws of the bar in what the terminal showed, escapes removed."""
    return [ESCAPE.sub(b"", part) for part in out.split(b"\r") if b"[" in part and b"%" in part]


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    args = parser.parse_args(argv)

    # The slowest rate: the bar is what is tested, not the line, and the
    # card's buffers last longest there on a loaded machine.
    child, master = on_terminal([args.btcard, "demo", "--rate", "57600", "--bytes", "100000000"])
    try:
        fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
        out = read_until(master, b"Write_Loopback_Mode local")
        # Until the bar has been drawn a few times: a slow build (the
        # sanitizers) on a busy machine redraws less often, so the time
        # that takes is the host's, not the test's.
        deadline = time.monotonic() + 60
        while len(bar_redraws(out)) < REDRAWS_WANTED and time.monotonic() < deadline:
            out += read_until(master, b"\r", timeout=10)
        os.kill(child, signal.SIGINT)
        os.waitpid(child, 0)
    finally:
        os.close(master)
    redraws = bar_redraws(out)
    check(len(redraws) >= REDRAWS_WANTED, "only %d redraws of the bar: %r" % (len(redraws), out[-400:]))
    for redraw in redraws:
        text = redraw.split(b"\n")[0]
        check(len(text) < COLUMNS, "a redraw of %d columns on a terminal of %d: %r" % (len(text), COLUMNS, text))
    print("%d redraws, the widest %d columns" % (len(redraws), max(len(r.split(b"\n")[0]) for r in redraws)))


if __name__ == "__main__":
    run_test(main)
