"""`btcard run` and its console on a terminal: in the background of a
shell it is never stopped by SIGTTIN when the user types; Ctrl-D on the
console means quit; with --no-console it reads no commands at all."""

import argparse
import os
import pty
import select
import signal
import subprocess
import sys
import time

from h4client import Btcard, H4Link, TestFailure, check, run_test, unique_path, _end_with_parent

# The child on the terminal: btcard in a process group of its own, which
# is not the terminal's foreground group, as `btcard run ... &` in a shell.
BACKGROUND = r'''
import os, subprocess, sys, time
proc = subprocess.Popen(sys.argv[1:], stdin=0, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                        process_group=0, text=True)
ready = proc.stdout.readline()
print("PID %d %s" % (proc.pid, ready.strip()), flush=True)
proc.wait()
'''


def read_until(fd, marker, timeout=60):
    deadline = time.monotonic() + timeout
    out = b""
    while marker not in out:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TestFailure("no %r on the terminal, only %r" % (marker, out))
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            out += data
    return out


def state_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def on_terminal(argv):
    """Forks a child whose controlling terminal is a new pseudo-terminal;
    returns its pid and the master."""
    pid, master = pty.fork()
    if pid == 0:
        _end_with_parent()
        os.execv(argv[0], argv)
    return pid, master


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    args = parser.parse_args(argv)

    # In the background: the user types, btcard goes on serving.
    path = unique_path("background.sock")
    shell, master = on_terminal([sys.executable, "-c", BACKGROUND, args.btcard, "run", "--listen", "unix:" + path])
    try:
        line = read_until(master, b"listening on").decode()
        pid = int(line.split("PID ", 1)[1].split()[0])
        os.write(master, b"stats\n")
        time.sleep(1.0)
        check(state_of(pid) != "T", "btcard was stopped when the user typed (state %s)" % state_of(pid))
        link = H4Link.connect("unix:" + path)
        link.identity()
        link.close()
        check(state_of(pid) != "T", "btcard stopped")
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(shell, 0)
        check(os.waitstatus_to_exitcode(status) == 0, "the shell's child ended with %r" % status)
        check(not os.path.exists(path), "the socket was left behind")
    finally:
        os.close(master)

    # In the foreground: Ctrl-D quits.
    path = unique_path("ctrl-d.sock")
    child, master = on_terminal([args.btcard, "run", "--listen", "unix:" + path])
    try:
        read_until(master, b"listening on")
        os.write(master, b"help\n")
        check(b"Ctrl-D" in read_until(master, b"help: "), "help does not tell of Ctrl-D")
        os.write(master, b"\x04")
        read_until(master, b"quit: closing the device")
        _, status = os.waitpid(child, 0)
        check(os.waitstatus_to_exitcode(status) == 0, "Ctrl-D ended btcard with %r" % status)
    finally:
        os.close(master)

    # --no-console: commands on standard input are not read.
    with Btcard(args.btcard, "unix:" + unique_path("noconsole.sock"), extra=["--no-console"]) as btcard:
        btcard.proc.stdin.write("quit\n")
        btcard.proc.stdin.flush()
        check(btcard.next_line(2) is None, "--no-console answered a command")
        check(btcard.alive(), "--no-console took quit")
        link = btcard.connect()
        link.identity()
        link.close()
        check(btcard.stop() == 0, "btcard did not exit cleanly")
    # With no standard input at all, the bridge still runs.
    with Btcard(args.btcard, "unix:" + unique_path("nostdin.sock"), stdin=subprocess.DEVNULL) as btcard:
        time.sleep(0.5)
        check(btcard.alive(), "btcard ended at the end of a standard input that is no terminal")
        btcard.connect().identity()
        check(btcard.stop() == 0, "btcard did not exit cleanly")


if __name__ == "__main__":
    run_test(main)
