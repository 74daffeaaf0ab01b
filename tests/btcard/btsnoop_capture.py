"""`btcard run --capture FILE` writes the client's H4 traffic in btsnoop with
the HCI UART datalink, which btmon decodes, both directions with
timestamps: every byte a client received is in it as sent, the removal
notice included. `-w FILE` writes what btmon's -w does: btsnoop with the
monitor datalink, whose index records and notes btmon prints in place
(rate changes, clients, removal, insertion). With -v every line on
standard error carries its time, and each event is one line."""

import argparse
import re
import struct
import tempfile

from h4client import (READ_BD_ADDR, REMOVAL_NOTICE, RESET, Btcard, btmon_read, check, remove_files, run_test,
                      unique_path)

EPOCH_OFFSET = 0x00DCDDB30F2F8000  # microseconds from year 0 to 1970
DATALINK_H4, DATALINK_MONITOR = 1002, 2001
VERBOSE_LINE = re.compile(r"btcard: \d\d:\d\d:\d\d\.\d{6} (.*)$")


def read_capture(path, datalink=DATALINK_H4):
    with open(path, "rb") as f:
        data = f.read()
    check(data[:8] == b"btsnoop\x00", "not a btsnoop file")
    version, found = struct.unpack_from(">II", data, 8)
    check(version == 1 and found == datalink, "version %d, datalink %d, wanted %d" % (version, found, datalink))
    records = []
    at = 16
    while at + 24 <= len(data):
        original, included, flags, drops, stamp = struct.unpack_from(">IIIIq", data, at)
        records.append((flags, stamp, data[at + 24:at + 24 + included]))
        at += 24 + included
    check(at == len(data), "capture ends inside a record")
    return records


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--card", choices=["ericsson", "tervalo"], default="ericsson")
    args = parser.parse_args(argv)
    capture = unique_path("capture.btsnoop")
    monitor = unique_path("capture.monitor")
    errors = tempfile.TemporaryFile(mode="w+")
    try:
        with Btcard(args.btcard, "unix:" + unique_path("capture.sock"), capture=capture, card=args.card,
                    extra=["-w", monitor, "-v"], stderr=errors) as btcard:
            link = btcard.connect()
            link.command_ok(RESET)
            link.command_ok(READ_BD_ADDR)
            link.close()
            check(btcard.console("rate 115200") == "rate: line at 115200 bit/s", "rate")
            link = btcard.connect()
            link.command_ok(RESET)
            check(btcard.console("remove") == "remove: card removed", "remove")
            notice = link.read_bytes(len(REMOVAL_NOTICE), timeout=30)
            check(notice == REMOVAL_NOTICE, "the client read %r" % notice)
            check(btcard.console("insert").startswith("insert: card inserted"), "insert")
            link.close()
            check(btcard.stop() == 0, "btcard did not exit cleanly")

        records = read_capture(capture)
        flags = [r[0] for r in records]
        print("btsnoop records: flags %r" % flags)
        # Host to controller: flags 2 (command); controller to host: 3
        # (event); the notice, which begins no packet, 1.
        # (The notice may come in more than one read, each its own record.)
        check(flags[:6] == [2, 3, 2, 3, 2, 3] and set(flags[6:]) == {1}, "flags %r" % flags)
        check(records[0][2] == b"\x01\x03\x0c\x00", "first record %r" % records[0][2])
        notice = b"".join(r[2] for r in records[6:])
        check(notice == REMOVAL_NOTICE, "the notice is not in the capture as sent: %r" % notice)
        stamps = [r[1] for r in records]
        check(stamps == sorted(stamps) and stamps[0] > EPOCH_OFFSET, "timestamps %r" % stamps)

        decoded = btmon_read(capture)
        print(decoded)
        check("Reset" in decoded and "Read BD ADDR" in decoded, "btmon did not decode the commands")
        check(decoded.count("Command Complete") == 3, "btmon did not decode the answers")
        check("00:DB:CA:12:34:56" in decoded, "btmon did not show the address")

        read_capture(monitor, DATALINK_MONITOR)
        noted = btmon_read(monitor)
        print(noted)
        order = ["= New Index: 00:00:00:00:00:00 (Primary,PCCARD,btcard)", "= btcard: client 1 connected", "Reset",
                 "Read BD ADDR", "= btcard: line rate 115200", "= btcard: client 2 connected", "Reset",
                 "= btcard: card removed", "= btcard: host got ", "= btcard: card inserted"]
        at = 0
        for text in order:
            found = noted.find(text, at)
            check(found >= 0, "btmon does not show %r after position %d:\n%s" % (text, at, noted))
            at = found + len(text)

        # -v: every line with its time; an event once.
        errors.seek(0)
        lines = [line for line in errors.read().splitlines() if line.startswith("btcard: ")]
        said = [VERBOSE_LINE.match(line) for line in lines]
        check(all(said), "lines without their time: %r" % [l for l, m in zip(lines, said) if not m])
        texts = [m.group(1) for m in said]
        check(any(t.startswith("< Command 0x0c03 HCI_Reset") for t in texts), "no packet line: %r" % texts)
        for event in ("client 1 connected", "client 2 connected", "card removed"):
            check(sum(event in t for t in texts) == 1, "%r said %d times: %r" %
                  (event, sum(event in t for t in texts), texts))
    finally:
        errors.close()
        remove_files(capture, monitor)


if __name__ == "__main__":
    run_test(main)
