#!/usr/bin/env python3
"""Checks the include and link layering of the tree against its CMake description.

    python3 scripts/check-layering.py [--root SOURCE] [BUILD]
        (defaults: the folder above this script, and SOURCE/build/debug)

The build folder must be configured: CMake writes corlith-layering.tsv there (see
cmake/CorlithTargets.cmake), listing the areas in the order of CORLITH_AREAS and every
target with its sources and links. Fails, naming the file, the line and both areas, on:
  - an include of a header of an area that comes later in CORLITH_AREAS;
  - an include of a test or benchmark helper from an area;
  - an include of a header of an area the including target does not link (directly, or
    through the public links of what it links);
  - an area library linking a library of a later area;
  - in an area split into rooms (folders by concern, in levels), a file outside every room, or
    an include of a header of the same area from a room of a higher level;
  - a source file under an area, tests/, bench/ or fuzz/ (when the build has them) that no
    target builds;
  - in an area whose continuations go through one helper (CONTINUATION_HELPERS), a task
    continued anywhere else: a call of `then` (`.then(`, `->then(`, `.template then<F>(`) or
    of `content_ready()` (whose own continuation runs on the HTTP library's pool), outside
    comments and literals;
  - in product code (PROGRAM_START_FOLDERS), a program started, or a process forked, other than
    in the files of PROGRAM_STARTERS: a call of fork, vfork, clone, exec*, posix_spawn*, system,
    popen, g_spawn_*, g_subprocess_*, g_app_info_launch*, g_desktop_app_info_launch* or
    gtk_show_uri*, outside comments and literals;
  - in product code, the completion pool's lane served first named (`completion_scheduler_first`)
    outside the files that own it (FIRST_LANE_OWNERS), outside comments and literals: the request
    manager's own steps reach it through the network area's continuation helper, and nothing
    else may run there (caller code, reachable only through the gate whose rule
    Network/Services/ManagerEnd.h states, least of all);
  - in product code, an exit handler registered other than through platform::atExit
    (EXIT_HANDLER_OWNER): a call of atexit, at_quick_exit, on_exit or __cxa_atexit, outside
    comments and literals.
Only the standard library is used.
"""

