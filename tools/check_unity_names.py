#!/usr/bin/env python3
"""Finds file-local names defined in two sources of one build target.

Unity builds compile the sources of a target together, several to a
translation unit. A name with internal linkage defined in two of them is then
defined twice in one unit: the build breaks, or, for overloads that happen to
differ, silently calls the other file's helper. Which sources share a unit
depends on the batch, so a collision may stay hidden until files are added.
Helpers used by two sources belong in a private header (*_p.h); two helpers
that merely share a name get different names.

A name is file-local when it is defined at namespace scope
  - inside an anonymous namespace (functions, variables, classes, enums),
  - as a static function or variable,
  - as a const or constexpr variable that is neither extern nor inline.
Members of classes, locals of functions, declarations without a definition,
operators, type aliases and macro invocations (ALL_CAPS, such as TEST) are not
names of this kind. This is a heuristic over the brace structure, not a C++
parser: comments, literals and preprocessor lines are blanked first.

Targets checked: each quorvell_module of quorvell_app/, and every
add_library / add_executable / quorvell_test target declared in the
CMakeLists.txt of macos_host/, transport_proxy/ and each folder of tests/
(a target's sources are the .cpp/.cc/.mm files its call lists).

Usage: tools/check_unity_names.py [repository root]. Exit status 1 on a finding.
"""

import re
import sys
from collections import defaultdict
from pathlib import Path

SOURCE_SUFFIXES = (".cpp", ".cc", ".mm")
TARGET_CALL_RE = re.compile(r"\b(quorvell_module|quorvell_test|add_library|add_executable)\s*\(([^)]*)\)", re.DOTALL)
TARGET_KEYWORDS = {"STATIC", "SHARED", "OBJECT", "MODULE", "INTERFACE", "SOURCES", "EXCLUDE_FROM_ALL", "WIN32"}
IDENT = r"[A-Za-z_]\w*"
MACRO_RE = re.compile(r"^[A-Z][A-Z0-9_]*$")
NOT_NAMES = {
    "const", "constexpr", "constinit", "static", "inline", "volatile", "mutable", "unsigned", "signed", "long",
    "short", "int", "char", "bool", "float", "double", "void", "auto", "struct", "class", "enum", "union",
    "typename", "template", "noexcept", "override", "final", "decltype", "return", "operator", "thread_local",
}


def blank(text):
    """Blanks comments, string and character literals and preprocessor lines,
    keeping every line break so offsets still give line numbers."""
    out, i, n = [], 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            j = i
            while True:  # a directive runs on over escaped line breaks
                e = text.find("\n", j)
                if e < 0:
                    e = n
                    break
                if text[e - 1] == "\\":
                    j = e + 1
                    continue
                break
            out.append(re.sub(r"[^\n]", " ", text[i:e]))
            i = e
            continue
        if c == "\n":
            at_line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                j = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
                i = j
            else:
                out.append(c)
                i += 1
        elif c == "'" and i > 0 and text[i - 1].isalnum() and re.match(r"[0-9A-Fa-f]", text[i + 1:i + 2] or " "):
            out.append(c)  # a digit separator: 1'000'000
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def top_level(text, stop_chars):
    """Index of the first of stop_chars outside (), [] and <> nesting, or -1."""
    depth = 0
    for k, ch in enumerate(text):
        if depth == 0 and ch in stop_chars:
            return k
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
    return -1


def strip_prefixes(stmt):
    """Drops leading macro invocations, attributes and template headers; returns (text, offset)."""
    offset = 0
    while True:
        s = stmt[offset:]
        lead = len(s) - len(s.lstrip())
        s = s.lstrip()
        m = re.match(r"\[\[.*?\]\]", s, re.DOTALL)
        if not m:
            m = re.match(r"template\s*<", s)
            if m:
                depth, k = 0, m.end() - 1
                while k < len(s):
                    depth += {"<": 1, ">": -1}.get(s[k], 0)
                    k += 1
                    if depth == 0:
                        break
                offset += lead + k
                continue
        if not m:
            m = re.match(r"([A-Z][A-Z0-9_]*)\b\s*(\((?:[^()]|\([^()]*\))*\))?", s)
            if m and MACRO_RE.match(m.group(1)) and s[m.end():].strip():
                offset += lead + m.end()
                continue
            m = None
        if not m:
            return stmt[offset:], offset
        offset += lead + m.end()


