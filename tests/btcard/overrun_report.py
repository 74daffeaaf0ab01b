"""`btcard run` says on standard error, in one line, whenever the driver's
overrun count grows, and notes it in a monitor capture."""

import argparse
import re
import tempfile
import time

from h4client import COMMAND, Btcard, btmon_read, check, remove_files, run_test, unique_path


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    args = parser.parse_args(argv)
    monitor = unique_path("overrun.monitor")
    with tempfile.TemporaryFile(mode="w+") as errors:
        try:
            with Btcard(args.btcard, "unix:" + unique_path("overrun.sock"), stderr=errors,
                        extra=["--fault", "overrun", "--capture", monitor, "--format", "monitor"]) as btcard:
                link = btcard.connect()
                # The overrun cuts a byte from the answers: send, do not wait.
                link.send(bytes([COMMAND, 0x03, 0x0C, 0x00]))
                deadline = time.monotonic() + 30
                said = []
                while not said and time.monotonic() < deadline:
                    time.sleep(0.1)
                    errors.seek(0)
                    said = [line for line in errors.read().splitlines() if "overran" in line]
                # (The model raises the overrun status when asked and again
                # when it drops the byte: one or two counts, one line each
                # time the watch finds the count grown.)
                time.sleep(1.0)
                errors.seek(0)
                said = [line for line in errors.read().splitlines() if "overran" in line]
                # Each line ends with who the model lays the last loss to.
                pattern = re.compile(r"btcard: the card overran (\d+) more time\(s\), (\d+) since the open: "
                                     r"bytes from the module were lost; the last: ([a-z ]+), buffer [AB], .*$")
                counts = [pattern.match(line) for line in said]
                check(said and all(counts), "standard error said %r" % said)
                check(counts[-1].group(3) == "injected", "the loss laid to %r" % counts[-1].group(3))
                total = int(counts[-1].group(2))
                check(sum(int(m.group(1)) for m in counts) == total, "the lines do not add up: %r" % said)
                stats = btcard.console("stats")
                check(stats.startswith("stats: overruns %d," % total), stats)
                check("overruns laid to injected" in stats, stats)
                link.close()
                check(btcard.console("reset").startswith("reset: card reset"), "reset")
                fresh = btcard.connect()
                fresh.identity()
                fresh.close()
                check(btcard.stop() == 0, "btcard did not exit cleanly")
            noted = btmon_read(monitor)
            check("= btcard: the card overran" in noted and "%d since the open" % total in noted, "no overrun note:\n%s" % noted)
            check("= btcard: card reset" in noted, "no reset note:\n%s" % noted)
        finally:
            remove_files(monitor)


if __name__ == "__main__":
    run_test(main)
