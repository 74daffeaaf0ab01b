"""Every process a test starts ends with the test, also when the test is
killed as ctest's time-out kills it: a test process that started `btcard
run` is killed with SIGKILL, and its btcard must end (closing its device
and removing its socket) within seconds."""

import argparse
import os
import signal
import subprocess
import sys
import time

from h4client import check, run_test, spawn, unique_path

# A test that starts btcard through the harness, says its pid and hangs.
VICTIM = r'''
import sys, time
sys.path.insert(0, sys.argv[1])
from h4client import Btcard
btcard = Btcard(sys.argv[2], "unix:" + sys.argv[3])
print(btcard.proc.pid, flush=True)
time.sleep(600)
'''


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    args = parser.parse_args(argv)
    here = os.path.dirname(os.path.abspath(__file__))
    path = unique_path("orphan.sock")

    victim = spawn([sys.executable, "-c", VICTIM, here, args.btcard, path], stdout=subprocess.PIPE, text=True)
    pid = int(victim.stdout.readline())
    check(not gone(pid) and os.path.exists(path), "btcard %d did not start" % pid)
    victim.send_signal(signal.SIGKILL)
    victim.wait()
    deadline = time.monotonic() + 30
    while not gone(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(gone(pid), "btcard %d outlived the killed test" % pid)
    check(not os.path.exists(path), "btcard left its socket behind")
    print("btcard %d ended with the test that started it" % pid)


if __name__ == "__main__":
    run_test(main)