def declared_name(decl):
    """(name, offset) of the last identifier of a declarator text, or None."""
    names = [m for m in re.finditer(IDENT, decl) if m.group(0) not in NOT_NAMES]
    if not names:
        return None
    m = names[-1]
    before = decl[:m.start()].rstrip()
    if before.endswith("::") or before.endswith("~"):
        return None  # a member defined out of its class
    return m.group(0), m.start()


def definitions(text):
    """(name, line, kind) of every file-local name defined in a C++ source."""
    code = blank(text)
    found = []
    # scope stack entries: "ns", "anon", "class", "block"; names of the
    # named namespaces alongside (names in different namespaces never meet)
    stack = []
    ns_names = []
    start = 0  # where the current namespace-scope statement began

    pending_ns = []

    def at_namespace_scope():
        return all(s in ("ns", "anon") for s in stack)

    def in_anon():
        return "anon" in stack

    def record(name, offset, kind):
        if MACRO_RE.match(name) or name in NOT_NAMES:
            return
        qualified = "::".join([n for n in ns_names if n] + [name])
        found.append((qualified, code.count("\n", 0, offset) + 1, kind))

    def consider(stmt_begin, stmt_end, ends_with_brace):
        """A namespace-scope statement; returns the kind of the brace it opens."""
        raw = code[stmt_begin:stmt_end]
        stmt, off = strip_prefixes(raw)
        base = stmt_begin + off
        flat = " ".join(stmt.split())
        if ends_with_brace:
            if re.search(r"\bnamespace\s*$", flat) or re.search(r"\bnamespace\s+inline\s*$", flat):
                return "anon"
            named = re.search(r"\bnamespace\s+([\w:]+)\s*$", flat)
            if named:
                pending_ns.append(named.group(1))
                return "ns"
            if re.match(r'extern\s*""\s*$', flat):
                pending_ns.append("")
                return "ns"
        if not flat or flat.startswith(("using ", "typedef ", "friend ", "static_assert", "extern ", "namespace ")):
            return "block" if ends_with_brace else None
        words = flat.split()
        is_static = words[0] == "static" or words[:2] in (["inline", "static"], ["constexpr", "static"])
        cls = re.match(r"(?:(?:static|inline|const|constexpr)\s+)*(class|struct|union|enum(?:\s+class|\s+struct)?)\b",
                       flat)
        if cls:
            head = stmt
            if ends_with_brace:
                m = re.search(r"\b(?:class|struct|union|enum)\b(?:\s+(?:class|struct))?\s+(?:\[\[.*?\]\]\s*)?(%s)"
                              % IDENT, head)
                if m and in_anon() and top_level(head[:m.start()], "=") < 0:
                    record(m.group(1), base + m.start(1), "type")
                return "class"
            # "struct Foo;" declares; "static struct Foo x;" falls through as a variable
            if not is_static:
                return None
        eq = top_level(stmt, "=")
        decl = stmt if eq < 0 else stmt[:eq]
        paren = top_level(decl, "(")
        brace_init = ends_with_brace and eq < 0 and paren < 0
        if paren >= 0 and eq < 0:
            # A function: a definition when a body follows
            if not ends_with_brace:
                return None
            got = declared_name(decl[:paren])
            if got and (in_anon() or is_static) and not got[0].startswith("operator"):
                if "operator" not in decl[:paren].split()[-1:]:
                    record(got[0], base + got[1], "function")
            return "block"
        # A variable (maybe initialised with braces or a lambda)
        target = decl
        bracket = top_level(target, "[")
        if bracket >= 0:
            target = target[:bracket]
        got = declared_name(target)
        if got:
            const_var = re.search(r"\b(const|constexpr|constinit)\b", target) and not re.search(
                r"\b(extern|inline)\b", target) and not re.search(r"\bconst\s*[&*]", target)
            local = in_anon() or is_static or bool(const_var)
            is_definition = eq >= 0 or brace_init or flat.endswith("}") or not ends_with_brace
            if local and is_definition and not re.search(r"\bextern\b", target):
                record(got[0], base + got[1], "variable")
        return "block" if ends_with_brace else None

    i, n = 0, len(code)
    while i < n:
        c = code[i]
        if c == "{":
            if at_namespace_scope():
                kind = consider(start, i, True)
                stack.append(kind or "block")
                ns_names.append(pending_ns.pop() if kind == "ns" else None)
                if stack[-1] in ("ns", "anon"):
                    start = i + 1
            else:
                stack.append("block")
                ns_names.append(None)
        elif c == "}":
            if stack:
                stack.pop()
                ns_names.pop()
            if at_namespace_scope():
                # the end of a namespace, or of a body/initialiser whose
                # statement may go on ("};", "} kValue;")
                start = i + 1
        elif c == ";":
            if at_namespace_scope():
                consider(start, i, False)
                start = i + 1
        i += 1
    return found


