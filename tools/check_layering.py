#!/usr/bin/env python3
"""Checks that includes between the folders of quorvell_app/ follow the layering
that CMake declares.

Every folder of quorvell_app/ is a module (quorvell_module(<name> ... DEPS ...)).
A file may include a header of another module only when its own module (or,
outside quorvell_app/, the targets its folder links) depends on that module,
directly or through other modules. Headers named *_p.h are private to their
folder: nobody else includes them (except the folder's own tests,
tests/<folder>/, which are white-box), and the folder's public headers do not
either (that would hand them to every includer). The declared dependencies
must not form a cycle.

Consumers outside quorvell_app/ that are checked: macos_host/, each folder of
tests/ (what its CMakeLists links), each bench/<x>_bench.cpp and
fuzz/<x>_fuzz.cpp (what <x>_bench.cmake / <x>_fuzz.cmake links). Linking App
means every module.

A relative include ("../storage/x.h", which the compiler finds next to the
including file whatever the include roots say) is resolved to the file it
names and checked as such; one that leaves the including file's module (or
consumer) folder is a finding by itself.

transport_proxy/ (the transport library: a plain C interface, no Qt) is
checked against its own CMakeLists: it may include quorvell_app/ headers only
of modules it links (none today), no Qt header, and nothing outside its
folder; its public header folder (the include directory of the shared
library quorvell_transport_ffi) includes only itself and system headers.

Usage: tools/check_layering.py [repository root]. Exit status 1 on a finding.
"""

import os
import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c", ".mm"}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)
MODULE_CALL_RE = re.compile(r"\bquorvell_module\s*\(([^)]*)\)", re.DOTALL)
TARGET_RE = re.compile(r"\bquorvell_(\w+)\b|\bApp\b")


def strip_cmake_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def read_modules(app_dir):
    """Folder name -> set of module names it declares as DEPS."""
    modules = {}
    for cmake in sorted(app_dir.glob("*/CMakeLists.txt")):
        text = strip_cmake_comments(cmake.read_text())
        for call in MODULE_CALL_RE.finditer(text):
            words = call.group(1).split()
            name, deps, section = words[0], set(), None
            for word in words[1:]:
                if word in ("SOURCES", "DEPS"):
                    section = word
                elif section == "DEPS" and word.startswith("quorvell_"):
                    deps.add(word[len("quorvell_"):])  # other targets are not modules
            if name != cmake.parent.name:
                sys.exit(f"{cmake}: module {name} must be named after its folder {cmake.parent.name}")
            modules[name] = deps
    return modules


def closure(modules, start):
    seen, todo = set(), list(start)
    while todo:
        m = todo.pop()
        if m not in seen:
            seen.add(m)
            todo.extend(modules.get(m, ()))
    return seen


def find_cycle(modules):
    state = {}

    def visit(m, path):
        state[m] = "active"
        for d in sorted(modules.get(m, ())):
            if state.get(d) == "active":  # d is on the current path
                return path[path.index(d):] + [d]
            if d not in state:
                found = visit(d, path + [d])
                if found:
                    return found
        state[m] = "done"
        return None

    for m in sorted(modules):
        if m not in state:
            found = visit(m, [m])
            if found:
                return found
    return None


def linked_modules(cmake_files, modules, default=()):
    """Modules named by target_link / LIBS lists in the given CMake files."""
    found = set(default)
    for cmake in cmake_files:
        if not cmake.exists():
            continue
        for match in TARGET_RE.finditer(strip_cmake_comments(cmake.read_text())):
            if match.group(0) == "App":
                found |= set(modules)
            elif match.group(1) in modules:
                found.add(match.group(1))
    return found


