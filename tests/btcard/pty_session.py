"""`btcard run --listen pty` serves a host stack on a pseudo-terminal: the
ready line names its slave, which carries H4 like a serial port."""

import argparse
import os

from h4client import Btcard, H4Link, check, run_test


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--card", choices=["ericsson", "tervalo"], default="ericsson")
    args = parser.parse_args(argv)

    with Btcard(args.btcard, "pty", card=args.card) as btcard:
        check(btcard.endpoint.startswith("/dev/"), "ready line names %r" % btcard.endpoint)
        check(os.path.exists(btcard.endpoint), "%s does not exist" % btcard.endpoint)
        for session in range(2):
            link = H4Link.over_tty(btcard.endpoint)
            _, address, _, _ = link.identity()
            check(address == "00:DB:CA:12:34:56", "BD_ADDR %s" % address)
            link.close()
        check(btcard.stop() == 0, "btcard did not exit cleanly")


if __name__ == "__main__":
    run_test(main)