def strip_cmake_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


GLOB_RE = re.compile(r"\bfile\s*\(\s*GLOB(_RECURSE)?\s+(\w+)([^)]*)\)")
SET_RE = re.compile(r"\bset\s*\(\s*(\w+)([^)]*)\)")


def targets(cmake):
    """(target name, [source paths]) declared in one CMakeLists.txt; source
    lists made with file(GLOB ...) or set(...) are expanded."""
    out = []
    folder = cmake.parent
    text = strip_cmake_comments(cmake.read_text())
    variables = {}
    for m in GLOB_RE.finditer(text):
        found = []
        for pattern in m.group(3).split():
            if pattern in ("CONFIGURE_DEPENDS", "LIST_DIRECTORIES", "RELATIVE"):
                continue
            pattern = pattern.replace("${CMAKE_CURRENT_SOURCE_DIR}/", "").replace("${CMAKE_CURRENT_SOURCE_DIR}", "")
            if "$" in pattern:
                continue
            found += [str(p) for p in sorted(folder.rglob(pattern) if m.group(1) else folder.glob(pattern))]
        variables[m.group(2)] = found
    for m in SET_RE.finditer(text):
        variables.setdefault(m.group(1), m.group(2).split())
    for m in TARGET_CALL_RE.finditer(text):
        words = m.group(2).split()
        if not words:
            continue
        name = ("quorvell_" + words[0]) if m.group(1) == "quorvell_module" else words[0]
        expanded = []
        for w in words[1:]:
            v = re.fullmatch(r"\$\{(\w+)\}", w)
            expanded += variables.get(v.group(1), []) if v else [w]
        srcs = []
        for w in expanded:
            if w in TARGET_KEYWORDS or "$" in w or not w.endswith(SOURCE_SUFFIXES):
                continue
            p = folder / w
            if p.is_file():
                srcs.append(p)
        out.append((f"{folder.name}:{name}", srcs))
    return out


def collect_targets(root):
    result = []
    app = root / "quorvell_app"
    for cmake in sorted(app.glob("*/CMakeLists.txt")):
        result += targets(cmake)
    for folder in ("macos_host", "transport_proxy"):
        cmake = root / folder / "CMakeLists.txt"
        if cmake.is_file():
            result += targets(cmake)
    for cmake in sorted((root / "tests").glob("**/CMakeLists.txt")):
        result += targets(cmake)
    return result


def check(root):
    problems = []
    cache = {}
    for label, srcs in collect_targets(root):
        where = defaultdict(list)
        for src in sorted(set(srcs)):
            if src not in cache:
                cache[src] = definitions(src.read_text(errors="replace"))
            seen = set()
            for name, line, kind in cache[src]:
                if name not in seen:
                    seen.add(name)
                    where[name].append((src, line, kind))
        for name in sorted(where):
            places = where[name]
            if len(places) > 1:
                listed = ", ".join(f"{p.relative_to(root)}:{line}" for p, line, _ in places)
                problems.append(f"{label}: file-local {places[0][2]} {name} is defined in {len(places)} sources: "
                                f"{listed}")
    return problems


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent).resolve()
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check_unity_names: {len(problems)} finding(s); move shared helpers into a private header "
              "(*_p.h) or rename one of them")
        return 1
    print("check_unity_names: no file-local name is defined twice in one target")
    return 0


if __name__ == "__main__":
    sys.exit(main())