def sources(folder):
    return sorted(p for p in folder.glob("**/*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def is_within(path, folder):
    try:
        path.relative_to(folder)
        return True
    except ValueError:
        return False


def relative_target(path, included):
    """The file a relative include ("../x/y.h", "./y.h") names, or None for
    an include that is not relative."""
    parts = Path(included).parts
    if ".." not in parts and (not parts or parts[0] != "."):
        return None
    return Path(os.path.normpath(path.parent / included))


def check_file(path, root, app_dir, own, allowed, modules, problems, consumer=None, tested=None, home=None):
    """own: the module the file belongs to; consumer: who links, for files outside quorvell_app/;
    tested: the module whose own tests these are (they may include its private headers);
    home: the folder the file's relative includes must stay in."""
    is_public_header = own is not None and path.suffix == ".h" and not path.name.endswith("_p.h")
    if home is None:
        home = app_dir / own if own else path.parent
    text = path.read_text(errors="replace")
    for match in INCLUDE_RE.finditer(text):
        included = match.group(1)
        line = text.count("\n", 0, match.start()) + 1
        where = f"{path.relative_to(root)}:{line}"
        target = relative_target(path, included)
        if target is not None:
            if not is_within(target, home):
                problems.append(f'{where}: relative include "{included}" leaves {home.relative_to(root)}/')
            if not (is_within(target, app_dir) and target.is_file()):
                continue
            included = target.relative_to(app_dir).as_posix()  # checked as the module header it is
        folder, _, rest = included.partition("/")
        if not rest or folder not in modules or not (app_dir / included).is_file():
            continue  # not a module header (a system header or a test-tree helper)
        private = rest.endswith("_p.h")
        if folder != own and folder not in allowed:
            if own:
                why = f"module {own} does not depend on {folder}"
            else:
                why = f"{consumer} links neither {folder} nor a module that depends on it"
            problems.append(f'{where}: includes "{included}" but {why}')
        elif private and folder != own and folder != tested:
            problems.append(f'{where}: includes "{included}", a private header of {folder}')
        elif private and is_public_header:
            problems.append(f'{where}: public header includes the private header "{included}"')


QT_HEADER_RE = re.compile(r"^(Qt\w*/|Q[A-Z]\w*$|qcoro/)")
INCLUDE_DIRS_RE = re.compile(r"\btarget_include_directories\s*\(\s*(\w+)([^)]*)\)")


def check_transport_proxy(root, app_dir, modules, problems):
    proxy = root / "transport_proxy"
    cmake = proxy / "CMakeLists.txt"
    if not cmake.is_file():
        return
    text = strip_cmake_comments(cmake.read_text())
    roots, public = [], []
    for m in INCLUDE_DIRS_RE.finditer(text):
        dirs = [proxy / w.replace("${CMAKE_CURRENT_SOURCE_DIR}/", "") for w in m.group(2).split()
                if w.startswith("${CMAKE_CURRENT_SOURCE_DIR}")]
        roots += dirs
        if m.group(1) == "quorvell_transport_ffi":
            public += dirs
    allowed = closure(modules, linked_modules([cmake], modules))
    for path in sources(proxy):
        is_public = any(is_within(path, d) for d in public)
        text = path.read_text(errors="replace")
        for match in INCLUDE_RE.finditer(text):
            included = match.group(1)
            quoted = match.group(0).rstrip().endswith('"')
            where = f"{path.relative_to(root)}:{text.count(chr(10), 0, match.start()) + 1}"
            if QT_HEADER_RE.match(included):
                problems.append(f'{where}: includes the Qt header "{included}"; the transport library has no Qt')
                continue
            target = relative_target(path, included)
            if target is not None:
                if not is_within(target, proxy):
                    problems.append(f'{where}: relative include "{included}" leaves transport_proxy/')
                    continue
                found = target if target.is_file() else None
            else:
                found = next((d / included for d in ([path.parent] if quoted else []) + roots
                              if (d / included).is_file()), None)
            if found is None:
                folder = included.partition("/")[0]
                if folder in modules and (app_dir / included).is_file() and folder not in allowed:
                    problems.append(f'{where}: includes "{included}" of quorvell_app/, which transport_proxy '
                                    "does not link")
                continue
            if is_public and not any(is_within(found, d) for d in public):
                problems.append(f'{where}: the public header includes "{included}", which is not in its '
                                "public include folder")


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent).resolve()
    app_dir = root / "quorvell_app"
    modules = read_modules(app_dir)
    problems = []

    cycle = find_cycle(modules)
    if cycle:
        problems.append("quorvell_app: module dependency cycle " + " -> ".join(cycle))

    for name in sorted(modules):
        allowed = closure(modules, modules[name])
        for path in sources(app_dir / name):
            check_file(path, root, app_dir, name, allowed, modules, problems)

    check_transport_proxy(root, app_dir, modules, problems)

    consumers = []  # (label, files, modules they may include, module they test)
    host = root / "macos_host"
    if host.is_dir():
        consumers.append(("macos_host", sources(host), linked_modules([host / "CMakeLists.txt"], modules), None))
    for folder in sorted(p for p in (root / "tests").glob("*") if (p / "CMakeLists.txt").is_file()):
        linked = linked_modules([folder / "CMakeLists.txt"], modules)
        tested = folder.name if folder.name in modules else None
        consumers.append((str(folder.relative_to(root)), sources(folder), linked, tested))
    for kind in ("bench", "fuzz"):
        for src in sorted((root / kind).glob(f"*_{kind}.cpp")):
            stem = src.name[: -len(".cpp")]
            default = ()
            if kind == "bench" and not (root / kind / f"{stem}.cmake").exists():
                default = {stem[: -len("_bench")]} & set(modules)
            linked = linked_modules([root / kind / f"{stem}.cmake"], modules, default)
            consumers.append((f"{kind}/{stem}", [src], linked, None))
    for label, files, linked, tested in consumers:
        allowed = closure(modules, linked)
        for path in files:
            home = root / (label.split("/")[0] if label.startswith(("bench/", "fuzz/")) else label)
            check_file(path, root, app_dir, None, allowed, modules, problems, label, tested, home)

    for p in problems:
        print(p)
    if problems:
        print(f"check_layering: {len(problems)} finding(s)")
        return 1
    print(f"check_layering: {len(modules)} modules, includes follow the declared dependencies")
    return 0


if __name__ == "__main__":
    sys.exit(main())
