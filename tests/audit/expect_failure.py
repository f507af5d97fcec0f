#!/usr/bin/env python3
"""Runs a check that must fail, and fails unless it fails the expected way.

    expect_failure.py [--status N] [--violations N] [--expect REGEX]... -- COMMAND...

Passes when COMMAND exits with status N (1 by default), its report (stdout and
stderr) matches every REGEX, and, with --violations, the audit's summary line
counts exactly that many violations. A check that fails for the wrong reason,
or for more reasons than expected, does not pass.
"""
import argparse
import re
import subprocess
import sys


def main(argv):
    if "--" not in argv:
        print("expect_failure: missing -- before the command", file=sys.stderr)
        return 2
    split = argv.index("--")
    p = argparse.ArgumentParser()
    p.add_argument("--status", type=int, default=1)
    p.add_argument("--violations", type=int)
    p.add_argument("--expect", action="append", default=[])
    args = p.parse_args(argv[:split])
    command = argv[split + 1:]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    report = done.stdout
    sys.stdout.write(report)
    ok = True
    if done.returncode != args.status:
        print("expect_failure: exit status %d, expected %d" % (done.returncode, args.status))
        ok = False
    if args.violations is not None:
        counts = re.findall(r"(\d+) violations? in ", report)
        if [int(c) for c in counts] != [args.violations]:
            print("expect_failure: expected exactly %d violation(s), report says %s"
                  % (args.violations, counts or "none"))
            ok = False
    for pattern in args.expect:
        if not re.search(pattern, report, re.MULTILINE):
            print("expect_failure: no line of the report matches: %s" % pattern)
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
