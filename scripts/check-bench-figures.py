#!/usr/bin/env python3
"""Fails when a figure in the README's speed table is in none of the kept outputs it names.

Every row of the table under "## Benchmarks" in README.md names, in its last column, the files
of bench/results/ its figures come from (written whole by scripts/bench.sh, each under a header
with its date, commit and load). Every number in the row's figure column (the second) must
appear, as a number of its own, in one of those files: a figure no kept run printed, or a file
that is missing or has no header, fails the check. Before it judges the table, the check makes
sure it would catch a figure no output holds, so it cannot pass by matching nothing.

    scripts/check-bench-figures.py [README.md]
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
HEADER = ("# date: ", "# commit: ", "# load at start: ")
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


def problems(rows):
    found = []
    for cells in rows:
        if len(cells) < 4:
            found.append(f"row '{cells[0]}': expected the columns row, figure, goal, outputs")
            continue
        row, figures, outputs = cells[0], cells[1], cells[-1]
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
            texts.append(text)
        numbers = NUMBER.findall(figures)
        if numbers and not names:
            found.append(f"row '{row}': figures but no kept output named")
        for number in numbers:
            if not any(printed(number, text) for text in texts):
                found.append(f"row '{row}': {number} is in none of its outputs")
    return found


def main():
    readme = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "README.md"
    rows = table_rows(readme.read_text())
    # The check itself: a figure no output holds must be caught in every row with outputs.
    for index, cells in enumerate(rows):
        if len(cells) < 4 or not FILE.search(cells[-1]):
            continue
        altered = [list(c) for c in rows]
        altered[index][1] = cells[1] + " 987654.321"
        if not problems(altered):
            raise SystemExit(f"check-bench-figures: the check would miss a figure no output shows in '{cells[0]}'")
    found = problems(rows)
    for problem in found:
        print(f"check-bench-figures: {problem}", file=sys.stderr)
    if found:
        return 1
    print(f"check-bench-figures: every figure of the {len(rows)} rows is in its kept outputs", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
