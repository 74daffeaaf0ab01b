"""`btcard hci` sends one HCI command to a running bridge and prints the
decoded answer, over the unix socket, TCP and the pseudo-terminal; its
exit status tells whether the command succeeded."""

import argparse

from h4client import Btcard, check, run_program, run_test, unique_path


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    args = parser.parse_args(argv)

    for listen in ("unix:" + unique_path("hci.sock"), "tcp:0", "pty"):
        with Btcard(args.btcard, listen, extra=["--no-console"]) as btcard:
            endpoint = btcard.endpoint
            result = run_program([args.btcard, "hci", "--connect", endpoint, "0x1009"], timeout=60)
            print(result.stdout + result.stderr)
            check(result.returncode == 0, "Read_BD_ADDR exited %d" % result.returncode)
            check("< Command 0x1009 Read_BD_ADDR, 4 bytes: 01 09 10 00" in result.stdout, result.stdout)
            check("> Event 0x0e Command Complete (0x1009 Read_BD_ADDR)" in result.stdout, result.stdout)
            check("status 0x00 Success" in result.stdout and "address 00:DB:CA:12:34:56" in result.stdout,
                  result.stdout)

            # Write_Loopback_Mode with a parameter, and an opcode nobody knows.
            result = run_program([args.btcard, "hci", "-C", endpoint, "0x1802", "00"], timeout=60)
            check(result.returncode == 0 and "status 0x00" in result.stdout, result.stdout + result.stderr)
            result = run_program([args.btcard, "hci", "-C", endpoint, "0x0c99"], timeout=60)
            print(result.stdout)
            check(result.returncode == 1, "an unknown command exited %d" % result.returncode)
            check("status 0x01 Unknown HCI Command (Command Status)" in result.stdout, result.stdout)
            check(btcard.alive(), "the bridge ended")
            check(btcard.stop() == 0, "btcard did not exit cleanly")

    result = run_program([args.btcard, "hci", "--connect", "unix:/nonexistent-dir/x.sock", "0x1009"], timeout=30)
    check(result.returncode == 1 and "No such file or directory" in result.stderr, result.stderr)


if __name__ == "__main__":
    run_test(main)
