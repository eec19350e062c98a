#!/usr/bin/env python3
"""scripts/check-bench-figures.py in a small git clone of its own: a README speed table of five
rows and the kept outputs they name, in the formats the benchmark programs print.

The outputs are of the clone's second commit, on an idle machine. Each edit a hurried or
hopeful writer could make to a figure (a number the output prints on another line, a run the
output marks not judged, a turned sign) fails the check, and so does a later commit to the
build files or a benchmark's own code; kept outputs and notes do not make figures older.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-bench-figures.py")

HEAD = "# {program}\n# date: 2026-12-17 16:50:15 UTC\n# commit: {commit}\n# machine: 8 cores, Linux\n" \
       "# load at start: 0.28 0.57 0.97\n"
FOOT = "# others' processor time: 2.19 s in 45.76 s, ours 60.45 s\n# load at end: 0.88 0.55 0.90; exit status 0\n"

DOWNLOAD = """\
to a file on disk (quiet, load 0.8 (5 min 0.9), 8 cores, median of 9 pairs)
  request manager    1.181 s    867 MiB/s  cpu   1.50 s  switches   11053  peak   17.3 MiB
  curl               2.388 s    429 MiB/s  cpu   2.38 s  switches      10  peak   12.5 MiB
  ours/curl time: 0.49 (goal: at most 1.00) met
  ours/curl cpu:  0.63 (goal: at most 1.00) met
  peak memory, ours less curl's: 4.8 MiB (goal: at most 8) met
to a file on disk (every core busy with a spinning process, load 1.1 before, 8 cores)
  ours/curl time: 0.84 (goal: at most 1.00) not judged: the benchmark loaded every core itself
  ours/curl cpu:  0.73 (goal: at most 1.00) not judged: the benchmark loaded every core itself
"""

HTTP = """\
200 GETs on one kept-alive connection, timed inside each side's process (quiet, load 0.3 (5 min 0.6), 8 cores)
  request manager   0.211 ms/request    4733 requests/s  cpu  0.174 ms/request  voluntary switches  3.02/request
  libcurl           0.088 ms/request   11428 requests/s  cpu  0.068 ms/request  voluntary switches  0.99/request
  ours/libcurl time: 2.41 (goal: at most 1.50) NOT met
  ours/libcurl cpu:  2.57 (goal: at most 2.00) NOT met
  ours wake-ups a request: 3.02 (goal: at most 2.00) NOT met
20 GETs, each on a new connection (quiet, load 0.3 (5 min 0.6), 8 cores)
  ours/curl time: 0.64 (goal: at most 1.50) met
  ours/curl cpu:  0.35 (goal: at most 1.50) met
"""

GETS = """\
# commit: {commit}
# date: 2026-12-17 16:37:33 UTC
# load at start: 0.23 3.14 6.13
# tree: build/release; valgrind valgrind-3.19.0
request manager: 132463 instructions a request (79167691 for 201 requests, 52675084 for 1)
transport alone: 89167 instructions a request (66010648 for 201 requests, 48177102 for 1)
libcurl: 79082 instructions a request (54400007 for 201 requests, 38583525 for 1)
"""

PINNED = """\
== 1000 pinned REST GETs at once to one origin (quiet, load 0.6 (5 min 0.5), 8 cores; per-host limit 6)
round 1: 6 connections, 0.115 s until the last answer, processor 0.207 s, 1979 voluntary switches
round 2: 6 connections, 0.077 s until the last answer, processor 0.147 s, 1214 voluntary switches
round 3: 6 connections, 0.084 s until the last answer, processor 0.110 s, 1106 voluntary switches
"""

PARALLEL = """\
1 at once (quiet, load 0.8 (5 min 0.5), 8 cores, median of 11 pairs)
  ours/curl time: 1.34 (goal: at most 1.50) met
  peak memory, ours less curl's: 4.0 MiB
10 at once (quiet, load 0.8 (5 min 0.5), 8 cores, median of 11 pairs)
  ours/curl time: 1.33 (goal: at most 1.50) met
  peak memory, ours less curl's: 3.9 MiB
100 at once (quiet, load 0.8 (5 min 0.5), 8 cores, median of 5 pairs)
  ours/curl time: 0.45 (goal: at most 1.50) met
  peak memory, ours less curl's: -2.4 MiB
1000 at once (quiet, load 0.9 (5 min 0.5), 8 cores, median of 11 pairs)
  ours/curl time: 0.41 (goal: at most 1.50) met
  ours/curl processor time: 1.23 (goal: at most 1.50) met
  peak memory, ours less curl's: -12.5 MiB (goal: at most 64) met
