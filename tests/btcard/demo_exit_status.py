"""`btcard demo` exits 0 when every step checked out and 1, naming the step,
when one did not."""

import argparse
import os
import shutil
import sys
import time

from h4client import SKIP, check, run_program, run_test

CASES = {
    # case: (options, exit status, the steps that must fail)
    "pass": ([], 0, []),
    "tervalo": (["--card", "tervalo"], 0, []),
    "btvirt": (["--controller", "btvirt"], 0, []),
    # The module switches its rate but never answers the driver's command:
    # the switch is refused, and the link shows the command without answer.
    "no-rate-answer": (["--fault", "no-rate-answer"], 1, ["line rate", "card link"]),
    "wrong-bdaddr": (["--expect-bdaddr", "11:22:33:44:55:66"], 1, ["Read_BD_ADDR"]),
    # The card overruns while the loopback data flows: the transfer stops
    # at once and names the overrun; the card is reset so that the steps
    # after it do not fail from the broken stream.
    "overrun": (["--fault", "overrun", "--bytes", "8192"], 1, ["ACL loopback"]),
}


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--rate", type=int, default=None, help="the line rate (default: the card's highest)")
    parser.add_argument("--case", choices=sorted(CASES), required=True)
        # One small packet: its echo fits in the card's buffers, so a busy
    # machine cannot make the transfer lose bytes.
    parser.add_argument("--bytes", type=int, default=48)
    args = parser.parse_args(argv)
    extra, expected_status, failing_steps = CASES[args.case]
    btvirt = "btvirt" in extra
    if btvirt and shutil.which("btvirt") is None and not os.path.exists("/usr/bin/btvirt"):
        print("btvirt is not installed (bluez-test-tools)")
        sys.exit(SKIP)

    if args.rate is not None:
        extra = extra + ["--rate", str(args.rate)]
    if "--bytes" not in extra and not btvirt:
        extra = ["--bytes", str(args.bytes)] + extra
    started = time.monotonic()
    result = run_program([args.btcard, "demo"] + extra, timeout=120)
    took = time.monotonic() - started
    print(result.stdout)
    print(result.stderr)
    check(result.returncode == expected_status, "exit status %d, wanted %d" % (result.returncode, expected_status))
    lines = result.stdout.splitlines()
    failed = [line for line in lines if line.startswith("  FAIL")]
    if not failing_steps:
        check(not failed, "failed steps: %r" % failed)
        check(any(line.startswith("result: all") for line in lines), "no closing verdict")
        if not btvirt:
            check(any("ACL loopback" in line and line.startswith("  ok") for line in lines), "no loopback step")
        check(any(line.strip().startswith("goodput") for line in lines), "no goodput in the summary")
    else:
        check(len(failed) == len(failing_steps), "failed steps: %r" % failed)
        for step, line in zip(failing_steps, failed):
            check(step in line, "expected %s to fail, not: %s" % (step, line))
        verdict = "result: %d of" % len(failing_steps)
        check(any(line.startswith(verdict) for line in lines), "no closing verdict naming the failures")
        # The closing list names each failed step again.
        closing = lines[[i for i, line in enumerate(lines) if line.startswith(verdict)][0] + 1:]
        for step in failing_steps:
            check(any(step in line for line in closing), "the verdict does not name %s" % step)
    if args.case == "overrun":
        step = [line for line in failed if "ACL loopback" in line][0]
        check("the card overran" in step, "the step does not name the overrun: %s" % step)
        check("credits" not in step, "the step blames credits: %s" % step)
        check(any(line.startswith("  ok    recovery") for line in lines), "no recovery after the broken transfer")
        check(any(line.startswith("  ok    driver version") for line in lines), "a knock-on failure after it")
        # Stopped at the fault, not at the transfer's deadline (10 s and more).
        check(took < 60, "the demo took %.1f s" % took)


if __name__ == "__main__":
    run_test(main)