import argparse
import fnmatch
import os
import re
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_SUFFIXES = (".cpp", ".cc", ".c")
HEADER_SUFFIXES = (".h", ".hpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# Folders outside CORLITH_AREAS whose helpers only tests, benchmarks and fuzzers may include;
# their sources are checked when the build configures them.
HELPER_FOLDERS = ("tests", "bench", "fuzz")
# Areas (or folders of one) whose tasks are continued only through one helper, which names
# where the continuation runs; a continuation that names no scheduler runs wherever its task's
# library pleases.
CONTINUATION_HELPERS = {
    "corlith-client-framework/Network": "corlith-client-framework/Network/Interfaces/TaskContinuations.h",
}
# The only files that may name the lane served first: the pool that serves it, and the helper
# through which the request manager's own steps, and nothing else, reach it.
FIRST_LANE_OWNERS = (
    "corlith-client-framework/HttpTransport/CompletionLanes.h",
    "corlith-client-framework/HttpTransport/CompletionScheduler.cpp",
    "corlith-client-framework/Network/Interfaces/TaskContinuations.h",
)
FIRST_LANE = re.compile(r"\bcompletion_scheduler_first\b")
# A member call of `then`, whatever its spelling: `.then(`, `->then(`, `.then<F>(`,
# `.template then<F>(`; and `content_ready(`.
CONTINUATION = re.compile(r"(?:\.|->)\s*(?:template\s+)?then\s*[(<]|\bcontent_ready\s*\(")
# The product's folders, where a program is started only in the files that own how a child starts
# (its signals, its descriptors, the PATH it gets and finds its program in); tests, benchmarks
# and fuzzers start what they like.
PROGRAM_START_FOLDERS = ("corlith-client-framework", "platform", "products", "app")
PROGRAM_STARTERS = (
    "platform/system/Process_linux.cpp",
    "platform/system/DesktopHandler*",
    # Forks that only spin for a measured run's background load and start no program; nothing
    # of the product links it.
    "platform/testing/MeasuredRun_linux.cpp",
)
# A call (not a member's) of what starts a program or forks the process.
PROGRAM_START = re.compile(
    r"(?<![\w.>])(?:fork|vfork|clone|execv|execve|execvp|execvpe|execl|execle|execlp|fexecve|system|popen"
    r"|posix_spawnp?|g_spawn_\w+|g_subprocess_\w+|g_app_info_launch\w*|g_desktop_app_info_launch\w*"
    r"|gtk_show_uri\w*)\s*\("
)
# Where the product's exit handlers are registered: platform::atExit runs each before the late
# joiner joins its last thread at exit; one registered with atexit before the late joiner was
# made runs after that, and a thread it lets go would stay unjoined.
EXIT_HANDLER_OWNER = "platform/system/JoinedThread.cpp"
EXIT_HANDLER = re.compile(r"(?<![\w.>])(?:atexit|at_quick_exit|on_exit|__cxa_atexit)\s*\(")
# What in C++ text is no code: a comment, or a string or character literal (a raw string
# included), each seen from where it opens; the quote of a digit separator (1'000) opens none.
NOT_CODE = re.compile(
    r'//[^\n]*|/\*.*?\*/|\b(?:u8|[uUL])?R"([^()\\\s]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
    r"|(?<!\w)'(?:\\.|[^'\\\n])*'",
    re.DOTALL,
)


class Table:
    def __init__(self, path):
        self.areas = []  # (folder, spelling), lowest first
        self.helper_folders = []  # tests/, bench/ and fuzz/ when the build configures them
        self.targets = {}  # name -> dict(type, folder, area, owner)
        self.sources = defaultdict(list)  # target -> [file]
        self.links = defaultdict(list)
        self.interface = defaultdict(list)
        self.rooms = defaultdict(dict)  # area -> {room: level}
        with open(path, encoding="utf-8") as table:
            for number, line in enumerate(table, 1):
                line = line.rstrip("\n")
                if not line or line.startswith("#"):
                    continue
                fields = line.split("\t")
                kind = fields[0]
                if kind == "area" and len(fields) == 3:
                    self.areas.append((fields[1], fields[2]))
                elif kind == "folder" and len(fields) == 2:
                    self.helper_folders.append(fields[1])
                elif kind == "target" and len(fields) == 6:
                    name, type_, folder, area, owner = fields[1:]
                    self.targets[name] = {
                        "type": type_,
                        "folder": folder,
                        "area": None if area == "-" else area,
                        "owner": None if owner == "-" else owner,
                    }
                elif kind == "source" and len(fields) == 3:
                    self.sources[fields[1]].append(fields[2])
                elif kind == "link" and len(fields) == 3:
                    self.links[fields[1]].append(fields[2])
                elif kind == "interface" and len(fields) == 3:
                    self.interface[fields[1]].append(fields[2])
                elif kind == "room" and len(fields) == 4 and fields[3].isdigit():
                    self.rooms[fields[1]][fields[2]] = int(fields[3])
                else:
                    raise SystemExit(f"{path}:{number}: unreadable line: {line!r}")
        self.order = {folder: index for index, (folder, _) in enumerate(self.areas)}
        self.library_of_area = {t["area"]: name for name, t in self.targets.items() if t["area"]}


def usage_name(entry):
    """The target a link entry names, or None for a link that brings no headers."""
    if entry.startswith("$<LINK_ONLY:"):
        return None
    match = re.fullmatch(r"\$<[^:>]*:([^>]*)>", entry)
    return match.group(1) if match else entry


def area_of(path, areas):
    """The deepest area folder holding path, else "tests", "bench" or "fuzz", else None."""
    best = None
    for folder, _ in areas:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    if best is None:
        top = path.split("/", 1)[0]
        if top in HELPER_FOLDERS:
            return top
    return best


def resolve(includer, spelling, quoted, prefixes):
    """The file (from the root) an include names, as the compiler finds it, else None."""
    if quoted:
        beside = os.path.normpath(os.path.join(os.path.dirname(includer), spelling))
        if not beside.startswith("..") and os.path.isfile(os.path.join(ROOT, beside)):
            return beside
    for prefix, folder in prefixes:
        if spelling.startswith(prefix + "/"):
            candidate = folder + spelling[len(prefix):]
            if os.path.isfile(os.path.join(ROOT, candidate)):
                return candidate
    return None


def room_of(path, area, table):
    """The room of the area that holds path, or None for a file outside every room."""
    first = path[len(area) + 1:].split("/", 1)
    return first[0] if len(first) == 2 and first[0] in table.rooms[area] else None


def files_below(folders):
    found = []
    for folder in folders:
        for base, dirs, names in os.walk(os.path.join(ROOT, folder)):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and not d.startswith("build"))
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES + HEADER_SUFFIXES):
                    found.append(os.path.relpath(os.path.join(base, name), ROOT))
    return sorted(set(found))


