#!/usr/bin/env python3
"""Fails when a figure in the README's speed table is not what the labelled line it comes from
in a kept output says, or when a row is judged on a run of another product code or of a machine
that was not idle.

The table under "## Benchmarks" in README.md has the columns row, figure, goal, verdict and kept
output. Its last column names the files of bench/results/ the row's figures come from (written
whole by scripts/bench.sh, each under a header with its date, commit and load). SOURCES below
says, for each row, which words of its figure cell name which line of those files: every number
of the cell must be claimed by one of them and equal, sign and digits, the number that line
prints (the k-th figure a pattern claims is the k-th such line, in the order the files hold
them). A number no source claims, a source the cell no longer holds, a row with figures and no
sources, a file that is missing or has no header fails the check. A line that says "not judged"
(a run the benchmark loaded itself) is a source only for a row that is not judged either.

The verdict is one of "met", "missed" (either may say more after it), "not judged" (a row the
benchmark loads itself) or "not measured quietly yet" (no figure, no output). A row that says
met or missed is judged, and each output it names must come from today's code: its commit,
without "+changes", holds the same MEASURED paths as HEAD: the product folders, the build files
(with scripts/build.sh, which sets the release tree's flags) and the benchmarks' own code (with
scripts/count-instructions.sh): a figure of older code, of a build at other flags or of a
benchmark that measured otherwise says nothing of today's. And it must come from an idle
machine, unless it is an instruction count of callgrind, which load does not move: the
machine's other processes spent at most a quarter of one processor's time while it ran
(scripts/bench.sh records it), or the load average over one minute and over five were both
below 1 at its start (a one-minute average can be low in a lull of work that goes on; runs
started right after a build, five-minute load 3.4-3.9, once made a tool three times slower than
on an idle machine). Before it judges the table, the check makes sure it would catch a figure no
output holds, a judged row on a busy run and one of other code, so it cannot pass by matching
nothing.

    scripts/check-bench-figures.py [README.md]
    scripts/check-bench-figures.py --paths   the MEASURED paths, as git pathspecs (bench.sh and
                                             count-instructions.sh mark a run "+changes" by them)
"""

import functools
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
HEADER = ("# date: ", "# commit: ", "# load at start: ")
VERDICTS = ("met", "missed", "not judged", "not measured quietly yet")
JUDGED = ("met", "missed")
# What a figure of the README measures: the code the installer is built from, the build files
# that say how it is compiled (a commit that builds it at -O0 makes older figures stale), and
# the benchmarks' own code; not the kept outputs or the notes beside them.
MEASURED = ("corlith-client-framework", "platform", "products", "app", "CMakeLists.txt", "cmake", "bench",
            "scripts/build.sh", "scripts/count-instructions.sh", ":(exclude)bench/results",
            ":(exclude)bench/README.md")
