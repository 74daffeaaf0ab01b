"""Processes and files clean up: `btcard run` ends on SIGHUP as on SIGTERM
and removes its socket; a signal during its start-up is acted on at once
(said, the socket gone, no ready line after it); the demo ends on SIGINT, SIGTERM, SIGHUP and on its
standard output closing (`| head`), closing the device and stopping a
btvirt it started, and leaves no zombie behind."""

import argparse
import fcntl
import os
import shutil
import signal
import subprocess
import time

from h4client import Btcard, TestFailure, check, run_test, spawn, unique_path

BTVIRT_USERS = "/tmp/btcard-btvirt.users"
BTVIRT_PID = "/tmp/btcard-btvirt.pid"


def wait_for_line(proc, prefix, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        if line.startswith(prefix):
            return line
    raise TestFailure("no line starting %r" % prefix)


def wait_end(proc, timeout=30):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise TestFailure("the demo did not end within %d s" % timeout)


def btvirt_alone_gone():
    """When no other process uses the shared btvirt, the one a user started
    must be gone (not even a zombie)."""
    if not os.path.exists(BTVIRT_USERS):
        return
    with open(BTVIRT_USERS) as users:
        try:
            fcntl.flock(users, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print("other users share btvirt: not checked")
            return
        try:
            with open(BTVIRT_PID) as f:
                pid = int(f.read().strip() or 0)
        except FileNotFoundError:
            return
        if pid > 0 and os.path.exists("/proc/%d" % pid):
            with open("/proc/%d/comm" % pid) as f:
                check(f.read().strip() != "btvirt", "btvirt %d outlived the demo that started it" % pid)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    args = parser.parse_args(argv)

    # btcard run: SIGHUP is SIGTERM, and the socket goes.
    path = unique_path("hup.sock")
    with Btcard(args.btcard, "unix:" + path) as btcard:
        check(os.path.exists(path), "no socket at %s" % path)
        btcard.connect().identity()
        check(btcard.stop(signal.SIGHUP) == 0, "btcard run did not exit 0 on SIGHUP")
    check(not os.path.exists(path), "the socket %s was left behind" % path)

    # A signal during start-up: said at once, the socket gone then, and no
    # ready line after it.
    # (A signal before the handlers are in place ends it by its default
    # action: at once too.)
    for delay in (0.3, 0.8):
        path = unique_path("early.sock")
        run = spawn([args.btcard, "run", "--listen", "unix:" + path, "--no-console"], stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True)
        time.sleep(delay)
        run.send_signal(signal.SIGTERM)
        line = run.stderr.readline()
        if line:
            check("signal 15 during start-up: stopping" in line, "start-up stopped with %r" % line)
            check(not os.path.exists(path), "the socket is still there after %r" % line)
        status = wait_end(run)
        out = run.stdout.read()
        check(status in (0, -signal.SIGTERM) and out == "", "exited %d, printed %r" % (status, out))
        check(not os.path.exists(path), "the socket %s was left behind" % path)

    # The demo, stopped in its long transfer by each signal.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        demo = spawn([args.btcard, "demo", "--bytes", "100000000"], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, text=True)
        wait_for_line(demo, "  ok    Write_Loopback_Mode local")
        # A transfer of hours says how long it will take.
        estimate = wait_for_line(demo, "  ....  ACL loopback 100000000 bytes")
        check(" s at 460800 bit/s" in estimate and "about" in estimate, "no estimate: %r" % estimate)
        time.sleep(0.2)
        started = time.monotonic()
        demo.send_signal(sig)
        status = wait_end(demo)
        took = time.monotonic() - started
        err = demo.stderr.read()
        print("signal %d: status %d after %.2f s; %s" % (sig, status, took, err.strip()))
        check(status == -sig, "the demo ended with %d, not by signal %d" % (status, sig))
        check("device closed" in err, "the demo did not say it closed the device: %r" % err)

    # Standard output closed under the demo, as by `| head -2`.
    demo = spawn([args.btcard, "demo"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    demo.stdout.readline()
    demo.stdout.close()
    status = wait_end(demo)
    check(status in (-signal.SIGPIPE, 0, 1), "the demo ended with %d after its output closed" % status)

    if shutil.which("btvirt") or os.path.exists("/usr/bin/btvirt"):
        demo = spawn([args.btcard, "demo", "--controller", "btvirt"], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, text=True)
        wait_for_line(demo, "  ok    Read_BD_ADDR")
        demo.send_signal(signal.SIGINT)
        check(wait_end(demo) == -signal.SIGINT, "the btvirt demo did not end by SIGINT")
        btvirt_alone_gone()
        # Whole runs: every btvirt started is stopped and reaped by the last user.
        for run in range(3):
            demo = spawn([args.btcard, "demo", "--controller", "btvirt"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
            check(wait_end(demo, 60) == 0, "btvirt demo run %d failed" % run)
            btvirt_alone_gone()


if __name__ == "__main__":
    run_test(main)
