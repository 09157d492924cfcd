#!/usr/bin/env python3
"""Reads one suite's JUnit results (ctest --output-junit, or a GoogleTest
binary's --gtest_output=xml) and says, a line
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
        # GoogleTest's own results: status "run" for every case that ran,
        # a failure element or result "skipped" saying how it ended.
        failure = case.find("failure")
        if failure is not None and not output:
            output = "Failure\n" + (failure.get("message") or failure.text or "")
        skip = case.find("skipped")
        if status == "run" and failure is None and skip is None and case.get("result") != "skipped":
            passed += 1
        elif failure is None and (status == "notrun" or skip is not None or case.get("result") == "skipped"):
            skipped += 1
            if skip is not None and not output:
                # Its message starts with where it was skipped, then why.
                output = ": Skipped\n" + (skip.get("message") or "").split("\n", 1)[-1]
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