# The most the machine's other processes may spend, in processors' time a second of the row.
IDLE_OTHERS = 0.25
OTHERS = re.compile(r"([\d.]+) s in ([\d.]+) s")
NUMBER = r"[+-]?\d+(?:,\d{3})*(?:\.\d+)?"
FIGURE = re.compile(NUMBER)
# For each row (its first cell), where each figure of its figure cell comes from:
#   (what the figure is, the words of the cell around it with N for the number, the first line
#    of the output's section it is printed in (None: anywhere), its line with N for the number)
# A section runs from a line that starts at the margin to the next such line.
SOURCES = {
    "1 GiB HTTPS download to a file": [
        ("time ratio", r"time N", r"^to a file on disk", r"^\s+ours/curl time: N "),
        ("processor time ratio", r"cpu N", r"^to a file on disk", r"^\s+ours/curl cpu: +N "),
        ("peak memory", r"peak N MiB", r"^to a file on disk", r"^\s+peak memory, ours less curl's: N MiB"),
    ],
    "200 kept-alive small GETs (libcurl, one easy handle)": [
        ("time ratio", r"time N", r"^200 GETs on one kept-alive", r"^\s+ours/libcurl time: N "),
        ("processor time ratio", r"cpu N", r"^200 GETs on one kept-alive", r"^\s+ours/libcurl cpu: +N "),
        ("wake-ups", r"N wake-ups a request", r"^200 GETs on one kept-alive", r"^\s+ours wake-ups a request: N "),
    ],
    "200 kept-alive small GETs, the HTTP library's stock client": [
        ("stock client/libcurl time", r"libcurl time N", r"^200 GETs on one kept-alive",
         r"^\s+stock client/libcurl time: N "),
        ("stock client/libcurl cpu", r"libcurl time [\d.]+, cpu N", r"^200 GETs on one kept-alive",
         r"^\s+stock client/libcurl cpu: +N "),
        ("stock client's wake-ups", r"N wake-ups", r"^200 GETs on one kept-alive",
         r"^\s+stock client .* voluntary switches +N/request"),
        ("stock client's system calls", r"N system calls", r"^200 GETs on one kept-alive",
         r"^\s+stock client .* system calls +N/request"),
        ("ours/stock client time", r"ours/stock client time N", r"^200 GETs on one kept-alive",
         r"^\s+ours/stock client time: N "),
        ("ours/stock client cpu", r"ours/stock client time [\d.]+, cpu N", r"^200 GETs on one kept-alive",
         r"^\s+ours/stock client cpu: +N "),
    ],
    "20 GETs on new connections, the HTTP library's stock client": [
        ("stock client/curl time", r"curl time N", r"^20 GETs, each on a new connection",
         r"^\s+stock client/curl time: N "),
        ("stock client/curl cpu", r"curl time [\d.]+, cpu N", r"^20 GETs, each on a new connection",
         r"^\s+stock client/curl cpu: +N "),
        ("ours/stock client time", r"ours/stock client time N", r"^20 GETs, each on a new connection",
         r"^\s+ours/stock client time: N "),
        ("ours/stock client cpu", r"ours/stock client time [\d.]+, cpu N", r"^20 GETs, each on a new connection",
         r"^\s+ours/stock client cpu: +N "),
    ],
    "instructions a small kept-alive GET (callgrind)": [
        ("request manager's count", r"request manager N", None, r"^request manager: N instructions a request"),
        ("transport's count", r"transport N", None, r"^transport alone: N instructions a request"),
        ("libcurl's count", r"libcurl N", None, r"^libcurl: N instructions a request"),
    ],
    "20 GETs on new connections": [
        ("time ratio", r"time N", r"^20 GETs, each on a new connection", r"^\s+ours/curl time: N "),
        ("processor time ratio", r"cpu N", r"^20 GETs, each on a new connection", r"^\s+ours/curl cpu: +N "),
    ],
    "1,000 pinned REST GETs at once to one origin": [
        ("connections", r"N connections", None, r"^round \d+: N connections,"),
        ("time of each round", r"N s until the last answer \(kept: N s, N s\)", None,
         r"^round \d+: \S+ connections, N s until the last answer"),
    ],
    "PUT 256 MiB / 1 GiB": [
        ("throughput ratios", r"^N / N$", r"^PUT of a file", r"^\s+ours/curl throughput: N "),
    ],
    "raw GET 256 MiB / 1 GiB into `openssl dgst`": [
        ("throughput ratios", r"^N / N$", r"^Raw GET streamed to standard output", r"^\s+ours/curl throughput: N "),
    ],
    "instructions of a raw GET of 64 MiB into `/dev/null`": [
        ("counts", r"^N against N", None, r"^raw GET of 64 MiB to /dev/null: ours N instructions, curl N$"),
        ("ratio", r": N$", None, r"^ours/curl instructions: N$"),
    ],
    "256 MiB over HTTPS / HTTP / squid, the transport": [
        ("throughput ratios", r"^N / N / N$", r"^256 MiB over ", r"^\s+ours/curl throughput: N "),
    ],
    "whole silent installation": [
        ("ratio", r"^N ", None, r"^\s+ratio installer / tools: N "),
        ("installer's time", r"installer N s", None, r"^installer, silent, start to client launched: +N s"),
        ("tools' time", r"tools N s", None, r"^curl \+ openssl dgst \+ 7zz x .*: +N s"),
    ],
    "1 / 10 / 100 / 1000 concurrent 64 KiB downloads": [
        ("time ratios", r"time N / N / N / N", r"^\d+ at once", r"^\s+ours/curl time: N "),
        ("processor time ratio", r"cpu N", r"^1000 at once", r"^\s+ours/curl processor time: N "),
        ("peak memory", r"peak N MiB", r"^1000 at once", r"^\s+peak memory, ours less curl's: N MiB"),
    ],
}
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


def pattern(words):
    """A source's words, N standing for a number it captures."""
    return re.compile(words.replace("N", f"({NUMBER})"))


def value(number):
    """A printed number as a value: its sign and digits ("+4.8" and "4.8" alike, "-4.8" not)."""
    return ("-" if number.startswith("-") else "") + number.lstrip("+-").replace(",", "")


