"""The command line as a user meets it: help in the manner of BlueZ's tools
listing every option, --version, a clear refusal of what is wrong with
exit status 2, and no file touched before every argument was checked."""

import argparse
import os

from h4client import check, run_program, run_test, unique_path

# Every option each help must list, with its argument.
HELP = {
    (): ["btcard - ", "Usage:", "demo", "run", "hci", "-h, --help", "--version", "exit status"],
    ("demo",): ["btcard demo - ", "-c, --card NAME", "--controller KIND", "-r, --rate BPS", "-b, --bytes N",
                "--expect-bdaddr ADDR", "-w, --btsnoop FILE", "--capture FILE", "--format FORMAT", "--json",
                "-v, --verbose", "--debug-output", "default 65536", "exit status"],
    ("run",): ["btcard run - ", "-l, --listen WHERE", "-c, --card NAME", "--controller KIND", "-r, --rate BPS",
               "-w, --btsnoop FILE", "--capture FILE", "--format FORMAT", "--no-console", "-v, --verbose",
               "--debug-output", "console commands", "stats", "remove", "insert", "quit", "Ctrl-D"],
    ("hci",): ["btcard hci - ", "-C, --connect WHERE", "-t, --timeout MS", "OPCODE", "[PARAM...]"],
}

# (arguments, what the message must say)
REFUSED = [
    (["demo", "--bogus"], "unknown option"),
    (["run", "--listen", "unix:/tmp/x.sock", "--card", "nokia"], "ericsson or tervalo"),
    (["run"], "--listen"),
    (["run", "--listen", "tcp:99999"], "port number"),
    (["demo", "--rate", "19200"], "57600, 115200, 230400, 460800"),
    (["demo", "--controller", "btvirt", "--bytes", "1000"], "--bytes needs the built-in controller"),
    (["demo", "--format", "pcap", "--capture", "x"], "btsnoop or monitor"),
    (["hci", "--connect", "unix:/tmp/x.sock", "zz"], "opcode"),
    (["frobnicate"], "--help"),
    ([], "a command is needed"),
]


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    args = parser.parse_args(argv)

    for command, wanted in HELP.items():
        result = run_program([args.btcard] + list(command) + ["--help"], timeout=30)
        check(result.returncode == 0, "%r --help exited %d" % (command, result.returncode))
        for text in wanted:
            check(text in result.stdout, "%r --help lacks %r:\n%s" % (command, text, result.stdout))
        check(result.stdout.splitlines()[0].startswith("btcard"), "first line %r" % result.stdout.splitlines()[0])

    # `btcard help` is `btcard --help`.
    check(run_program([args.btcard, "help"], timeout=30).stdout.startswith("btcard - "), "btcard help")

    version = run_program([args.btcard, "--version"], timeout=30)
    check(version.returncode == 0 and version.stdout.startswith("btcard 1.2.0"), "version %r" % version.stdout)

    for arguments, message in REFUSED:
        result = run_program([args.btcard] + arguments, timeout=30)
        check(result.returncode == 2, "%r exited %d, wanted 2" % (arguments, result.returncode))
        check(message in result.stderr, "%r said %r, wanted %r" % (arguments, result.stderr, message))
        check("--help" in result.stderr, "%r does not point to --help: %r" % (arguments, result.stderr))

    # A place to listen that cannot be had leaves an existing capture alone.
    capture = unique_path("kept.btsnoop")
    try:
        with open(capture, "wb") as f:
            f.write(b"precious")
        result = run_program([args.btcard, "run", "--no-console", "--listen", "unix:/nonexistent-dir/b.sock",
                              "--btsnoop", capture], timeout=60)
        check(result.returncode == 1, "bad listen place exited %d" % result.returncode)
        check("No such file or directory" in result.stderr, "no system reason: %r" % result.stderr)
        with open(capture, "rb") as f:
            check(f.read() == b"precious", "the capture was truncated before the listen place was checked")
    finally:
        os.unlink(capture)

    # A capture that cannot be written says why, in the system's words.
    result = run_program([args.btcard, "demo", "--btsnoop", "/nonexistent-dir/c.btsnoop"], timeout=60)
    check(result.returncode == 1, "unwritable capture exited %d" % result.returncode)
    check("cannot write /nonexistent-dir/c.btsnoop: No such file or directory" in result.stderr, result.stderr)


if __name__ == "__main__":
    run_test(main)
