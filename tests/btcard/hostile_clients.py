"""Careless and hostile clients leave the next one a device as if it were
the first, within a few seconds:

- leftover: a client sends a long queue of commands and closes without
  reading the answers; the next, 0.3 s later, gets the answer to its own
  first command as its first packet, within 3 s (the bridge resets the
  controller itself and drops everything before that reset's answer);
- cut: a burst of clients that leave inside a packet costs nothing (no
  card reset: their partial packets never reach the device), also across
  removal and insertion of the card;
- never-reads: a client that sends commands and never reads its answers
  is held back (the module's buffer fills, its CTS stops the card, the
  driver's writes wait, the bridge stops reading the client, the socket
  fills): btcard's memory stays flat, within 2 MB, while it sends;
- absent: a client that connects while the card is out is closed at once
  and told why on standard error, and the bytes a client sends while the
  card is out are noted in the capture.
"""

import argparse
import os
import socket
import struct
import subprocess
import time

from h4client import (COMMAND, COMMAND_COMPLETE, EVENT, READ_BD_ADDR, RESET, Btcard, StreamEnded, check,
                      remove_files, run_test, unique_path, btmon_read)

# The next client is served within this after it connected (3 s is the
# target; the margin is for a loaded machine).
SERVED_WITHIN = 10.0


def stats_json(btcard):
    import json
    answer = btcard.console("stats --json")
    return json.loads(answer[answer.index("{"):])


def first_answer(link, opcode, timeout=SERVED_WITHIN):
    """Sends the command; its Command Complete must be the first packet."""
    link.send(struct.pack("<BHB", COMMAND, opcode, 0))
    kind, packet = link.read_packet(timeout=timeout)
    check(kind == EVENT and packet[0] == COMMAND_COMPLETE, "first packet %d %r, not the answer" % (kind, packet))
    answered = struct.unpack_from("<H", packet, 3)[0]
    check(answered == opcode, "first answer is for 0x%04x, not for 0x%04x" % (answered, opcode))


def leftover(args):
    with Btcard(args.btcard, "unix:" + unique_path("leftover.sock"), rate=115200) as btcard:
        # The client closes at once, or once the bridge has taken its
        # commands (the module still answering them).
        for round_, stay in enumerate([0.0, 0.2, 0.6]):
            before = btcard.connect()
            before.send(struct.pack("<BHB", COMMAND, READ_BD_ADDR, 0) * 2000)
            time.sleep(stay)
            before.close()
            time.sleep(0.3)
            started = time.monotonic()
            after = btcard.connect()
            first_answer(after, RESET)
            took = time.monotonic() - started
            after.command_ok(READ_BD_ADDR)
            after.close()
            print("closed after %.1f s: the next client got its own answer first, %.2f s after it connected" %
                  (stay, took))
        check(btcard.stop() == 0, "btcard did not exit cleanly")


