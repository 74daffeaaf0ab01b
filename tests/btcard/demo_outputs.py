"""What the demo offers scripts and people who watch the traffic: --json
prints the summary as one JSON object (the version, the controller as a
token), -v one decoded line per HCI packet on standard error with its
time, --capture and -w the session's traffic."""

import argparse
import json

from h4client import btmon_read, check, remove_files, run_program, run_test, unique_path
from btsnoop_capture import DATALINK_MONITOR, VERBOSE_LINE, read_capture


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    args = parser.parse_args(argv)
    capture = unique_path("demo.btsnoop")
    monitor = unique_path("demo.monitor")
    try:
        # One small packet: its echo fits in the card's buffers, so a busy
        # machine cannot make the transfer lose bytes.
        result = run_program([args.btcard, "demo", "--bytes", "48", "--json", "-v", "--capture", capture,
                              "-w", monitor], timeout=120)
        print(result.stdout)
        check(result.returncode == 0, "demo exited %d: %s" % (result.returncode, result.stderr))
        summary = json.loads(result.stdout)
        check(summary["passed"] is True, "passed %r" % summary["passed"])
        names = [step["name"] for step in summary["steps"]]
        check("ACL loopback 48 bytes" in names and all(step["ok"] for step in summary["steps"]), names)
        for key in ("bytes_to_card", "bytes_from_card", "line_rate", "goodput_bytes_per_second",
                    "round_trip_median_ms", "overruns"):
            check(key in summary, "the summary lacks %s" % key)
        check(summary["line_rate"] == 460800 and summary["overruns"] == 0, "summary %r" % summary)
        check(summary["version"] == "1.2.0" and summary["controller"] == "builtin", "summary %r" % summary)

        said = [VERBOSE_LINE.match(line) for line in result.stderr.splitlines() if line.startswith("btcard: ")]
        check(said and all(said), "-v lines without their time:\n%s" % result.stderr)
        lines = ["btcard: " + m.group(1) for m in said]
        for text in ("btcard: < Command 0x0c03 HCI_Reset, 4 bytes",
                     "btcard: > Event 0x0e Command Complete (0x1009 Read_BD_ADDR), 13 bytes",
                     "btcard: > Event 0x03 Connection Complete", "btcard: < ACL handle 0x001",
                     "btcard: > ACL handle 0x001", "btcard: > Event 0x13 Number Of Completed Packets"):
            check(any(line.startswith(text) for line in lines), "-v printed no %r:\n%s" % (text, result.stderr))

        records = read_capture(capture)
        sent = sum(len(r[2]) for r in records if r[0] & 1 == 0)
        got = sum(len(r[2]) for r in records if r[0] & 1 == 1)
        check(sent == summary["bytes_to_card"], "capture holds %d bytes sent, the host wrote %d" %
              (sent, summary["bytes_to_card"]))
        check(got == summary["bytes_from_card"], "capture holds %d bytes received, the host read %d" %
              (got, summary["bytes_from_card"]))
        read_capture(monitor, DATALINK_MONITOR)
        noted = btmon_read(monitor)
        check("= btcard: line rate 460800" in noted, "no rate note in:\n%s" % noted)
        check("Write Loopback Mode" in noted, "btmon did not decode the session")
    finally:
        remove_files(capture, monitor)


if __name__ == "__main__":
    run_test(main)
