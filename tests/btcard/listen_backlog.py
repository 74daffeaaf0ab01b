"""Clients that come at once wait their turn: 100 rapid connects each
connect at once (none waits for a dropped connection request to be sent
again), and each is served in turn with its own answers."""

import argparse
import socket
import struct
import time

from h4client import COMMAND, READ_BD_ADDR, Btcard, H4Link, check, run_test, unique_path
from clients_apart import first_packet_is_own_answer

WAITING = 100


def connect(endpoint):
    if endpoint.startswith("unix:"):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(1.0)
        sock.connect(endpoint[5:])
    else:
        host, port = endpoint[4:].rsplit(":", 1)
        sock = socket.create_connection((host, int(port)), timeout=1.0)
    return sock


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--listen", choices=["unix", "tcp"], required=True)
    args = parser.parse_args(argv)
    listen = "unix:" + unique_path("backlog.sock") if args.listen == "unix" else "tcp:0"

    with Btcard(args.btcard, listen, extra=["--no-console"]) as btcard:
        socks = []
        slowest = 0
        for _ in range(WAITING):
            started = time.monotonic()
            socks.append(connect(btcard.endpoint))
            slowest = max(slowest, time.monotonic() - started)
        took = slowest
        # A refused request is sent again after a second.
        check(slowest < 0.5, "the slowest of %d connects took %.2f s" % (WAITING, slowest))
        for i, sock in enumerate(socks):
            link = H4Link.over_socket(sock)
            first_packet_is_own_answer(link, READ_BD_ADDR)
            link.close()
        print("%d waiting clients connected, the slowest in %.3f s, each served in turn" % (WAITING, took))
        check(btcard.stop() == 0, "btcard did not exit cleanly")


if __name__ == "__main__":
    run_test(main)
