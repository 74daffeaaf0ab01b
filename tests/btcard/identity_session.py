"""HCI_Reset and the identity commands through `btcard run`, then a second
client after the first left, then a clean exit on a signal."""

import argparse
import signal

from h4client import Btcard, check, run_test, unique_path

BUILTIN_ADDRESS = "00:DB:CA:12:34:56"


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--listen", choices=["unix", "tcp"], required=True)
    parser.add_argument("--card", choices=["ericsson", "tervalo"], required=True)
    parser.add_argument("--signal", choices=["TERM", "INT"], default="TERM")
    args = parser.parse_args(argv)

    listen = "unix:" + unique_path("identity.sock") if args.listen == "unix" else "tcp:0"
    with Btcard(args.btcard, listen, card=args.card) as btcard:
        if args.listen == "tcp":
            check(btcard.endpoint.startswith("tcp:127.0.0.1:"), "TCP not on loopback: " + btcard.endpoint)
        for session in range(2):
            link = btcard.connect()
            version, address, acl_len, acl_count = link.identity()
            check(address == BUILTIN_ADDRESS, "session %d: BD_ADDR %s" % (session, address))
            check(acl_len == 1021 and acl_count == 8, "buffer size %d x %d" % (acl_len, acl_count))
            print("session %d: HCI %d, BD_ADDR %s, ACL %d x %d" % (session, version[1], address, acl_len,
                                                                 acl_count))
            link.close()
        version = btcard.console("version")
        type_code = 2 if args.card == "ericsson" else 3
        check(version.startswith("version: driver 1.2.0, card type %d" % type_code), version)
        status = btcard.stop(signal.SIGTERM if args.signal == "TERM" else signal.SIGINT)
        check(status == 0, "btcard exited with %d" % status)


if __name__ == "__main__":
    run_test(main)
