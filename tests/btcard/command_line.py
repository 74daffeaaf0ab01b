"""The command line as a user meets it: help in the manner of BlueZ's tools
listing every option, --version, a clear refusal of what is wrong with
exit status 2 (naming the option, what it takes, and --help, never a
text of the parser library), and no file touched before every argument
was checked."""

import argparse
import os

from h4client import check, run_program, run_test, unique_path

# Every option each help must list, with its argument.
HELP = {
    (): ["btcard - ", "Usage:", "demo", "run", "hci", "-h, --help", "--version", "exit status"],
    ("demo",): ["btcard demo - ", "-c, --card NAME", "--controller KIND", "-r, --rate BPS", "-b, --bytes N",
                "--expect-bdaddr ADDR", "-w, --write FILE", "--capture FILE", "--format FORMAT", "--monitor pty",
                "--json", "-v, --verbose", "--debug-output", "default 65536", "exit status"],
    ("run",): ["btcard run - ", "-l, --listen WHERE", "-c, --card NAME", "--controller KIND", "-r, --rate BPS",
               "-w, --write FILE", "--capture FILE", "--format FORMAT", "--monitor pty", "--no-console",
               "-v, --verbose",
               "--debug-output", "console commands", "stats", "remove", "insert", "quit", "Ctrl-D"],
    ("hci",): ["btcard hci - ", "-C, --connect WHERE", "-t, --timeout MS", "OGF OCF|OPCODE [PARAM...]",
               "0 waits for ever"],
}

# Texts of the parser library that must never reach a user.
PARSER_TEXTS = ["A subcommand", "Could not convert", "required", "UINT", "in [", "The following", "Expected"]

# (arguments, what the message must say)
REFUSED = [
    (["demo", "--bogus"], "unknown option --bogus"),
    (["--bogus"], "unknown option --bogus"),
    (["-V"], "--version prints the version"),
    (["run", "--listen", "unix:/tmp/x.sock", "--card", "nokia"], "--card takes ericsson or tervalo, not 'nokia'"),
    (["run"], "--listen is needed: it takes unix:PATH, tcp:PORT or pty"),
    (["run", "--listen"], "--listen takes unix:PATH, tcp:PORT or pty; none was given"),
    (["run", "--listen", "tcp:99999"], "port number"),
    (["run", "-l", "pty", "--bytes", "5"], "unknown option --bytes (an option of btcard demo)"),
    (["demo", "--rate", "19200"], "57600, 115200, 230400, 460800"),
    (["demo", "--rate", "abc"], "--rate takes a line rate in bits per second"),
    (["demo", "--bytes", "-1"], "--bytes takes a byte count from 0 to 1073741824, not '-1'"),
    (["demo", "--bytes", "1073741825"], "--bytes takes a byte count"),
    (["demo", "--controller", "btvirt", "--bytes", "1000"], "--bytes needs the built-in controller"),
    (["demo", "--controller", "btvirt:/tmp/bt-server-le"], "resets the connection"),
    (["demo", "--controller", "btvirt:/tmp/bt-server-bredrle"], "resets the connection"),
    (["demo", "--controller", "btvirt:/tmp/bt-server-amp"], "crashes btvirt"),
    (["demo", "--format", "pcap", "--capture", "x"], "--format takes h4 or monitor, not 'pcap'"),
    (["demo", "--format", "monitor"], "no --capture FILE"),
    (["demo", "--monitor", "tty"], "--monitor takes pty"),
    (["demo", "--btsnoop", "x"], "-w FILE records in btmon's format"),
    (["demo", "-w", "x", "--capture", "x"], "the same file"),
    (["hci", "--connect", "unix:/tmp/x.sock", "zz"], "OGF OCF or a 16-bit OPCODE"),
    (["hci", "--connect", "unix:/tmp/x.sock"], "command is needed"),
    (["hci", "--connect", "unix:/tmp/x.sock", "0x03"], "OGF 0x03 needs its OCF"),
    (["hci", "--connect", "unix:/tmp/x.sock", "0x03", "0x400"], "OGF 0x03 needs its OCF"),
    (["hci", "--connect", "unix:/tmp/x.sock", "0x1405", "0x100"], "PARAM takes one byte in hex"),
    (["hci", "--connect", "unix:/tmp/x.sock", "-t", "soon", "0x1009"], "--timeout takes the milliseconds"),
    (["frobnicate"], "unknown command 'frobnicate'"),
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

    for asked in (["--version"], ["version"]):
        version = run_program([args.btcard] + asked, timeout=30)
        check(version.returncode == 0 and version.stdout.startswith("btcard 1.2.0"), "%r: %r" % (asked, version.stdout))
    help_texts = "".join(run_program([args.btcard] + list(c) + ["--help"], timeout=30).stdout for c in HELP)
    for text in PARSER_TEXTS:
        check(text not in help_texts, "the help shows the parser's %r" % text)

    for arguments, message in REFUSED:
        result = run_program([args.btcard] + arguments, timeout=30)
        check(result.returncode == 2, "%r exited %d, wanted 2" % (arguments, result.returncode))
        check(message in result.stderr, "%r said %r, wanted %r" % (arguments, result.stderr, message))
        check("--help" in result.stderr, "%r does not point to --help: %r" % (arguments, result.stderr))
        for text in PARSER_TEXTS:
            check(text not in result.stderr, "%r shows the parser's %r: %r" % (arguments, text, result.stderr))

    # A place to listen that cannot be had leaves an existing capture alone.
    capture = unique_path("kept.btsnoop")
    try:
        with open(capture, "wb") as f:
            f.write(b"precious")
        result = run_program([args.btcard, "run", "--no-console", "--listen", "unix:/nonexistent-dir/b.sock",
                              "-w", capture], timeout=60)
        check(result.returncode == 1, "bad listen place exited %d" % result.returncode)
        check("No such file or directory" in result.stderr, "no system reason: %r" % result.stderr)
        with open(capture, "rb") as f:
            check(f.read() == b"precious", "the capture was truncated before the listen place was checked")
    finally:
        os.unlink(capture)

    # A capture that cannot be written says why, in the system's words.
    result = run_program([args.btcard, "demo", "-w", "/nonexistent-dir/c.btsnoop"], timeout=60)
    check(result.returncode == 1, "unwritable capture exited %d" % result.returncode)
    check("cannot write /nonexistent-dir/c.btsnoop: No such file or directory" in result.stderr, result.stderr)


if __name__ == "__main__":
    run_test(main)
