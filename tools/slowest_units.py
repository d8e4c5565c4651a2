#!/usr/bin/env python3
"""Prints the slowest translation units of the last build from ninja's log.

    tools/slowest_units.py BUILD_DIR [COUNT]

Reads BUILD_DIR/.ninja_log (the newest entry per output wins) and lists the
COUNT (default 10) slowest object files with their compile time, then the
build's total compile time, so that a file that suddenly costs more shows.
"""
import os
import sys


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    log = os.path.join(build, ".ninja_log")
    if not os.path.exists(log):
        print(f"slowest_units: no {log}", file=sys.stderr)
        return 1
    latest = {}
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            start, end, output = int(fields[0]), int(fields[1]), fields[3]
            latest[output] = end - start
    units = {o: ms for o, ms in latest.items() if o.endswith((".o", ".gch", ".pch"))}
    if not units:
        print("slowest_units: nothing compiled in this build")
        return 0
    print(f"== slowest translation units ({len(units)} compiled, {sum(units.values()) / 1000:.0f} s in all)")
    for output, ms in sorted(units.items(), key=lambda kv: -kv[1])[:count]:
        name = output.replace("CMakeFiles/", "").replace(".dir/", ": ")
        print(f"{ms / 1000:7.1f} s  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
