"""On the pseudo-terminal the bridge cannot tell users apart, but it knows
when the stream is out of step: bytes that begin no H4 packet, or a packet
begun and left unfinished. It says so on standard error, drops those
bytes, makes the device ready as for a new user (the controller reset, its
answer dropped) and serves what follows: the user's next command gets its
own answer first."""

import argparse
import struct
import time

from h4client import (ACL, COMMAND, COMMAND_COMPLETE, EVENT, READ_BD_ADDR, RESET, Btcard, H4Link, check,
                      remove_files, run_test, unique_path)

CASES = {
    # Line noise in front of a command, in one write.
    "garbage": (bytes([0x00, 0xFF, 0x7F, 0x80]), 0.0),
    # An ACL packet whose header promises 1000 bytes, never sent: the next
    # command comes after a pause, as a new user's would.
    "unfinished": (struct.pack("<BHH", ACL, 0x2001, 1000) + bytes(10), 1.5),
}


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    args = parser.parse_args(argv)
    errors = unique_path("pty.err")
    try:
        with open(errors, "w") as err, Btcard(args.btcard, "pty", stderr=err) as btcard:
            link = H4Link.over_tty(btcard.endpoint)
            for name, (noise, pause) in CASES.items():
                link.command_ok(RESET)
                link.send(noise)
                time.sleep(pause)
                link.send(struct.pack("<BHB", COMMAND, READ_BD_ADDR, 0))
                kind, packet = link.read_packet(timeout=15)
                check(kind == EVENT and packet[0] == COMMAND_COMPLETE, "%s: first packet %d %r" % (name, kind, packet))
                opcode = struct.unpack_from("<H", packet, 3)[0]
                check(opcode == READ_BD_ADDR, "%s: first answer is for 0x%04x" % (name, opcode))
                check(packet[6:12] == bytes.fromhex("563412cadb00"), "%s: address %r" % (name, packet[6:12]))
                print("%s: the command after it got its own answer" % name)
            link.close()
            check(btcard.stop() == 0, "btcard did not exit cleanly")
        with open(errors) as err:
            text = err.read()
        print(text)
        check(text.count("stream is out of step") == 2, "standard error does not say it twice:\n" + text)
        check("begin no H4 packet" in text and "left unfinished" in text, "standard error does not say why:\n" + text)
    finally:
        remove_files(errors)


if __name__ == "__main__":
    run_test(main)