def cut(args):
    cuts = [bytes([COMMAND, 0x03]), struct.pack("<BHH", 2, 0x2001, 60) + bytes(10),
            struct.pack("<BHB", COMMAND, 0x0C13, 248) + b"name"]
    with Btcard(args.btcard, "unix:" + unique_path("cut.sock")) as btcard:
        for cycle in range(3):
            # Clients that leave inside a packet: 10 that stay until the
            # bridge has read their bytes, then 20 waiting at once.
            for i in range(10):
                link = btcard.connect()
                link.send(cuts[i % len(cuts)])
                time.sleep(0.1)
                link.close()
            links = [btcard.connect() for _ in range(20)]
            for i, link in enumerate(links):
                link.send(cuts[i % len(cuts)])
                link.close()
            started = time.monotonic()
            good = btcard.connect()
            first_answer(good, RESET)
            took = time.monotonic() - started
            good.identity()
            good.close()
            print("cycle %d: a good client after 30 cut ones served in %.2f s" % (cycle, took))
            check(took < SERVED_WITHIN, "served after %.1f s" % took)
            check(btcard.console("remove") == "remove: card removed", "remove")
            check(btcard.console("insert").startswith("insert: card inserted"), "insert")
        stats = stats_json(btcard)
        print(stats)
        check(stats["resets_between_clients"] == 0, "cut clients cost card resets: %r" % stats)
        check(btcard.stop() == 0, "btcard did not exit cleanly")


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def never_reads(args):
    command = struct.pack("<BHB", COMMAND, READ_BD_ADDR, 0) * 256
    with Btcard(args.btcard, "unix:" + unique_path("never.sock")) as btcard:
        link = btcard.connect()
        link.command_ok(RESET)
        sock = socket.socket(fileno=os.dup(link_fileno(link)))
        sock.setblocking(False)
        sent = 0

        def push(seconds):
            nonlocal sent
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    sent += sock.send(command)
                except BlockingIOError:
                    time.sleep(0.01)

        push(5)  # the buffers on the way fill up
        start = resident_kib(btcard.proc.pid)
        sent_at_start = sent
        samples = []
        for _ in range(args.seconds // 5):
            push(5)
            samples.append(resident_kib(btcard.proc.pid) - start)
        grown = max(samples)
        print("resident set after the warm-up %d KiB; growth every 5 s (KiB): %r" % (start, samples))
        print("bytes the client got in: %d in the warm-up, %d after" % (sent_at_start, sent - sent_at_start))
        check(grown <= 2048, "btcard grew by %d KiB while a client never read" % grown)
        sock.close()
        link.close()
        started = time.monotonic()
        after = btcard.connect()
        first_answer(after, RESET)
        after.identity()
        after.close()
        print("the next client was served %.2f s after it connected" % (time.monotonic() - started))
        check(btcard.stop() == 0, "btcard did not exit cleanly")


def link_fileno(link):
    # H4Link over a socket keeps the socket in its closures.
    return link._close.__self__.fileno()


def absent(args):
    monitor = unique_path("absent.monitor")
    errors = unique_path("absent.err")
    try:
        with open(errors, "w") as err, Btcard(args.btcard, "unix:" + unique_path("absent.sock"), stderr=err,
                                              extra=["--capture", monitor, "--format", "monitor"]) as btcard:
            holder = btcard.connect()
            holder.command_ok(RESET)
            check(btcard.console("remove") == "remove: card removed", "remove")
            holder.read_bytes(80, timeout=30)  # the removal notice
            holder.send(struct.pack("<BHB", COMMAND, READ_BD_ADDR, 0))
            time.sleep(0.2)
            holder.close()
            time.sleep(0.2)
            late = btcard.connect()
            started = time.monotonic()
            try:
                data = late.read_bytes(1, timeout=SERVED_WITHIN)
                raise AssertionError("a client got %r while the card was out" % data)
            except StreamEnded:
                pass
            print("a client that came while the card was out was closed after %.2f s" % (time.monotonic() - started))
            check(btcard.console("insert").startswith("insert: card inserted"), "insert")
            back = btcard.connect()
            first_answer(back, RESET)
            back.close()
            check(btcard.stop() == 0, "btcard did not exit cleanly")
        with open(errors) as err:
            text = err.read()
        print(text)
        check("connected while the card is out" in text, "standard error does not say why the client was closed")
        noted = btmon_read(monitor)
        check("from the client dropped" in noted, "no capture note for the dropped bytes:\n%s" % noted)
        check("connected while the card is out" in noted, "no capture note for the closed client:\n%s" % noted)
    finally:
        remove_files(monitor, errors)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--case", choices=["leftover", "cut", "never-reads", "absent"], required=True)
    parser.add_argument("--seconds", type=int, default=20, help="how long the never-reading client sends")
    args = parser.parse_args(argv)
    {"leftover": leftover, "cut": cut, "never-reads": never_reads, "absent": absent}[args.case](args)


if __name__ == "__main__":
    run_test(main)
