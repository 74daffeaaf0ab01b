"""A local-loopback ACL transfer through `btcard run` arrives intact."""

import argparse

from h4client import (Btcard, CONNECTION_COMPLETE, WRITE_LOOPBACK_MODE, check, pattern, run_test, stream_acl,
                      unique_path)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--rate", type=int, default=None, help="the line rate (default: the card's highest)")
    parser.add_argument("--card", choices=["ericsson", "tervalo"], default="ericsson")
    parser.add_argument("--bytes", type=int, default=16384)
    args = parser.parse_args(argv)

    with Btcard(args.btcard, "unix:" + unique_path("loopback.sock"), card=args.card, rate=args.rate) as btcard:
        link = btcard.connect()
        _, _, acl_len, acl_count = link.identity()
        link.command_ok(WRITE_LOOPBACK_MODE, b"\x01")
        event = link.wait_event(CONNECTION_COMPLETE)
        check(event[2] == 0, "loopback connection failed with status 0x%02x" % event[2])
        handle = (event[3] | event[4] << 8) & 0x0FFF
        data = pattern(args.bytes)
        back = stream_acl(link, link, handle, handle, data, acl_len, acl_count)
        check(back == data, "the looped-back data differs from what was sent")
        link.command_ok(WRITE_LOOPBACK_MODE, b"\x00")
        link.close()
        stats = btcard.console("stats")
        check("bytes dropped 0" in stats, stats)
        check(btcard.stop() == 0, "btcard did not exit cleanly")


if __name__ == "__main__":
    run_test(main)
