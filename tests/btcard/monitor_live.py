"""`--monitor pty` shows the session live to BlueZ's own decoder: `btmon -d
/dev/pts/N` reads BlueZ's TTY monitor protocol from the pseudo-terminal
while `btcard run` serves clients, and prints the packets with the notes
in place (clients in and out, an overrun, a reset, the card's removal and
insertion); the demo waits for its reader and shows its whole session."""

import argparse
import queue
import re
import shutil
import subprocess
import threading
import time

from h4client import (COMMAND, READ_BD_ADDR, RESET, SKIP, Btcard, TestFailure, check, run_test, spawn,
                      unique_path)


class Lines:
    """A process's output, line by line, as it comes."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, pattern, timeout=30):
        """The first line (from those not yet looked at) that the pattern matches."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise TestFailure("no line matching %r in:\n%s" % (pattern, "\n".join(self.seen)))
            self.seen.append(line)
            found = re.search(pattern, line)
            if found:
                return found


def start_btmon(btmon, path):
    # Line by line: btmon's output to a pipe is otherwise kept until it ends.
    line_buffered = ["stdbuf", "-oL"] if shutil.which("stdbuf") else []
    proc = spawn(line_buffered + [btmon, "-P", "-d", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return proc, Lines(proc.stdout)


def in_order(lines, wanted):
    at = 0
    for text in wanted:
        while at < len(lines) and text not in lines[at]:
            at += 1
        check(at < len(lines), "btmon did not show %r in its place:\n%s" % (text, "\n".join(lines)))
        at += 1


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    args = parser.parse_args(argv)
    btmon = shutil.which("btmon") or "/usr/bin/btmon"
    if not shutil.which(btmon):
        print("btmon is not installed (Debian package bluez)")
        raise SystemExit(SKIP)

    with Btcard(args.btcard, "unix:" + unique_path("monitor.sock"), stderr=subprocess.PIPE,
                extra=["--monitor", "pty", "--fault", "overrun"]) as btcard:
        said = Lines(btcard.proc.stderr)
        path = said.wait_for(r"btcard: monitor on (\S+) \(btmon -d \S+\)").group(1)
        monitor, shown = start_btmon(btmon, path)
        shown.wait_for(r"= Open Index")
        # The first client meets an overrun (a test hook): it only sends.
        link = btcard.connect()
        link.send(bytes([COMMAND, 0x03, 0x0C, 0x00]))
        said.wait_for(r"the card overran")
        link.close()
        # The notes below have the client's leaving ahead of the reset.
        said.wait_for(r"client 1 left")
        check(btcard.console("reset").startswith("reset: card reset"), "reset")
        link = btcard.connect()
        link.identity()
        check(btcard.console("remove") == "remove: card removed", "remove")
        check(btcard.console("insert").startswith("insert: card inserted"), "insert")
        link.close()
        link = btcard.connect()
        link.command_ok(READ_BD_ADDR)
        link.close()
        shown.wait_for(r"= btcard: client 3 left")
        check(btcard.stop() == 0, "btcard did not exit cleanly")
        monitor.terminate()
        monitor.wait(timeout=30)
        in_order(shown.seen, ["= New Index: 00:00:00:00:00:00 (Primary,PCCARD,btcard)", "= btcard: client 1 connected",
                              "< HCI Command: Reset", "= btcard: the card overran", "= btcard: client 1 left",
                              "= btcard: card reset", "= btcard: client 2 connected", "< HCI Command: Reset",
                              "> HCI Event: Command Complete", "Read BD ADDR", "Address: 00:DB:CA:12:34:56",
                              "= btcard: card removed", "= btcard: card inserted", "= btcard: client 2 left",
                              "= btcard: client 3 connected", "< HCI Command: Read BD ADDR",
                              "= btcard: client 3 left"])
        # What the first client left cut short is not the second's: the
        # second receives whole packets, every one of them where it starts.
        second = shown.seen[next(i for i, line in enumerate(shown.seen) if "= btcard: client 2 connected" in line):]
        second = second[:next(i for i, line in enumerate(second) if "= btcard: card removed" in line)]
        check(not any("outside packets" in line or "invalid packet size" in line for line in second),
              "the second client's stream was out of step:\n%s" % "\n".join(second))

    # The demo waits for its reader, then shows it everything.
    demo = spawn([args.btcard, "demo", "--bytes", "48", "--monitor", "pty"], stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, text=True)
    try:
        said = Lines(demo.stderr)
        path = said.wait_for(r"btcard: monitor on (\S+): waiting for its reader").group(1)
        time.sleep(0.5)
        check(demo.poll() is None, "the demo did not wait for its reader")
        monitor, shown = start_btmon(btmon, path)
        out, _ = demo.communicate(timeout=120)
        check(demo.returncode == 0, "the demo exited %d:\n%s" % (demo.returncode, out))
        shown.wait_for(r"Disconnect Complete")
        monitor.terminate()
        monitor.wait(timeout=30)
        in_order(shown.seen, ["= New Index", "< HCI Command: Reset", "= btcard: line rate 460800",
                              "< HCI Command: Write Loopback Mode", "< ACL Data TX: Handle 1", "> ACL Data RX: Handle 1",
                              "Disconnect Complete"])
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()


if __name__ == "__main__":
    run_test(main)
