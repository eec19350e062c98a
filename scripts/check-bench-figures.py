#!/usr/bin/env python3
"""Fails when a figure in the README's speed table is in none of the kept outputs it names, or
when a row is judged on a run that was not quiet.

The table under "## Benchmarks" in README.md has the columns row, figure, goal, verdict and kept
output. Its last column names the files of bench/results/ the row's figures come from (written
whole by scripts/bench.sh, each under a header with its date, commit and load). Every number in
the figure column must appear, as a number of its own, in one of those files: a figure no kept
run printed, or a file that is missing or has no header, fails the check.

The verdict is one of "met", "missed" (either may say more after it), "not judged" (a row the
benchmark loads itself) or "not measured quietly yet" (no figure, no output). A row that says
met or missed is judged, and each output it names must come from a quiet machine: at the start,
the load average over one minute and over five both at most half the cores (a one-minute
average can be low in a lull of work that goes on), or be an instruction count of callgrind,
which load does not move. Before it judges the table, the check makes sure it would catch a
figure no output holds and a judged row on a busy run, so it cannot pass by matching nothing.

    scripts/check-bench-figures.py [README.md]
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
HEADER = ("# date: ", "# commit: ", "# load at start: ")
VERDICTS = ("met", "missed", "not judged", "not measured quietly yet")
JUDGED = ("met", "missed")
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


def busy_note(text):
    """Why a kept output was not measured on a quiet machine, or None when it was (or when it
    is an instruction count, which load does not move)."""
    tree = header_value(text, "tree") or ""
    if "valgrind" in tree:
        return None
    machine = re.match(r"(\d+) cores", header_value(text, "machine") or "")
    load = (header_value(text, "load at start") or "").split()
    if not machine or len(load) < 2:
        return "no core count or no one- and five-minute load in its header"
    cores = int(machine.group(1))
    one, five = float(load[0]), float(load[1])
    if one > cores / 2 or five > cores / 2:
        return f"load {one} (5 min {five}) at its start, above half the {cores} cores"
    return None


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
            busy = busy_note(text)
            if verdict in JUDGED and busy:
                found.append(f"row '{row}': judged ({verdict}) on bench/results/{name}, not quiet: {busy}")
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
    for header in ("# machine: 8 cores, Linux\n# load at start: 1.73 6.67 11.31\n",
                   "# machine: 8 cores, Linux\n# load at start: 4.93 3.91 1.41\n"):
        if busy_note(header) is None:
            raise SystemExit(f"check-bench-figures: the check would take a busy run for a quiet one: {header!r}")
    if busy_note("# machine: 8 cores, Linux\n# load at start: 1.2 3.9 7.0\n") is not None:
        raise SystemExit("check-bench-figures: the check would take a quiet run for a busy one")
    found = problems(rows)
    for problem in found:
        print(f"check-bench-figures: {problem}", file=sys.stderr)
    if found:
        return 1
    print(f"check-bench-figures: every figure of the {len(rows)} rows is in its kept outputs", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
