"""The console of `btcard run`: every command answers on one line, reaches
the driver and leaves the bridge usable; commands are taken in any case, a
wrong count of arguments is told what the command takes, and the comm
errors show by name."""

import argparse
import json

from h4client import READ_BD_ADDR, Btcard, check, run_test, unique_path


# (line, what the answer begins with) for commands as people type them.
TYPED = [
    ("rate", "rate: takes BPS, the line rate in bits per second: "),
    ("rts", "rts: takes on or off"),
    ("led 1", "led: takes N on|off"),
    ("stats foo", "stats: takes nothing, or --json"),
    ("STATS", "stats: overruns 0, bytes dropped 0, flow stops 0, card present; errors none,"),
    ("Rts OFF", "rts: off, the module holds its data"),
    ("rts On", "rts: on, the module may send"),
    ("Version", "version: driver 1.2.0"),
    ("frobnicate", "error: no command 'frobnicate' (help lists the commands)"),
]


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--card", choices=["ericsson", "tervalo"], default="ericsson")
    args = parser.parse_args(argv)
    low = "115200"

    with Btcard(args.btcard, "unix:" + unique_path("console.sock"), card=args.card) as btcard:
        help_line = btcard.console("help")
        for word in ("stats", "version", "rate", "rts", "reset", "led", "regs", "remove", "insert", "quit"):
            check(word in help_line, "help lacks %s: %s" % (word, help_line))
        check(btcard.console("stats").startswith("stats: overruns 0, bytes dropped 0"), "stats")
        for line, wanted in TYPED:
            answer = btcard.console(line)
            check(answer.startswith(wanted), "%r answered %r, wanted %r" % (line, answer, wanted))

        answer = btcard.console("rate " + low)
        check(answer == "rate: line at %s bit/s" % low, answer)
        check(btcard.console("rate 19200").startswith("rate: the "), "rate 19200 not refused")
        link = btcard.connect()
        link.identity()

        check(btcard.console("rts off") == "rts: off, the module holds its data", "rts off")
        check(btcard.console("rts on") == "rts: on, the module may send", "rts on")
        link.command_ok(READ_BD_ADDR)

        check(btcard.console("led 1 on") == "led: 1 on", "led 1 on")
        check(btcard.console("led 2 off") == "led: 2 off", "led 2 off")
        check(btcard.console("led 4 on") == "led: the driver refused LED 4", "led 4")
        # The driver takes LED 3 on the Ericsson card and changes nothing:
        # the console must not call that success.
        led3 = btcard.console("led 3 on")
        if args.card == "ericsson":
            check(led3 == "led: the Ericsson card has no LED 3; the driver changed nothing", led3)
        else:
            check(led3 == "led: 3 on", led3)
        regs = btcard.console("regs")
        rows = regs[len("regs: "):].split("; ")
        check(regs.startswith("regs: ") and [row[:3] for row in rows] == ["00:", "10:", "20:", "30:"], regs)
        check(all(len(row.split()) == 17 for row in rows), regs)
        # AUX_CTRL reads back the card type in its low nibble.
        check(int(rows[3].split()[1], 16) & 0x0F == (2 if args.card == "ericsson" else 3), regs)

        answer = btcard.console("reset")
        check(answer == "reset: card reset, line back at %s bit/s" % low, answer)
        link.identity()
        link.close()

        stats = btcard.console("stats")
        check(", 1 client" in stats and "1 clients" not in stats, stats)
        numbers = json.loads(btcard.console("stats --json"))
        check(numbers["clients"] == 1 and numbers["overruns"] == 0 and numbers["card_present"] is True, numbers)
        check(numbers["line_rate"] == int(low) and numbers["bytes_to_device"] > 0, numbers)

        check(btcard.console("bogus").startswith("error: "), "bogus command")
        check(btcard.console("remove") == "remove: card removed", "remove")
        stats = btcard.console("stats")
        check("errors CE_IOE," in stats, stats)
        check(json.loads(btcard.console("stats --json"))["comm_error_names"] == "CE_IOE", "stats --json")
        check(btcard.console("quit") == "quit: closing the device", "quit")
        status = btcard.proc.wait(timeout=60)
        check(status == 0, "quit exited with %d" % status)


if __name__ == "__main__":
    run_test(main)
