#!/usr/bin/env python3
"""Fails when a figure in the README's speed table is in none of the kept outputs it names, or
when a row is judged on a run of another product code or of a machine that was not idle.

The table under "## Benchmarks" in README.md has the columns row, figure, goal, verdict and kept
output. Its last column names the files of bench/results/ the row's figures come from (written
whole by scripts/bench.sh, each under a header with its date, commit and load). Every number in
the figure column must appear, as a number of its own, in one of those files: a figure no kept
run printed, or a file that is missing or has no header, fails the check.

The verdict is one of "met", "missed" (either may say more after it), "not judged" (a row the
benchmark loads itself) or "not measured quietly yet" (no figure, no output). A row that says
met or missed is judged, and each output it names must come from today's product code: its
commit, without "+changes", holds the same product folders as HEAD (a figure of older code says
nothing of today's). And it must come from an idle machine, unless it is an instruction count
of callgrind, which load does not move: the machine's other processes spent at most a quarter
of one processor's time while it ran (scripts/bench.sh records it), or the load average over one
minute and over five were both below 1 at its start (a one-minute average can be low in a lull
of work that goes on; runs started right after a build, five-minute load 3.4-3.9, once made a
tool three times slower than on an idle machine). Before it judges the table, the check makes
sure it would catch a figure no output holds, a judged row on a busy run and one of other
product code, so it cannot pass by matching nothing.

    scripts/check-bench-figures.py [README.md]
"""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
HEADER = ("# date: ", "# commit: ", "# load at start: ")
VERDICTS = ("met", "missed", "not judged", "not measured quietly yet")
JUDGED = ("met", "missed")
# What a figure of the README measures: the code the installer is built from.
PRODUCT_FOLDERS = ("corlith-client-framework", "platform", "products", "app")
# The most the machine's other processes may spend, in processors' time a second of the row.
IDLE_OTHERS = 0.25
OTHERS = re.compile(r"([\d.]+) s in ([\d.]+) s")
NUMBER = re.compile(r"\d+(?:,\d{3})*(?:\.\d+)?")
FILE = re.compile(r"`([^`]+\.txt)`")


def table_rows(readme_text):
    """The rows (lists of cells) of the first table after the "## Benchmarks" heading."""
    lines = readme_text.splitlines()
    try:
        start = lines.index("## Benchmarks")
    except ValueError:
        raise SystemExit('check-bench-figures: README.md has no "## Benchmarks" section')
    rows = []
    in_table = False
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if line.startswith("|"):
            in_table = True
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            rows.append(cells)
        elif in_table:
            break
    if len(rows) < 3:
        raise SystemExit("check-bench-figures: the speed table has no rows")
    return rows[2:]  # past the heading and its rule


def printed(number, text):
    """Whether `number` stands in `text` as a number of its own (not inside a longer one)."""
    return re.search(r"(?<![\d.,])" + re.escape(number) + r"(?![\d]|[.,]\d)", text) is not None


def header_value(text, key):
    """The value of the header line "# <key>: ..." among a kept output's first lines, or None."""
    for line in text.splitlines()[:8]:
        if line.startswith(f"# {key}: "):
            return line[len(key) + 4:].strip()
    return None


def footer_value(text, key):
    """The value of the line "# <key>: ..." among a kept output's last lines, or None."""
    for line in reversed(text.splitlines()[-8:]):
        if line.startswith(f"# {key}: "):
            return line[len(key) + 4:].strip()
    return None


def busy_note(text):
    """Why a kept output was not measured on an idle machine, or None when it was (or when it
    is an instruction count, which load does not move)."""
    tree = header_value(text, "tree") or ""
    if "valgrind" in tree:
        return None
    load = (header_value(text, "load at start") or "").split()
    if len(load) < 2:
        return "no one- and five-minute load in its header"
    one, five = float(load[0]), float(load[1])
    if one < 1 and five < 1:
        return None
    others = OTHERS.match(footer_value(text, "others' processor time") or "")
    if not others:
        return f"load {one} (5 min {five}) at its start, not both below 1, and no record of the other processes' time"
    spent, seconds = float(others.group(1)), float(others.group(2))
    if seconds > 0 and spent <= IDLE_OTHERS * seconds:
        return None
    return (f"load {one} (5 min {five}) at its start, not both below 1, and the other processes spent "
            f"{spent} s of processor time in its {seconds} s, above {IDLE_OTHERS} of one processor")