def source_lines(texts, section, line, judged):
    """The numbers, in order, of the lines `line` matches in the outputs' sections `section`
    starts, with those lines; lines of runs not judged are left out of a judged row's."""
    found = []
    section = re.compile(section) if section else None
    line = pattern(line)
    for text in texts:
        inside = section is None
        for printed_line in text.splitlines():
            if section is not None and printed_line[:1] not in ("", " ", "\t", "#"):
                inside = bool(section.search(printed_line))
            if not inside or (judged and "not judged" in printed_line):
                continue
            match = line.search(printed_line)
            if match:
                found.extend((number, printed_line.strip()) for number in match.groups())
    return found


def figure_problems(row, cell, texts, judged):
    """Why the figures of a row's cell are not what the lines they come from print."""
    sources = SOURCES.get(row)
    if sources is None:
        if FIGURE.search(cell):
            return [f"row '{row}': figures, but SOURCES in scripts/check-bench-figures.py names no line they come from"]
        return []
    found = []
    claimed = []
    for what, words, section, line in sources:
        match = pattern(words).search(cell)
        if match is None:
            found.append(f"row '{row}': its figure cell has no {what} ('{words}')")
            continue
        claimed.extend(match.span(group) for group in range(1, len(match.groups()) + 1))
        printed = source_lines(texts, section, line, judged)
        for index, figure in enumerate(match.groups()):
            if index >= len(printed):
                found.append(f"row '{row}': {figure} ({what}) comes from no line of its outputs ('{line}')")
            elif value(figure) != value(printed[index][0]):
                found.append(f"row '{row}': {figure} ({what}) where its line says {printed[index][0]}: "
                             f"'{printed[index][1]}'")
    for figure in FIGURE.finditer(cell):
        if not any(start <= figure.start() and figure.end() <= end for start, end in claimed):
            found.append(f"row '{row}': {figure.group()} is no figure SOURCES knows of in its cell")
    return found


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
    """Why a kept output's figures are not of today's code, or None when they are."""
    return commit_note(header_value(text, "commit") or "")


@functools.lru_cache(maxsize=None)
def commit_note(commit):
    if not commit:
        return "no commit in its header"
    if commit.endswith("+changes"):
        return f"made at {commit}, from a tree that differed from its commit"
    same = subprocess.run(["git", "-C", str(ROOT), "diff", "--quiet", commit, "HEAD", "--", *MEASURED],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    if same == 0:
        return None
    if same == 1:
        return f"made at {commit}, whose product code, build files or benchmarks differ from HEAD's"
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
        numbers = FIGURE.findall(figures)
        if verdict == "not measured quietly yet" and (numbers or names):
            found.append(f"row '{row}': not measured quietly yet, yet it has figures or outputs")
        if numbers and not names:
            found.append(f"row '{row}': figures but no kept output named")
        elif numbers or names:
            found.extend(figure_problems(row, figures, texts, verdict != "not judged"))
    return found


def main():
    if sys.argv[1:] == ["--paths"]:
        print(" ".join(MEASURED))
        return 0
    readme = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "README.md"
    rows = table_rows(readme.read_text())
    # The check itself: a figure no output holds, and a figure whose sign is turned, must be
    # caught in every row with outputs, and a busy run under a judged verdict whatever its
    # one-minute load.
    for index, cells in enumerate(rows):
        if len(cells) < 4 or not FILE.search(cells[-1]):
            continue
        first = FIGURE.search(cells[1])
        turned = None
        if first:
            number = first.group()
            turned = number[1:] if number.startswith("-") else "-" + number.lstrip("+")
        for figure_cell in [cells[1] + " 987654.321"] + ([] if first is None else [
                cells[1][:first.start()] + turned + cells[1][first.end():]]):
            altered = [list(c) for c in rows]
            altered[index][1] = figure_cell
            if not problems(altered):
                raise SystemExit(f"check-bench-figures: the check would take '{figure_cell}' for what the outputs "
                                 f"of '{cells[0]}' say")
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
        raise SystemExit("check-bench-figures: the check would take HEAD's code for another")
    for commit in [f"{head}+changes"] + first[:1]:
        if product_note(f"# commit: {commit}\n") is None:
            raise SystemExit(f"check-bench-figures: the check would take {commit} for today's code")
    found = problems(rows)
    for problem in found:
        print(f"check-bench-figures: {problem}", file=sys.stderr)
    if found:
        return 1
    print(f"check-bench-figures: every figure of the {len(rows)} rows is what the line it comes from says",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
