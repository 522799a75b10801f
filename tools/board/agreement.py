#!/usr/bin/env python3
"""Every scenario of tests/system on the testbed and on the emulated ARM board;
writes the agreement table into docs/targets.md (between its markers).

  agreement.py --host BUILD --armhf BUILD --out DIR --doc docs/targets.md [--jobs N]
"""
import argparse
import concurrent.futures
import json
import pathlib
import subprocess
import sys

BEGIN = "<!-- board agreement: written by ./run board -->"
END = "<!-- end of board agreement -->"


def board_only(scenario):
    """A scenario with a "board" part (the phone past the reboot) has no
    testbed counterpart; the board suite checks its expectations."""
    try:
        return "board" in json.loads(scenario.read_text())
    except ValueError:
        return False


def one(scenario, args):
    out = pathlib.Path(args.out) / scenario.stem
    host, armhf = pathlib.Path(args.host), pathlib.Path(args.armhf)
    if board_only(scenario):
        b = subprocess.run([str(host / "tools/board/board"), "run", str(scenario), "--out", str(out / "board"),
                            "--guest", str(armhf / "board"), "--upgrader", str(armhf / "src/driver/upgrader"),
                            "--envtool", str(armhf / "tools/envtool/envtool")],
                           capture_output=True, text=True)
        held = {0: "hold", 1: "do not hold"}.get(b.returncode, "could not be checked")
        return scenario.stem, "board only" if b.returncode == 0 else "board failed", \
            f"past the reboot; the expectations {held} on the board"
    b = subprocess.run([str(host / "tools/board/board"), "run", str(scenario), "--out", str(out / "board"),
                        "--guest", str(armhf / "board"), "--upgrader", str(armhf / "src/driver/upgrader"),
                        "--envtool", str(armhf / "tools/envtool/envtool")],
                       capture_output=True, text=True)
    if b.returncode == 2 and "is not offered on the board" in b.stderr:
        why = b.stderr.strip().split("is not offered on the board", 1)[1].strip(" ()")
        field = b.stderr.split("'")[1] if "'" in b.stderr else "?"
        return scenario.stem, "not offered", f"`{field}`: {why}"
    t = subprocess.run([str(host / "tools/testbed/testbed"), "run", str(scenario), "--out", str(out / "testbed"),
                        "--upgrader", str(host / "src/driver/upgrader"),
                        "--envtool", str(host / "tools/envtool/envtool")], capture_output=True, text=True)
    if b.returncode == 2:
        return scenario.stem, "board failed", b.stderr.strip().splitlines()[-1] if b.stderr.strip() else ""
    c = subprocess.run([str(host / "tools/board/board"), "compare", str(out / "testbed/report.json"),
                        str(out / "board/report.json")], capture_output=True, text=True)
    held = {0: "hold", 1: "do not hold"}.get(b.returncode, "?")
    if c.returncode == 0:
        return scenario.stem, "agree", f"the expectations {held} on the board (testbed: exit {t.returncode})"
    return scenario.stem, "differ", "; ".join(line[:300] for line in c.stdout.strip().splitlines()[:3])


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--host", required=True)
    ap.add_argument("--armhf", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--doc", required=True)
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    root = pathlib.Path(__file__).resolve().parents[2]
    scenarios = sorted((root / "tests/system").glob("*.json")) + sorted((root / "tests/board").glob("*.json"))
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        rows = list(pool.map(lambda s: one(s, args), scenarios))
    counts = {}
    for _, verdict, _ in rows:
        counts[verdict] = counts.get(verdict, 0) + 1
    table = [BEGIN, "", "| Scenario | Board and testbed | Note |", "|---|---|---|"]
    table += [f"| {name} | {verdict} | {note.replace('|', '/')} |" for name, verdict, note in rows]
    table += ["", "Totals: " + ", ".join(f"{n} {v}" for v, n in sorted(counts.items())) + ".", "", END]
    doc = pathlib.Path(args.doc)
    text = doc.read_text()
    if BEGIN in text and END in text:
        text = text[:text.index(BEGIN)] + "\n".join(table) + text[text.index(END) + len(END):]
    else:
        text = text.rstrip("\n") + "\n\n" + "\n".join(table) + "\n"
    doc.write_text(text)
    for name, verdict, note in rows:
        print(f"{verdict:14} {name}: {note}")
    return 0 if all(v in ("agree", "not offered", "board only") for _, v, _ in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