"""

ROWS = [
    ("1 GiB HTTPS download to a file", "time 0.49, cpu 0.63, peak +4.8 MiB", "met", "download"),
    ("200 kept-alive small GETs (libcurl, one easy handle)", "time 2.41, cpu 2.57, 3.02 wake-ups a request",
     "missed", "http"),
    ("instructions a small kept-alive GET (callgrind)", "request manager 132463, transport 89,167, libcurl 79082",
     "missed", "gets"),
    ("1,000 pinned REST GETs at once to one origin",
     "6 connections, 0.115 s until the last answer (kept: 0.077 s, 0.084 s)", "met", "pinned"),
    ("1 / 10 / 100 / 1000 concurrent 64 KiB downloads", "time 1.34 / 1.33 / 0.45 / 0.41, cpu 1.23, peak -12.5 MiB", "met",
     "parallel"),
]


def readme(rows):
    lines = ["# Project", "", "## Benchmarks", "", "| row | figure | goal | verdict | kept output |",
             "|---|---|---|---|---|"]
    lines += [f"| {row} | {figure} | goal | {verdict} | `{name}.txt` |" for row, figure, verdict, name in rows]
    return "\n".join(lines + ["", "## Tests", ""])


class CheckBenchFiguresTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check-bench-figures-test.")
        self.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(SCRIPT, os.path.join(self.root, "scripts"))
        self.write("app/main.cpp", "int main() {}\n")
        self.write("bench/http/main.cpp", "// the benchmark\n")
        self.write("CMakeLists.txt", "project(x)\n")
        self.git("init", "-q")
        self.commit("first")
        self.write("app/main.cpp", "int main() { return 0; }\n")
        commit = self.commit("measured")
        outputs = {"download": HEAD + DOWNLOAD + FOOT, "http": HEAD + HTTP + FOOT, "gets": GETS,
                   "pinned": HEAD + PINNED + FOOT, "parallel": HEAD + PARALLEL + FOOT}
        for name, text in outputs.items():
            self.write(f"bench/results/{name}.txt", text.format(program=f"bench-{name}", commit=commit))
        self.write("README.md", readme(ROWS))
        self.commit("the outputs and the table")

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as out:
            out.write(text)

    def git(self, *args):
        return subprocess.run(["git", "-C", self.root, "-c", "user.name=t", "-c", "user.email=t@t", *args],
                              check=True, capture_output=True, text=True).stdout.strip()

    def commit(self, message):
        self.git("add", "-A")
        self.git("commit", "-q", "-m", message)
        return self.git("rev-parse", "--short=12", "HEAD")

    def check(self, rows=None):
        if rows is not None:
            self.write("README.md", readme(rows))
        return subprocess.run(["python3", os.path.join(self.root, "scripts", "check-bench-figures.py")],
                              capture_output=True, text=True)

    def test_the_table_as_measured_passes(self):
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_figure_from_another_line_or_with_another_sign_fails(self):
        cases = [
            # (what, row index, edited figure cell, what the complaint names)
            ("the load the output prints", 0, "time 0.8, cpu 0.63, peak +4.8 MiB", "0.8 (time ratio)"),
            ("a run the output marks not judged", 0, "time 0.84, cpu 0.63, peak +4.8 MiB", "0.84 (time ratio)"),
            ("a peak whose sign is turned", 4, "time 1.34 / 1.33 / 0.45 / 0.41, cpu 1.23, peak +12.5 MiB", "+12.5 (peak memory)"),
            ("a peak of another line", 4, "time 1.34 / 1.33 / 0.45 / 0.41, cpu 1.23, peak -2.4 MiB", "-2.4 (peak memory)"),
            ("the transport's count for the manager's", 2, "request manager 89167, transport 89,167, libcurl 79082",
             "89167 (request manager's count)"),
            ("a count of connections no round opened", 3,
             "1 connections, 0.115 s until the last answer (kept: 0.077 s, 0.084 s)", "1 (connections)"),
            ("two rounds' times in each other's place", 3,
             "6 connections, 0.115 s until the last answer (kept: 0.084 s, 0.077 s)", "0.084 (time of each round)"),
            ("a new connection's ratio for a kept-alive one", 1, "time 0.64, cpu 2.57, 3.02 wake-ups a request",
             "0.64 (time ratio)"),
            ("a figure no source claims", 1, "time 2.41, cpu 2.57, 3.02 wake-ups a request, 0.088 ms",
             "0.088 is no figure"),
            ("a source the cell no longer holds", 1, "time 2.41, 3.02 wake-ups a request",
             "no processor time ratio"),
        ]
        for what, index, cell, complaint in cases:
            with self.subTest(what):
                rows = list(ROWS)
                rows[index] = (rows[index][0], cell) + rows[index][2:]
                result = self.check(rows)
                self.assertNotEqual(result.returncode, 0, result.stderr)
                self.assertIn(complaint, result.stderr)

    def test_a_later_change_to_the_build_or_a_benchmark_makes_the_outputs_older(self):
        for path in ("CMakeLists.txt", "cmake/Flags.cmake", "bench/http/main.cpp", "scripts/build.sh",
                     "scripts/count-instructions.sh"):
            with self.subTest(path):
                self.write(path, f"# changed {path}\n")
                self.commit(f"change {path}")
                result = self.check()
                self.assertNotEqual(result.returncode, 0, result.stderr)
                self.assertIn("differ from HEAD's", result.stderr)
                self.git("reset", "-q", "--hard", "HEAD~1")
        # New outputs and the notes on them leave a figure today's.
        self.write("bench/results/later.txt", "# later\n")
        self.write("bench/README.md", "notes\n")
        self.commit("notes and another output")
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
