"""`remove` while a client reads delivers the removal notice in the byte
stream and keeps the program alive; `insert` brings the device back for a
new session."""

import argparse
import threading

from h4client import REMOVAL_NOTICE, Btcard, check, run_test, unique_path


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--card", choices=["ericsson", "tervalo"], default="ericsson")
    args = parser.parse_args(argv)

    with Btcard(args.btcard, "unix:" + unique_path("removal.sock"), card=args.card) as btcard:
        link = btcard.connect()
        link.identity()

        got = {}

        def read_notice():
            try:
                got["bytes"] = link.read_bytes(len(REMOVAL_NOTICE), timeout=30)
            except Exception as error:  # reported by the main thread
                got["error"] = error

        reader = threading.Thread(target=read_notice)
        reader.start()
        answer = btcard.console("remove")
        check(answer == "remove: card removed", answer)
        reader.join()
        check("error" not in got, "reading the notice: %s" % got.get("error"))
        check(got["bytes"] == REMOVAL_NOTICE, "the stream carried %r" % got["bytes"])
        print("notice: %r" % got["bytes"])

        check(btcard.alive(), "btcard ended after the removal")
        stats = btcard.console("stats")
        check("card absent" in stats, stats)
        check(btcard.console("remove") == "remove: no card in the socket", "second remove")

        answer = btcard.console("insert")
        check(answer.startswith("insert: card inserted, device open again"), answer)
        check(btcard.console("insert") == "insert: the card is in already", "second insert")
        link.close()

        fresh = btcard.connect()
        _, address, _, _ = fresh.identity()
        check(address == "00:DB:CA:12:34:56", "after insert: BD_ADDR %s" % address)
        fresh.close()
        check("card present" in btcard.console("stats"), "stats after insert")
        check(btcard.stop() == 0, "btcard did not exit cleanly")


if __name__ == "__main__":
    run_test(main)
