#!/usr/bin/env bash
# Fails when a C++ source or header under version control differs from what
# clang-format (the repository's .clang-format) makes of it. Runs one
# clang-format per core. With --fix, formats the files in place instead.
#   tools/format_check.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."

fmt=$(command -v clang-format || command -v clang-format-14 || true)
if [ -z "$fmt" ]; then
    echo "format_check: clang-format not installed (see scripts/setup)" >&2
    exit 1
fi

mode=(--dry-run -Werror)
if [ "${1:-}" = "--fix" ]; then mode=(-i); fi

# Generated code and test vectors are not ours to format.
git ls-files -z -- '*.cpp' '*.h' '*.hpp' \
    ':!:tools/vectors/**' ':!:tests/vectors/**' \
    | xargs -0 -r -n 16 -P "$(nproc)" "$fmt" --style=file "${mode[@]}" 2>"${TMPDIR:-/tmp}/format_check.$$" || {
    grep -E '^[^ ].*: (error|warning):' "${TMPDIR:-/tmp}/format_check.$$" | sed -E 's/:[0-9]+:[0-9]+: .*//' | sort -u \
        | sed 's/^/format_check: not formatted: /' >&2
    rm -f "${TMPDIR:-/tmp}/format_check.$$"
    echo "format_check: run tools/format_check.sh --fix" >&2
    exit 1
}
rm -f "${TMPDIR:-/tmp}/format_check.$$"
echo "format_check: $(git ls-files -- '*.cpp' '*.h' '*.hpp' | wc -l) files formatted"
