"""`btcard hci` sends one HCI command to a running bridge and prints the
decoded answer, over the unix socket, TCP (a bare port too) and the
pseudo-terminal; its exit status tells whether the command succeeded. It
takes the command as hcitool cmd does (OGF OCF, one byte per parameter) or
as one OPCODE. A bridge busy with another client says so on both sides;
-t 0 waits for ever."""

import argparse
import socket
import tempfile
import threading
import time

from h4client import Btcard, check, run_program, run_test, unique_path

# (arguments after the endpoint, the command line it must print, exit status)
FORMS = [
    (["0x1009"], "< Command 0x1009 Read_BD_ADDR, 4 bytes: 01 09 10 00", 0),
    (["0x04", "0x0009"], "< Command 0x1009 Read_BD_ADDR, 4 bytes: 01 09 10 00", 0),
    (["4", "9"], "< Command 0x1009 Read_BD_ADDR, 4 bytes: 01 09 10 00", 0),
    (["0x03", "0x0003"], "< Command 0x0c03 HCI_Reset, 4 bytes: 01 03 0c 00", 0),
    (["0x06", "0x0002", "00"], "< Command 0x1802 Write_Loopback_Mode, 5 bytes: 01 02 18 01 00", 0),
    (["0x1802", "0x00"], "< Command 0x1802 Write_Loopback_Mode, 5 bytes: 01 02 18 01 00", 0),
    # One byte per parameter: a handle is written low byte first.
    (["0x1405", "0x01", "0x00"], "01 05 14 02 01 00", 1),
    (["0x3f", "0x3ff"], "< Command 0xffff", 1),
]


def hold_client(endpoint, seconds):
    """Another client that keeps the bridge for a while, then leaves."""
    if endpoint.startswith("unix:"):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(endpoint[5:])
    else:
        host, port = endpoint[4:].rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))

    def leave():
        time.sleep(seconds)
        sock.close()

    thread = threading.Thread(target=leave, daemon=True)
    thread.start()
    return thread


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    args = parser.parse_args(argv)

    for listen in ("unix:" + unique_path("hci.sock"), "tcp:0", "pty"):
        with tempfile.TemporaryFile(mode="w+") as errors, \
                Btcard(args.btcard, listen, extra=["--no-console"], stderr=errors) as btcard:
            endpoint = btcard.endpoint
            result = run_program([args.btcard, "hci", "--connect", endpoint, "0x1009"], timeout=60)
            print(result.stdout + result.stderr)
            check(result.returncode == 0, "Read_BD_ADDR exited %d" % result.returncode)
            check("> Event 0x0e Command Complete (0x1009 Read_BD_ADDR)" in result.stdout, result.stdout)
            check("status 0x00 Success" in result.stdout and "address 00:DB:CA:12:34:56" in result.stdout,
                  result.stdout)
            for words, shown, status in FORMS:
                result = run_program([args.btcard, "hci", "-C", endpoint] + words, timeout=60)
                check(shown in result.stdout, "%r printed %r, wanted %r" % (words, result.stdout, shown))
                check(result.returncode == status, "%r exited %d: %s" % (words, result.returncode, result.stdout))
            result = run_program([args.btcard, "hci", "-C", endpoint, "0x0c99"], timeout=60)
            check(result.returncode == 1, "an unknown command exited %d" % result.returncode)
            check("status 0x01 Unknown HCI Command (Command Status)" in result.stdout, result.stdout)

            if listen == "tcp:0":
                port = endpoint.rsplit(":", 1)[1]
                result = run_program([args.btcard, "hci", "-C", "tcp:" + port, "0x1009"], timeout=60)
                check(result.returncode == 0, "tcp:PORT exited %d: %s" % (result.returncode, result.stderr))
            if listen != "pty":
                # Busy with another client: said on both sides, not "no answer" alone.
                holder = hold_client(endpoint, 4)
                result = run_program([args.btcard, "hci", "-C", endpoint, "-t", "1500", "0x1009"], timeout=60)
                print(result.stderr)
                check(result.returncode == 1, "a busy bridge's answer exited %d" % result.returncode)
                check("no answer within 1500 ms: the bridge is serving another client" in result.stderr,
                      result.stderr)
                holder.join()
                # -t 0 waits for its turn, however long.
                holder = hold_client(endpoint, 3)
                started = time.monotonic()
                result = run_program([args.btcard, "hci", "-C", endpoint, "-t", "0", "0x1009"], timeout=60)
                waited = time.monotonic() - started
                check(result.returncode == 0, "-t 0 exited %d: %s" % (result.returncode, result.stderr))
                check("the bridge is serving another client" in result.stderr and waited > 2,
                      "waited %.1f s: %s" % (waited, result.stderr))
                holder.join()
            check(btcard.alive(), "the bridge ended")
            check(btcard.stop() == 0, "btcard did not exit cleanly")
            errors.seek(0)
            said = errors.read()
            if listen != "pty":
                check("a client waits: one client at a time, and client" in said, "the bridge said %r" % said)

    result = run_program([args.btcard, "hci", "--connect", "unix:/nonexistent-dir/x.sock", "0x1009"], timeout=30)
    check(result.returncode == 1 and "No such file or directory" in result.stderr, result.stderr)


if __name__ == "__main__":
    run_test(main)
