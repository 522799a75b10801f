#!/usr/bin/env python3
"""Runs mtd_probe on one target and holds its answers to the kernel's.

    check.py --target testbed|board --runner TESTBED_OR_BOARD --probe MTD_PROBE
             --scenario mtd_probe.json --answers kernel_answers.txt --doc docs/testbed.md
             --out DIR [--guest DIR --envtool PATH]

The probe runs in the place of the upgrader (the scenario's run, mode none)
and prints "NAME: ANSWER" lines; the report's log holds them. Every line
must be the kernel's answer from kernel_answers.txt (on the testbed: its
"testbed|" line where there is one), with nothing missing and nothing more.
docs/testbed.md's table must hold the same answers. Exit status: 0 when
they agree, 1 when they do not, 2 when the target could not run the probe.
"""
import argparse
import json
import os
import subprocess
import sys

TABLE_HEAD = "| Question | Debian's kernel (ARM board) | Testbed |"
NO_USER = "no user 1000"


def read_answers(path):
    """The kernel's answers and the testbed's own, each NAME -> ANSWER in order."""
    kernel, testbed = {}, {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            into = kernel
            if line.startswith("testbed| "):
                into, line = testbed, line[len("testbed| "):]
            name, sep, answer = line.partition(": ")
            if not sep:
                sys.exit(f"check: {path}:{number}: expected 'NAME: ANSWER', got {line!r}")
            into[name] = answer
    for name in testbed:
        if name not in kernel:
            sys.exit(f"check: {path}: the testbed's answer to {name!r} has no kernel answer beside it")
    return kernel, testbed


def doc_rows(path):
    """The rows of docs/testbed.md's table: (question, kernel, testbed)."""
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    try:
        start = lines.index(TABLE_HEAD)
    except ValueError:
        sys.exit(f"check: {path} has no table headed {TABLE_HEAD!r}")
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip().replace("\\|", "|") for c in line.strip("|").split(" | ")]
        if len(cells) != 3:
            sys.exit(f"check: {path}: a row of the flash table has {len(cells)} cells: {line!r}")
        rows.append(tuple(c.strip("`") for c in cells))
    return rows


def check_doc(path, kernel, testbed):
    want = [(n, a, testbed.get(n, "same")) for n, a in kernel.items()]
    got = doc_rows(path)
    problems = []
    if got != want:
        have = {r[0]: r for r in got}
        for row in want:
            if row[0] not in have:
                problems.append(f"{path}: the flash table lacks the row {row[0]!r}")
            elif have[row[0]] != row:
                problems.append(f"{path}: the flash table says {have[row[0]][1:]} for {row[0]!r}, "
                                f"kernel_answers.txt {row[1:]}")
        for row in got:
            if row[0] not in kernel:
                problems.append(f"{path}: the flash table's row {row[0]!r} is not a probe question")
        if not problems:
            problems.append(f"{path}: the flash table's rows are not in the probe's order")
    return problems


def run_probe(args):
    out = os.path.abspath(args.out)
    cmd = [args.runner, "run", args.scenario, "--out", out, "--upgrader", args.probe]
    if args.target == "board":
        cmd += ["--guest", args.guest, "--envtool", args.envtool]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=280)
    if proc.returncode != 0:
        print(f"check: {' '.join(cmd)} exited {proc.returncode}:\n{proc.stdout}{proc.stderr}")
        sys.exit(2)
    with open(os.path.join(out, "report.json"), encoding="utf-8") as f:
        report = json.load(f)
    lines = report.get("log", [])
    if "mtd_probe: start" not in lines or "mtd_probe: end" not in lines:
        print("check: the probe did not run to its end; its output:\n" + "\n".join(lines))
        sys.exit(2)
    body = lines[lines.index("mtd_probe: start") + 1:lines.index("mtd_probe: end")]
    answers = {}
    for line in body:
        name, _, answer = line.partition(": ")
        answers[name] = answer
    return answers


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--target", choices=["testbed", "board"], required=True)
    p.add_argument("--runner", required=True)
    p.add_argument("--probe", required=True)
    p.add_argument("--scenario", required=True)
    p.add_argument("--answers", required=True)
    p.add_argument("--doc", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--guest")
    p.add_argument("--envtool")
    args = p.parse_args()
    kernel, testbed = read_answers(args.answers)
    problems = check_doc(args.doc, kernel, testbed)
    got = run_probe(args)
    skipped = []
    for name, answer in kernel.items():
        if args.target == "testbed":
            answer = testbed.get(name, answer)
        if name not in got:
            problems.append(f"{args.target}: no answer to {name!r} (the kernel's: {answer!r})")
        elif got[name] == NO_USER and args.target == "testbed":
            skipped.append(name)  # an ordinary user's testbed maps only the phone's root
        elif got[name] != answer:
            problems.append(f"{args.target}: {name}: {got[name]!r}, the kernel's: {answer!r}")
    for name in got:
        if name not in kernel:
            problems.append(f"{args.target}: {name}: {got[name]!r} is not in {args.answers}")
    for problem in problems:
        print(problem)
    for name in skipped:
        print(f"check: not asked here (the phone has no user 1000): {name}")
    if not problems:
        print(f"check: the {args.target} answers {len(kernel)} questions as the kernel does")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
