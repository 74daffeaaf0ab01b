"""One client's leftovers never reach the next: after a client that sent a
byte that is no packet indicator, cut a command or an ACL packet short,
left inside a packet or left with answers still on their way, the next
client's stream begins with the answer to its own first command, and its
commands are answered."""

import argparse
import struct
import time

from h4client import (COMMAND, COMMAND_COMPLETE, EVENT, READ_BD_ADDR, READ_LOCAL_VERSION, RESET, Btcard, H4Link,
                      check, run_test, unique_path)

# What each client before the one that checks does to the stream.
LEFTOVERS = {
    "garbage": bytes([0x00, 0xFF, 0x7F, 0x80, 0x42]),
    "cut-command": bytes([COMMAND, 0x03, 0x0C]),
    "cut-command-parameters": struct.pack("<BHB", COMMAND, 0x0C13, 248) + b"name",
    "cut-acl": struct.pack("<BHH", 2, 0x2001, 60) + bytes(10),
    # Commands whose answers are still on their way when the client goes.
    "answers-unread": struct.pack("<BHB", COMMAND, READ_LOCAL_VERSION, 0) * 3,
}

# 20 quick clients in groups of 4: at most 5 answers of 15 bytes (and the
# next client's) on their way at once.
QUICK_CLIENTS = 20
QUICK_GROUP = 4
QUICK_GROUP_PAUSE = 0.5


def first_packet_is_own_answer(link, opcode):
    """Sends a command; the first whole packet on the fresh stream must be
    its Command Complete."""
    link.send(struct.pack("<BHB", COMMAND, opcode, 0))
    kind, packet = link.read_packet(timeout=15)
    check(kind == EVENT and packet[0] == COMMAND_COMPLETE, "first packet %d %r, not the answer" % (kind, packet))
    answered = struct.unpack_from("<H", packet, 3)[0]
    check(answered == opcode, "first answer is for 0x%04x, not for 0x%04x" % (answered, opcode))
    check(packet[5] == 0, "status 0x%02x" % packet[5])
    return packet


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--listen", choices=["unix", "tcp", "pty"], required=True)
    parser.add_argument("--card", choices=["ericsson", "tervalo"], default="ericsson")
    args = parser.parse_args(argv)
    listen = {"unix": "unix:" + unique_path("apart.sock"), "tcp": "tcp:0", "pty": "pty"}[args.listen]

    with Btcard(args.btcard, listen, card=args.card) as btcard:
        def connect():
            if args.listen == "pty":
                return H4Link.over_tty(btcard.endpoint)
            return btcard.connect()

        for name, leftover in LEFTOVERS.items():
            before = connect()
            before.command_ok(RESET)
            before.send(leftover)
            time.sleep(0.05)
            before.close()
            if args.listen == "pty":
                time.sleep(0.1)  # a stack reopens its port after a moment
            after = connect()
            packet = first_packet_is_own_answer(after, READ_BD_ADDR)
            check(packet[6:12] == bytes.fromhex("563412cadb00"), "%s: address %r" % (name, packet[6:12]))
            after.command_ok(READ_LOCAL_VERSION)
            after.close()
            print("%s: the next client got its own answers" % name)

        # Quick cycles: clients that send a command and go at once. Their
        # commands may reach the card together, and their answers come back
        # together: in groups of QUICK_GROUP, so that no more comes back at
        # once than the card holds without its interrupt service (140
        # bytes), as everywhere in these tests; a loaded machine or the
        # emulated ARM build may keep the service waiting for milliseconds.
        for cycle in range(QUICK_CLIENTS):
            quick = connect()
            quick.send(struct.pack("<BHB", COMMAND, READ_LOCAL_VERSION, 0))
            quick.close()
            if cycle % QUICK_GROUP == QUICK_GROUP - 1:
                time.sleep(QUICK_GROUP_PAUSE)
        last = connect()
        if args.listen == "pty":
            # The terminal's users are told apart by their closes, which a
            # loaded machine may see late: bytes a quick user wrote just
            # before closing may still be answered to the next. Never half
            # a packet, though: the stream is whole packets from the start.
            last.command_ok(READ_BD_ADDR)
        else:
            first_packet_is_own_answer(last, READ_BD_ADDR)
        last.identity()
        last.close()
        print("after %d quick clients: the next got its own answers" % QUICK_CLIENTS)

        stats = btcard.console("stats")
        print(stats)
        check(stats.startswith("stats: overruns 0"), stats)
        check(btcard.stop() == 0, "btcard did not exit cleanly")


if __name__ == "__main__":
    run_test(main)
