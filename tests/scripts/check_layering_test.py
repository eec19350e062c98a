#!/usr/bin/env python3
"""scripts/check-layering.py over a small tree of four areas and one test binary.

Areas, lowest first: low, side, mid, top. mid_lib links low_lib publicly; top_lib links
mid_lib privately (CMake passes that on as $<LINK_ONLY:mid_lib>); TopTests links top_lib.
Nothing links side_lib.
"""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layering.py")

TABLE = """\
# Written by CMake for scripts/check-layering.py.
area\tlow\tlow
area\tside\tside
area\tmid\tmid
area\ttop\ttop
folder\ttests
target\tlow_lib\tSTATIC_LIBRARY\tlow\tlow\tarea
source\tlow_lib\tlow/Low.cpp
target\tside_lib\tSTATIC_LIBRARY\tside\tside\tarea
source\tside_lib\tside/Side.cpp
target\tmid_lib\tSTATIC_LIBRARY\tmid\tmid\tarea
source\tmid_lib\tmid/Mid.cpp
link\tmid_lib\tlow_lib
interface\tmid_lib\tlow_lib
target\ttop_lib\tSTATIC_LIBRARY\ttop\ttop\tarea
source\ttop_lib\ttop/Top.cpp
link\ttop_lib\tmid_lib
interface\ttop_lib\t$<LINK_ONLY:mid_lib>
target\tTopTests\tEXECUTABLE\ttests/top\t-\ttests
source\tTopTests\ttests/top/TopTest.cpp
link\tTopTests\ttop_lib
"""

# The tree every case starts from: each file includes only what it may.
FILES = {
    "low/Low.h": "#pragma once\n#include <string>\n",
    "low/Low.cpp": '#include "low/Low.h"\n',
    "side/Side.h": "#pragma once\n",
    "side/Side.cpp": '#include "side/Side.h"\n',
    "mid/Mid.h": '#pragma once\n#include "low/Low.h"\n',
    "mid/Mid.cpp": '#include "mid/Mid.h"\n#include "Helper.h"\n',
    "mid/Helper.h": "#pragma once\n",
    "top/Top.h": "#pragma once\n",
    "top/Top.cpp": '#include "top/Top.h"\n#include "mid/Mid.h"\n#include "low/Low.h"\n',
    "tests/support/Wait.h": "#pragma once\n",
    "tests/top/TopTest.cpp": '#include "top/Top.h"\n#include "tests/support/Wait.h"\n',
}


def run(files, table=TABLE):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as out:
                out.write(text)
        build = os.path.join(root, "build", "debug")
        os.makedirs(build)
        with open(os.path.join(build, "corlith-layering.tsv"), "w") as out:
            out.write(table)
        done = subprocess.run(
            [sys.executable, SCRIPT, "--root", root, build], capture_output=True, text=True, timeout=60
        )
        return done.returncode, done.stderr


class CheckLayeringTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_order_passes(self):
        code, errors = run(FILES)
        self.assertEqual((code, errors), (0, ""))

    def test_each_fault_is_named_with_its_file_line_and_areas(self):
        cases = [
            ("an include up the order", "low/Low.cpp", '#include "low/Low.h"\n#include "mid/Mid.h"\n',
             'low/Low.cpp:2: includes "mid/Mid.h" of area mid, which comes after its own area low'),
            ("an area the library does not link", "top/Top.cpp", '#include "side/Side.h"\n',
             'top/Top.cpp:1: includes "side/Side.h" of area side from area top, but top_lib does not link side_lib'),
            ("a header judged by its area's links", "mid/Mid.h", '#pragma once\n#include "side/Side.h"\n',
             'mid/Mid.h:2: includes "side/Side.h" of area side from area mid, but mid_lib does not link side_lib'),
            ("a private link passes no headers on", "tests/top/TopTest.cpp", '#include "mid/Mid.h"\n',
             'tests/top/TopTest.cpp:1: includes "mid/Mid.h" of area mid from tests/, but TopTests does not link mid_lib'),
            ("a test helper in an area", "mid/Mid.h", '#pragma once\n#include "tests/support/Wait.h"\n',
             'mid/Mid.h:2: includes "tests/support/Wait.h", a tests/ helper, from area mid'),
            ("a source no target builds", "top/Forgotten.cpp", "",
             "top/Forgotten.cpp: no target builds this file"),
            ("a source of a folder missing from the areas", "extra/New.cpp", "",
             "extra/New.cpp: no target builds this file"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                code, errors = run({**FILES, path: text})
                self.assertEqual(code, 1)
                self.assertIn(expected, errors)
                self.assertEqual(errors.count("\n"), 2, errors)  # the problem and the count

    def test_rooms_of_an_area_keep_their_levels(self):
        # top split into rooms: base below, rest and transfers beside each other, manager
        # on top. A file's name does not open a higher room to it.
        table = TABLE.replace("source\ttop_lib\ttop/Top.cpp\n", "source\ttop_lib\ttop/base/Top.cpp\n") + (
            "room\ttop\tbase\t0\nroom\ttop\trest\t1\nroom\ttop\ttransfers\t1\n"
            "room\ttop\tmanager\t2\n"
        )
        files = {k: v for k, v in FILES.items() if not k.startswith("top/")}
        files.update({
            "top/base/Top.h": "#pragma once\n",
            "top/base/Top.cpp": '#include "top/base/Top.h"\n',
            "top/rest/Rest.h": '#pragma once\n#include "top/base/Top.h"\n#include "top/transfers/Transfer.h"\n',
            "top/transfers/Transfer.h": '#pragma once\n#include "top/rest/Rest.h"\n',
            "top/manager/Manager.h": '#pragma once\n#include "top/rest/Rest.h"\n',
        })
        self.assertEqual(run(files, table), (0, ""))
        cases = [
            ("a room including a higher level", "top/base/Top.h", '#pragma once\n#include "top/rest/Rest.h"\n',
             'top/base/Top.h:2: includes "top/rest/Rest.h" of room rest, whose level is above its own room base'),
            ("a manager's file in a lower room", "top/rest/ManagerRest.h",
             '#pragma once\n#include "top/manager/Manager.h"\n',
             'top/rest/ManagerRest.h:2: includes "top/manager/Manager.h" of room manager, whose level is above its own room rest'),
            ("a file outside every room", "top/Loose.h", "#pragma once\n",
             "top/Loose.h: lies in area top outside its rooms (base, manager, rest, transfers)"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                code, errors = run({**files, path: text}, table)
                self.assertEqual(code, 1)
                self.assertIn(expected, errors)
                self.assertEqual(errors.count("\n"), 2, errors)

    def test_a_task_continued_outside_the_network_helper_fails(self):
        # The network area continues its tasks only through its helper, which names the
        # scheduler; every spelling of a continuation elsewhere in it is named, text in a
        # comment or a literal is not.
        helper = "corlith-client-framework/Network/Interfaces/TaskContinuations.h"
        source = "corlith-client-framework/Network/Net.cpp"
        table = TABLE + (
            "area\tcorlith-client-framework/Network\tNetwork\n"
            "target\tnet_lib\tSTATIC_LIBRARY\tcorlith-client-framework/Network\tNetwork\tarea\n"
            f"source\tnet_lib\t{source}\n"
        )
        files = {
            **FILES,
            helper: "#pragma once\ntemplate <typename T, typename F> auto whenDone(T t, F f) { return t.then(f); }\n",
            source: "int net();\n",
        }
        self.assertEqual(run(files, table), (0, ""))
        continued = "continues a task itself: in corlith-client-framework/Network every continuation goes through"
        cases = [
            ("a .then(", "task.then([] {});\n", 1),
            ("a ->then(", "held->then([] {});\n", 1),
            ("a .then<R>(", "task.then<int>(f);\n", 1),
            ("a .template then<", "int x;\nt.template then<F>(std::move(f));\n", 2),
            ("a content_ready(", "response.content_ready().wait();\n", 1),
            ("one past a URL in a literal", 'auto u = "http://a"; t.then(f);\n', 1),
            ("one after a block comment on its line", "/* a */ t.then(f);\n", 1),
        ]
        for name, text, line in cases:
            with self.subTest(name):
                code, errors = run({**files, source: text}, table)
                self.assertEqual(code, 1, errors)
                self.assertIn(f"{source}:{line}: {continued}", errors)
                self.assertEqual(errors.count("\n"), 2, errors)
        quiet = [
            ("a line comment", "int net(); // t.then(f) and t.template then<F>(f)\n"),
            ("a block comment", "/* t.then(f);\n   response.content_ready(); */ int net();\n"),
            ("a string", 'const char* text = "t.then(f); content_ready(";\n'),
            ("a raw string", 'const char* text = R"x(t.then(f))x";\n'),
            ("a name that only ends in then", "int lengthen(int); int x = lengthen(1); int y = a.thence;\n"),
        ]
        for name, text in quiet:
            with self.subTest(name):
                self.assertEqual(run({**files, source: text}, table), (0, ""))
        with self.subTest("the helper itself"):
            self.assertEqual(run(files, table), (0, ""))

    def test_the_lane_served_first_named_outside_its_owners_fails(self):
        # Only the pool and the network area's continuation helper name the lane served first:
        # a transport step that ran a certificate callback there, or a network file that reached
        # it past the helper, is named; its owners, comments and literals are not.
        transport = "corlith-client-framework/HttpTransport/Context.cpp"
        network = "corlith-client-framework/Network/Net.cpp"
        owners = [
            "corlith-client-framework/HttpTransport/CompletionLanes.h",
            "corlith-client-framework/HttpTransport/CompletionScheduler.cpp",
            "corlith-client-framework/Network/Interfaces/TaskContinuations.h",
        ]
        table = TABLE + (
            "area\tcorlith-client-framework/HttpTransport\tHttpTransport\n"
            "area\tcorlith-client-framework/Network\tNetwork\n"
            "target\ttransport_lib\tSTATIC_LIBRARY\tcorlith-client-framework/HttpTransport\tHttpTransport\tarea\n"
            "target\tnet_lib\tSTATIC_LIBRARY\tcorlith-client-framework/Network\tNetwork\tarea\n"
            f"source\ttransport_lib\t{transport}\n"
            f"source\ttransport_lib\t{owners[1]}\n"
            f"source\tnet_lib\t{network}\n"
        )
        naming = "auto s = completion_scheduler_first();\n"
        files = {**FILES, transport: "int t();\n", network: "int net();\n"}
        files.update({owner: naming for owner in owners})
        self.assertEqual(run(files, table), (0, ""))
        for path in (transport, network):
            with self.subTest(path):
                code, errors = run({**files, path: "int x;\n" + naming}, table)
                self.assertEqual(code, 1, errors)
                self.assertIn(f"{path}:2: names the completion lane served first", errors)
                self.assertEqual(errors.count("\n"), 2, errors)
        quiet = "// completion_scheduler_first()\nconst char* t = \"completion_scheduler_first\";\n"
        self.assertEqual(run({**files, transport: quiet}, table), (0, ""))

    def test_an_exit_handler_registered_outside_the_late_joiners_helper_fails(self):
        # An exit handler of product code registered before the late joiner was made would run
        # after its last join: every one goes through platform::atExit, which registers it
        # after the late joiner's.
        owner = "platform/system/JoinedThread.cpp"
        source = "platform/system/Pool.cpp"
        table = TABLE + (
            "area\tplatform/system\tplatform\n"
            "target\tplatform_lib\tSTATIC_LIBRARY\tplatform/system\tplatform/system\tarea\n"
            f"source\tplatform_lib\t{owner}\n"
            f"source\tplatform_lib\t{source}\n"
            "source\tTopTests\ttests/top/ExitTest.cpp\n"
        )
        files = {
            **FILES,
            owner: "void atExit(void (*h)()) { std::atexit(h); }\n",
            source: "int pool();\n",
            "tests/top/ExitTest.cpp": "int main() { std::atexit([] {}); }\n",
        }
        self.assertEqual(run(files, table), (0, ""))
        registers = "registers an exit handler itself"
        cases = [
            ("std::atexit", "void f();\nint r = std::atexit(f);\n", 2),
            ("a bare atexit", "atexit(f);\n", 1),
            ("the global ::at_quick_exit", "::at_quick_exit(f);\n", 1),
            ("on_exit", "on_exit(g, nullptr);\n", 1),
            ("__cxa_atexit", "__cxa_atexit(g, p, d);\n", 1),
        ]
        for name, text, line in cases:
            with self.subTest(name):
                code, errors = run({**files, source: text}, table)
                self.assertEqual(code, 1, errors)
                self.assertIn(f"{source}:{line}: {registers}", errors)
                self.assertEqual(errors.count("\n"), 2, errors)
        quiet = [
            ("the helper", "platform::atExit([] { stop(); });\n"),
            ("a comment", "int pool(); // not std::atexit(f)\n"),
            ("a string", 'const char* text = "atexit(f)";\n'),
            ("a member of that name", "hooks.atexit(f); held->on_exit(f);\n"),
        ]
        for name, text in quiet:
            with self.subTest(name):
                self.assertEqual(run({**files, source: text}, table), (0, ""))

    def test_a_library_linking_a_later_area_fails(self):
        code, errors = run(FILES, TABLE + "link\tlow_lib\ttop_lib\n")
        self.assertEqual(code, 1)
        self.assertIn("low/CMakeLists.txt: low_lib (area low) links top_lib of area top, which comes after it", errors)

    def test_tests_left_out_of_the_build_are_not_orphans(self):
        table = TABLE.replace("folder\ttests\n", "")
        code, errors = run({**FILES, "tests/top/Unbuilt.cpp": ""}, table)
        self.assertEqual((code, errors), (0, ""))

    def test_a_damaged_table_stops_the_check(self):
        code, errors = run(FILES, TABLE + "target\thalf\n")
        self.assertNotEqual(code, 0)
        self.assertIn("unreadable line", errors)


if __name__ == "__main__":
    unittest.main()
