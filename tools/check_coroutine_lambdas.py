#!/usr/bin/env python3
"""Finds capturing lambdas written inside a co_await expression.

GCC 12 copies such a lambda bit by bit into the coroutine frame and then
destroys both copies: whatever it captured by value is released twice (a
QByteArray or shared_ptr capture frees its data while the callee still uses
it). Naming the lambda first is safe:

    std::function<Result()> job = [bytes] { ... };
    co_await worker.run<Result>(std::move(job));

Checks the C++ sources of quorvell_app/, macos_host/, transport_proxy/,
tests/, bench/ and fuzz/. A lambda without captures ([]) is allowed.

Usage: tools/check_coroutine_lambdas.py [repository root]. Exit status 1 on a finding.
"""

import re
import sys
from pathlib import Path

FOLDERS = ("quorvell_app", "macos_host", "transport_proxy", "tests", "bench", "fuzz")
SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
# A lambda introducer with captures where an expression starts: after "(",
# "," or "{" (an argument or an initialiser), followed by its parameters or body.
LAMBDA_RE = re.compile(r"[(,{]\s*\[([^\[\]]+)\]\s*(?:\(|\{|mutable\b|->)")
CO_AWAIT_RE = re.compile(r"\bco_await\b")


def strip_comments_and_strings(text):
    """Blanks comments and string/character literals, keeping line breaks."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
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
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                j = n if end < 0 else end + len(m.group(1)) + 2
                out.append(re.sub(r"[^\n]", " ", text[i:j]))
                i = j
            else:
                out.append(c)
                i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def statement_after(text, start):
    """The text from start to the ";" that ends its statement (or the block)."""
    depth, i = 0, start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                break
        elif c == ";" and depth == 0:
            break
        i += 1
    return text[start:i]


def findings(root):
    for folder in FOLDERS:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            text = strip_comments_and_strings(path.read_text(errors="replace"))
            for m in CO_AWAIT_RE.finditer(text):
                stmt = statement_after(text, m.end())
                for lm in LAMBDA_RE.finditer(stmt):
                    line = text.count("\n", 0, m.end() + lm.start()) + 1
                    yield f"{path.relative_to(root)}:{line}: lambda capturing [{lm.group(1).strip()}] inside co_await"


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    found = list(findings(root))
    for f in found:
        print(f)
    if found:
        print("Name the lambda in a local before the co_await (GCC 12 destroys it twice).")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