def product_note(text):
    """Why a kept output's figures are not of today's product code, or None when they are."""
    commit = header_value(text, "commit") or ""
    if not commit:
        return "no commit in its header"
    if commit.endswith("+changes"):
        return f"made at {commit}, from a tree that differed from its commit"
    same = subprocess.run(["git", "-C", str(ROOT), "diff", "--quiet", commit, "HEAD", "--", *PRODUCT_FOLDERS],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    if same == 0:
        return None
    if same == 1:
        return f"made at {commit}, whose product code ({', '.join(PRODUCT_FOLDERS)}) differs from HEAD's"
    return f"made at {commit}, which this clone does not hold"


def verdict_of(cell):
    """The verdict a cell starts with, or None."""
    for verdict in sorted(VERDICTS, key=len, reverse=True):
        if cell == verdict or cell.startswith(verdict + " ") or cell.startswith(verdict + ":") \
                or cell.startswith(verdict + ","):
            return verdict
    return None


def problems(rows):
    found = []
    for cells in rows:
        if len(cells) != 5:
            found.append(f"row '{cells[0]}': expected the columns row, figure, goal, verdict, kept output")
            continue
        row, figures, verdict_cell, outputs = cells[0], cells[1], cells[3], cells[4]
        verdict = verdict_of(verdict_cell)
        if verdict is None:
            found.append(f"row '{row}': the verdict '{verdict_cell}' is none of {', '.join(VERDICTS)}")
        names = FILE.findall(outputs)
        texts = []
        for name in names:
            path = RESULTS / name
            if not path.is_file():
                found.append(f"row '{row}': bench/results/{name} does not exist")
                continue
            text = path.read_text(errors="replace")
            head = text.splitlines()[:8]
            missing = [h.strip() for h in HEADER if not any(line.startswith(h) for line in head)]
            if missing:
                found.append(f"row '{row}': bench/results/{name} has no header line {missing}")
            if verdict in JUDGED:
                busy = busy_note(text)
                if busy:
                    found.append(f"row '{row}': judged ({verdict}) on bench/results/{name}, not idle: {busy}")
                older = product_note(text)
                if older:
                    found.append(f"row '{row}': judged ({verdict}) on bench/results/{name}, not today's code: {older}")
            texts.append(text)
        numbers = NUMBER.findall(figures)
        if verdict == "not measured quietly yet" and (numbers or names):
            found.append(f"row '{row}': not measured quietly yet, yet it has figures or outputs")
        if numbers and not names:
            found.append(f"row '{row}': figures but no kept output named")
        for number in numbers:
            if not any(printed(number, text) for text in texts):
                found.append(f"row '{row}': {number} is in none of its outputs")
    return found


def main():
    readme = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "README.md"
    rows = table_rows(readme.read_text())
    # The check itself: a figure no output holds must be caught in every row with outputs, and
    # a busy run under a judged verdict whatever its one-minute load.
    for index, cells in enumerate(rows):
        if len(cells) < 4 or not FILE.search(cells[-1]):
            continue
        altered = [list(c) for c in rows]
        altered[index][1] = cells[1] + " 987654.321"
        if not problems(altered):
            raise SystemExit(f"check-bench-figures: the check would miss a figure no output shows in '{cells[0]}'")
    start = "# machine: 8 cores, Linux\n# load at start: "
    for output in (start + "1.73 6.67 11.31\n",
                   start + "0.64 1.20 2.00\n",
                   start + "1.82 3.49 4.97\nfigures\n# others' processor time: 9.80 s in 20.00 s, ours 30.00 s\n"):
        if busy_note(output) is None:
            raise SystemExit(f"check-bench-figures: the check would take a busy run for an idle one: {output!r}")
    for output in (start + "0.40 0.90 3.00\n",
                   start + "1.82 3.49 4.97\nfigures\n# others' processor time: 0.30 s in 20.00 s, ours 30.00 s\n"):
        if busy_note(output) is not None:
            raise SystemExit(f"check-bench-figures: the check would take an idle run for a busy one: {output!r}")
    head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short=12", "HEAD"], capture_output=True,
                          text=True).stdout.strip()
    first = subprocess.run(["git", "-C", str(ROOT), "rev-list", "--max-parents=0", "HEAD"], capture_output=True,
                           text=True).stdout.split()
    if not head or product_note(f"# commit: {head}\n") is not None:
        raise SystemExit("check-bench-figures: the check would take HEAD's product code for another")
    for commit in [f"{head}+changes"] + first[:1]:
        if product_note(f"# commit: {commit}\n") is None:
            raise SystemExit(f"check-bench-figures: the check would take {commit} for today's product code")
    found = problems(rows)
    for problem in found:
        print(f"check-bench-figures: {problem}", file=sys.stderr)
    if found:
        return 1
    print(f"check-bench-figures: every figure of the {len(rows)} rows is in its kept outputs", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
