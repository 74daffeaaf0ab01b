"""What other local users can do to a run: the unix socket is the owner's
only (mode 0600) whatever the umask, and a capture named by a symbolic
link (one planted in /tmp, say) is refused, by `run` and by `demo`,
leaving the link's target as it was."""

import argparse
import os
import stat

from h4client import Btcard, RESET, check, remove_files, run_program, run_test, unique_path


def socket_mode(args):
    path = unique_path("mode.sock")
    old = os.umask(0)
    try:
        with Btcard(args.btcard, "unix:" + path) as btcard:
            mode = stat.S_IMODE(os.lstat(path).st_mode)
            print("socket mode under umask 0000: %o" % mode)
            check(mode == 0o600, "socket mode %o, not 600" % mode)
            link = btcard.connect()
            link.command_ok(RESET)
            link.close()
            check(btcard.stop() == 0, "btcard did not exit cleanly")
    finally:
        os.umask(old)


def capture_link(args):
    target = unique_path("target")
    link = unique_path("link.btsnoop")
    with open(target, "w") as f:
        f.write("somebody's file\n")
    os.symlink(target, link)
    try:
        runs = {
            "run": [args.btcard, "run", "--listen", "unix:" + unique_path("link.sock"), "--no-console", "-w", link],
            "run --capture": [args.btcard, "run", "--listen", "unix:" + unique_path("link.sock"), "--no-console",
                              "--capture", link, "--format", "monitor"],
            "demo": [args.btcard, "demo", "--bytes", "600", "-w", link],
        }
        for name, command in runs.items():
            result = run_program(command, timeout=120)
            print("%s: exit %d: %s" % (name, result.returncode, result.stderr.strip().splitlines()[-1:]))
            check(result.returncode != 0, "%s took a capture named by a link" % name)
            check("symbolic link" in result.stderr, "%s does not say why: %r" % (name, result.stderr))
            with open(target) as f:
                check(f.read() == "somebody's file\n", "%s wrote through the link" % name)
            check(os.path.islink(link), "%s replaced the link" % name)
    finally:
        remove_files(link, target)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--btcard", required=True)
    parser.add_argument("--case", choices=["socket-mode", "capture-link"], required=True)
    args = parser.parse_args(argv)
    {"socket-mode": socket_mode, "capture-link": capture_link}[args.case](args)


if __name__ == "__main__":
    run_test(main)
