"""A local-loopback ACL transfer through `btcard run` arrives intact."""

import argparse

from h4client import (Btcard, CONNECTION_COMPLETE, TestFailure, WRITE_LOOPBACK_MODE, check, pattern, run_test, stream_acl,
                      unique_path)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--rate", type=int, default=None, help="the line rate (default: the card's highest)")
    parser.add_argument("--card", choices=["ericsson", "tervalo"], default="ericsson")
    parser.add_argument("--bytes", type=int, default=8192)
    # One 60-byte packet in flight: its echo and the credit that follows fit
    # in the card's buffers however late the interrupt service runs.
    parser.add_argument("--packet", type=int, default=60, help="ACL payload per packet (at most the controller's)")
    parser.add_argument("--window", type=int, default=1, help="packets in flight (at most the controller's credits)")
    args = parser.parse_args(argv)

    with Btcard(args.btcard, "unix:" + unique_path("loopback.sock"), card=args.card, rate=args.rate) as btcard:
        link = btcard.connect()
        _, _, acl_len, acl_count = link.identity()
        link.command_ok(WRITE_LOOPBACK_MODE, b"\x01")
        event = link.wait_event(CONNECTION_COMPLETE)
        check(event[2] == 0, "loopback connection failed with status 0x%02x" % event[2])
        handle = (event[3] | event[4] << 8) & 0x0FFF
        data = pattern(args.bytes)
        try:
            back = stream_acl(link, link, handle, handle, data, min(args.packet, acl_len), min(args.window, acl_count))
        except TestFailure as failure:
            # The driver's counters tell a lost byte (overrun) from a wrong one.
            raise TestFailure("%s; %s" % (failure, btcard.console("stats")))
        check(back == data, "the looped-back data differs from what was sent")
        link.command_ok(WRITE_LOOPBACK_MODE, b"\x00")
        link.close()
        stats = btcard.console("stats")
        check("bytes dropped 0" in stats, stats)
        check(btcard.stop() == 0, "btcard did not exit cleanly")


if __name__ == "__main__":
    run_test(main)
