"""A client that sends its command and shuts down its sending side (as
`printf ... | socat - UNIX-CONNECT:...` does) still gets the answers: end
of input is not the client leaving."""

import argparse
import socket
import struct
import time

from h4client import COMMAND, READ_BD_ADDR, READ_LOCAL_VERSION, RESET, Btcard, check, run_test, unique_path


def half_closed_session(endpoint, commands, timeout=10):
    """Sends the commands, shuts down writing and reads to the end of the
    stream; returns the bytes and the seconds from shutdown to the end."""
    if endpoint.startswith("unix:"):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(endpoint[5:])
    else:
        host, port = endpoint[4:].rsplit(":", 1)
        sock = socket.create_connection((host, int(port)), timeout=timeout)
    sock.settimeout(timeout)
    sock.sendall(b"".join(struct.pack("<BHB", COMMAND, opcode, 0) for opcode in commands))
    sock.shutdown(socket.SHUT_WR)
    shut = time.monotonic()
    received = bytearray()
    while True:
        data = sock.recv(4096)
        if not data:
            break
        received += data
    sock.close()
    return bytes(received), time.monotonic() - shut


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--listen", choices=["unix", "tcp"], default="unix")
    args = parser.parse_args(argv)
    listen = "unix:" + unique_path("half.sock") if args.listen == "unix" else "tcp:0"

    with Btcard(args.btcard, listen) as btcard:
        commands = [RESET, READ_LOCAL_VERSION, READ_BD_ADDR]
        received, took = half_closed_session(btcard.endpoint, commands)
        print("%d bytes after the half-close, stream ended %.2f s later" % (len(received), took))
        # Three Command Complete events: 7 + 15 + 13 bytes.
        check(len(received) == 7 + 15 + 13, "got %d bytes: %r" % (len(received), received))
        answered = []
        at = 0
        while at < len(received):
            check(received[at] == 4 and received[at + 1] == 0x0E, "not a Command Complete at %d" % at)
            answered.append(struct.unpack_from("<H", received, at + 4)[0])
            at += 3 + received[at + 2]
        check(answered == commands, "answers for %r" % answered)
        check(b"\x56\x34\x12\xca\xdb\x00" in received, "no address in the answers")
        # The bridge ends the stream once the device has been quiet a while.
        check(took < 5, "the stream ended only %.1f s after the half-close" % took)

        # A client that comes next is served as usual.
        link = btcard.connect()
        link.identity()
        link.close()
        check(btcard.stop() == 0, "btcard did not exit cleanly")


if __name__ == "__main__":
    run_test(main)
