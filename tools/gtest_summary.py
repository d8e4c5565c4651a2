#!/usr/bin/env python3
"""Sums the test cases of GoogleTest XML reports.

    tools/gtest_summary.py DIR

Reads every DIR/*.xml written by --gtest_output=xml and prints one line:
"<passed> passed, <failed> failed, <skipped> skipped in <n> executables",
then the name of each failed case. An executable that ended before writing
its report (a crash, a sanitizer stop, a time-out) has no file here: CTest's
own summary names it.
"""
import glob
import os
import sys
import xml.etree.ElementTree as ET


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    passed = failed = skipped = 0
    failures = []
    reports = sorted(glob.glob(os.path.join(sys.argv[1], "*.xml")))
    for report in reports:
        try:
            root = ET.parse(report).getroot()
        except ET.ParseError as error:
            print(f"gtest_summary: {report}: {error}", file=sys.stderr)
            continue
        for case in root.iter("testcase"):
            name = f"{case.get('classname')}.{case.get('name')}"
            if case.find("failure") is not None:
                failed += 1
                failures.append(name)
            elif case.get("result") == "skipped" or case.find("skipped") is not None:
                skipped += 1
            elif case.get("status") == "run":
                passed += 1
    print(f"{passed} passed, {failed} failed, {skipped} skipped in {len(reports)} executables")
    for name in failures:
        print(f"  failed: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