def code_of(text):
    """`text` with its comments and literals blanked, each line where it was."""
    return NOT_CODE.sub(lambda match: re.sub(r"[^\n]", " ", match.group(0)), text)


def bare_continuations(path, lines):
    """A problem for each task continued outside its folder's continuation helper."""
    found = []
    for folder, helper in CONTINUATION_HELPERS.items():
        if not path.startswith(folder + "/") or path == helper:
            continue
        for number, code in enumerate(code_of("".join(lines)).split("\n"), 1):
            if CONTINUATION.search(code):
                found.append(
                    f"{path}:{number}: continues a task itself: in {folder} every continuation goes "
                    f"through {os.path.basename(helper)} (whenDone), which names where it runs"
                )
    return found


def calls_outside_owners(path, lines, call, owners, what, instead):
    """A problem for each call matching `call` in product code outside the files `owners` names
    (patterns): `what` the call does, `instead` the one way product code goes."""
    if path.split("/", 1)[0] not in PROGRAM_START_FOLDERS:
        return []
    if any(fnmatch.fnmatchcase(path, owner) for owner in owners):
        return []
    found = []
    for number, code in enumerate(code_of("".join(lines)).split("\n"), 1):
        match = call.search(code)
        if match:
            found.append(f"{path}:{number}: {what} itself ({match.group(0).rstrip('( ')}): in product code {instead}")
    return found


def first_lane_users(path, lines):
    """A problem for each naming of the lane served first in product code outside its owners."""
    return calls_outside_owners(
        path, lines, FIRST_LANE, FIRST_LANE_OWNERS, "names the completion lane served first",
        "only the request manager's own steps run there, through "
        f"{os.path.basename(FIRST_LANE_OWNERS[-1])} (whenEnded); caller code runs where "
        "Network/Services/ManagerEnd.h says")


def program_starts(path, lines):
    """A problem for each program started, or process forked, outside the files that own it."""
    return calls_outside_owners(
        path, lines, PROGRAM_START, PROGRAM_STARTERS, "starts a program",
        "every program starts through platform::Process (platform/system/Process.h), or the desktop's handler "
        "through platform/system/DesktopHandler.h, which give it default signals and the judged PATH")


def exit_handlers(path, lines):
    """A problem for each exit handler of product code registered outside platform::atExit."""
    return calls_outside_owners(
        path, lines, EXIT_HANDLER, [EXIT_HANDLER_OWNER], "registers an exit handler",
        "every exit handler goes through platform::atExit (platform/system/JoinedThread.h), which runs it "
        "before the last threads of the process are joined")


def visible_areas(table, name):
    """The areas whose headers target `name` may include: its own and those it links."""
    target = table.targets[name]
    own = target["area"] or area_of(target["folder"] + "/", table.areas)
    seen = set()
    if target["type"] == "INTERFACE_LIBRARY":
        pending = [usage_name(e) for e in table.interface[name]]
    else:
        pending = [usage_name(e) for e in table.links[name]]
    while pending:
        dependency = pending.pop()
        if dependency is None or dependency in seen or dependency not in table.targets:
            continue
        seen.add(dependency)
        pending.extend(usage_name(e) for e in table.interface[dependency])
    areas = {table.targets[d]["area"] for d in seen if table.targets[d]["area"]}
    if own in table.order:
        areas.add(own)
    return areas


