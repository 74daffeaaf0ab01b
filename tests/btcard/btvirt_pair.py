"""Two `btcard run` instances whose cards sit on one btvirt: one host pages
the other, connects and streams ACL data that arrives intact."""

import argparse
import shutil
import struct
import sys

from h4client import (ACCEPT_CONNECTION_REQUEST, CONNECTION_COMPLETE, CONNECTION_REQUEST, CREATE_CONNECTION, SKIP,
                      WRITE_SCAN_ENABLE, Btcard, check, pattern, run_test, stream_acl, unique_path)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--rate", type=int, default=None, help="the line rate (default: the card's highest)")
    parser.add_argument("--bytes", type=int, default=4096)
    parser.add_argument("--packet", type=int, default=60, help="ACL payload per packet (at most the controller's)")
    parser.add_argument("--cards", default="ericsson,tervalo", help="the pager's card, the scanner's card")
    args = parser.parse_args(argv)
    if shutil.which("btvirt") is None and not shutil.os.path.exists("/usr/bin/btvirt"):
        print("btvirt is not installed (bluez-test-tools)")
        sys.exit(SKIP)

    pager_card, scanner_card = args.cards.split(",")
    with Btcard(args.btcard, "unix:" + unique_path("pager.sock"), card=pager_card, controller="btvirt",
                rate=args.rate) as a, \
            Btcard(args.btcard, "unix:" + unique_path("scanner.sock"), card=scanner_card, controller="btvirt",
                       rate=args.rate) as b:
        pager = a.connect()
        scanner = b.connect()
        _, address_a, acl_len, acl_count = pager.identity()
        _, address_b, _, _ = scanner.identity()
        check(address_a != address_b, "both controllers have the address %s" % address_a)
        print("pager %s, scanner %s, ACL %d x %d" % (address_a, address_b, acl_len, acl_count))

        scanner.command_ok(WRITE_SCAN_ENABLE, b"\x02")  # page scan
        raw_b = bytes(int(part, 16) for part in reversed(address_b.split(":")))
        raw_a = bytes(int(part, 16) for part in reversed(address_a.split(":")))
        # Packet types DM1..DH5, page scan repetition R1, no clock offset,
        # role switch allowed.
        answer = pager.command(CREATE_CONNECTION, raw_b + struct.pack("<HBBHB", 0xCC18, 0x01, 0x00, 0x0000, 0x01))
        check(answer == ("status", 0), "Create_Connection answered %r" % (answer,))
        request = scanner.wait_event(CONNECTION_REQUEST)
        check(request[2:8] == raw_a, "connection request from %r" % request[2:8])
        answer = scanner.command(ACCEPT_CONNECTION_REQUEST, raw_a + b"\x01")
        check(answer == ("status", 0), "Accept_Connection_Request answered %r" % (answer,))
        done_b = scanner.wait_event(CONNECTION_COMPLETE)
        done_a = pager.wait_event(CONNECTION_COMPLETE)
        check(done_a[2] == 0 and done_b[2] == 0, "connection failed: %r %r" % (done_a, done_b))
        handle_a = (done_a[3] | done_a[4] << 8) & 0x0FFF
        handle_b = (done_b[3] | done_b[4] << 8) & 0x0FFF
        print("connected: handle 0x%04x on the pager, 0x%04x on the scanner" % (handle_a, handle_b))

        data = pattern(args.bytes, seed=7)
        got = stream_acl(pager, scanner, handle_a, handle_b, data, min(args.packet, acl_len), acl_count)
        check(got == data, "the data that arrived differs from what was sent")
        print("%d bytes arrived intact" % len(got))
        pager.close()
        scanner.close()
        check(a.stop() == 0 and b.stop() == 0, "a btcard did not exit cleanly")


if __name__ == "__main__":
    run_test(main)
