#!/usr/bin/env bash
# Runs tools/test.sh once per supported interpreter found on this machine: CPython 3.10-3.13
# (on PATH as python3.X, or under pyenv) and PyPy (pypy3). Prints one result line each and
# fails if any run failed. Interpreters that are not installed are reported and skipped.
# Extra arguments go to pytest. TALLOWMERE_MATRIX_SKIP lists names to leave out (e.g.
# "cpython-3.11" when that one has just run); TALLOWMERE_MATRIX_ONLY, when set, lists the only
# names to run (e.g. "cpython-3.12 pypy3").
set -uo pipefail

# tm_find_cpython; _env.sh also moves to the root of the clone.
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

declare -a names=() interpreters=()
for v in 3.10 3.11 3.12 3.13; do
    if py="$(tm_find_cpython "$v")"; then
        names+=("cpython-$v")
        interpreters+=("$py")
    else
        echo "test-matrix: cpython-$v not installed; skipped"
    fi
done
if command -v pypy3 >/dev/null; then
    names+=("pypy3")
    interpreters+=("$(command -v pypy3)")
else
    echo "test-matrix: pypy3 not installed; skipped"
fi

declare -a results=()
failed=0
for i in "${!interpreters[@]}"; do
    if [[ " ${TALLOWMERE_MATRIX_SKIP:-} " == *" ${names[$i]} "* ]]; then
        results+=("${names[$i]}: left out (TALLOWMERE_MATRIX_SKIP)")
        continue
    fi
    if [[ -n "${TALLOWMERE_MATRIX_ONLY:-}" && " $TALLOWMERE_MATRIX_ONLY " != *" ${names[$i]} "* ]]; then
        continue
    fi
    echo "== test-matrix: ${names[$i]} (${interpreters[$i]})"
    if PYTHON="${interpreters[$i]}" bash tools/test.sh "$@"; then
        results+=("${names[$i]}: passed")
    else
        results+=("${names[$i]}: FAILED")
        failed=1
    fi
done

echo "== test-matrix summary"
printf '  %s\n' "${results[@]}"
exit "$failed"