def main():
    global ROOT
    arguments = argparse.ArgumentParser(description="Checks includes and links against the area order.")
    arguments.add_argument("--root", default=ROOT, help="the source tree")
    arguments.add_argument("build", nargs="?", help="a configured build folder")
    options = arguments.parse_args()
    ROOT = os.path.abspath(options.root)
    build = options.build or os.path.join(ROOT, "build", "debug")
    table_path = os.path.join(build, "corlith-layering.tsv")
    if not os.path.isfile(table_path):
        raise SystemExit(f"check-layering: {table_path} is missing: configure the build folder first")
    table = Table(table_path)
    problems = []

    # How includes are spelt: each area from its spelling, helpers from their folder name.
    prefixes = sorted(
        [(spelling, folder) for folder, spelling in table.areas] + [(h, h) for h in HELPER_FOLDERS],
        key=lambda p: -len(p[0]),
    )

    # Every file of the tree, so that the sources of a folder missing from CORLITH_AREAS show
    # up as built by nothing.
    files = files_below(["."])
    built_by = defaultdict(list)
    for name, sources in table.sources.items():
        for source in sources:
            built_by[source].append(name)

    # Which targets' links a header is judged by: the area library of its area, or the test
    # binary of the deepest test folder holding it.
    test_folders = {t["folder"]: name for name, t in table.targets.items() if t["owner"] == "tests"}

    def header_owners(path, area):
        if area in table.library_of_area:
            return [table.library_of_area[area]]
        folder = os.path.dirname(path)
        while folder:
            if folder in test_folders:
                return [test_folders[folder]]
            folder = os.path.dirname(folder)
        return []

    visible = {name: visible_areas(table, name) for name in table.targets}
    includes = 0
    for path in files:
        area = area_of(path, table.areas)
        if path.endswith(SOURCE_SUFFIXES):
            owners = built_by.get(path, [])
            if not owners and (area is None or area in table.order or area in table.helper_folders):
                problems.append(
                    f"{path}: no target builds this file: list it in SOURCES in its folder's "
                    "CMakeLists.txt, and the folder in CORLITH_AREAS if it is a new area"
                )
        else:
            owners = header_owners(path, area)
        if area is None:
            continue
        room = None
        if area in table.rooms and os.path.basename(path) != "CMakeLists.txt":
            room = room_of(path, area, table)
            if room is None:
                problems.append(
                    f"{path}: lies in area {area} outside its rooms "
                    f"({', '.join(sorted(table.rooms[area]))}): move it into the room of its concern"
                )
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as text:
            lines = text.readlines()
        problems.extend(bare_continuations(path, lines))
        problems.extend(program_starts(path, lines))
        problems.extend(first_lane_users(path, lines))
        problems.extend(exit_handlers(path, lines))
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            spelling = match.group(2)
            included = resolve(path, spelling, match.group(1) == '"', prefixes)
            if included is None:
                continue  # a system or third-party header
            includes += 1
            other = area_of(included, table.areas)
            where = f'{path}:{number}: includes "{spelling}"'
            if other is None:
                continue
            if other == area:
                if room is not None:
                    target_room = room_of(included, area, table)
                    rooms = table.rooms[area]
                    if target_room is not None and rooms[target_room] > rooms[room]:
                        problems.append(
                            f"{where} of room {target_room}, whose level is above its own room {room} "
                            f"in area {area}: a room includes only rooms of its level or below"
                        )
                continue
            if other in HELPER_FOLDERS:
                if area not in HELPER_FOLDERS:
                    problems.append(f"{where}, a {other}/ helper, from area {area}: only tests and benchmarks may")
                continue
            if area in table.order and table.order[other] > table.order[area]:
                problems.append(
                    f"{where} of area {other}, which comes after its own area {area} in CORLITH_AREAS: "
                    "an area includes only areas listed before it"
                )
                continue
            for owner in owners:
                if other not in visible[owner]:
                    library = table.library_of_area.get(other, "its library")
                    problems.append(
                        f"{where} of area {other} from {'area ' + area if area in table.order else area + '/'}, "
                        f"but {owner} does not link {library}"
                    )

    for name, target in sorted(table.targets.items()):
        if not target["area"]:
            continue
        for entry in table.links[name] + table.interface[name]:
            dependency = entry[len("$<LINK_ONLY:"):-1] if entry.startswith("$<LINK_ONLY:") else entry
            other = table.targets.get(dependency, {}).get("area")
            if other and table.order[other] > table.order[target["area"]]:
                problems.append(
                    f"{target['folder']}/CMakeLists.txt: {name} (area {target['area']}) links {dependency} "
                    f"of area {other}, which comes after it in CORLITH_AREAS"
                )

    problems = sorted(set(problems))
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check-layering: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    rooms = sum(len(r) for r in table.rooms.values())
    print(
        f"check-layering: {len(files)} files, {includes} includes of our own headers, "
        f"{len(table.areas)} areas, {rooms} rooms: in order"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
