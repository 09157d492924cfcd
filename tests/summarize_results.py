#!/usr/bin/env python3
"""Reads one suite's JUnit results (ctest --output-junit) and says, a line
each, which tests failed (with the start of what they printed) and which were
skipped (with their reason); then the suite's counts. The counts are also
added to a totals file, for the closing summary over every suite.

    summarize_results.py LABEL RESULTS.xml TOTALS
"""
import sys
import xml.etree.ElementTree as ET

FAILURE_LINES = 25  # enough to see what differed, not the whole output


def skip_reason(output):
    lines = output.splitlines()
    for k, line in enumerate(lines):
        if line.endswith(": Skipped"):
            rest = [l for l in lines[k + 1:] if l.strip()]
            return rest[0] if rest else "no reason given"
    return "no reason given"


def failure_excerpt(output):
    lines = output.splitlines()
    start = next((k for k, l in enumerate(lines) if "Failure" in l or "***" in l), 0)
    return lines[start:start + FAILURE_LINES]


def main():
    label, results, totals = sys.argv[1:4]
    passed = failed = skipped = 0
    try:
        cases = ET.parse(results).getroot().iter("testcase")
    except (OSError, ET.ParseError) as error:
        print(f"FAILED  {label}: no results ({error})")
        cases, failed = [], 1
    for case in cases:
        name = case.get("name")
        output = case.findtext("system-out") or ""
        status = case.get("status")
        if status == "run":
            passed += 1
        elif status == "notrun" or case.find("skipped") is not None:
            skipped += 1
            print(f"skipped {label}: {name}: {skip_reason(output)}")
        else:
            failed += 1
            print(f"FAILED  {label}: {name}")
            for line in failure_excerpt(output):
                print(f"    {line}")
    print(f"{label}: {passed} passed, {failed} failed, {skipped} skipped")
    with open(totals, "a") as out:
        out.write(f"{passed} {failed} {skipped}\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
