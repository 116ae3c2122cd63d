#!/usr/bin/env bash
# Runs the thread tests under ThreadSanitizer: the module and the C++ unit tests compiled with
# -fsanitize=thread (TALLOWMERE_TSAN=ON) on a free-threaded CPython 3.13 configured with
# --with-thread-sanitizer, then `pytest -m threads` (see tests/conftest.py for what carries the
# marker).
#
#   bash tools/tsan.sh [--] [PYTEST-ARGS...]
#
# The interpreter is built once and cached by tools/freethreaded.sh --tsan (under
# $TALLOWMERE_CACHE); its build needs root and the Debian mirror. The only suppressions are
# CPython's own for free-threaded builds, copied from the interpreter's sources beside it. Every
# process writes its reports under build/tsan-reports; any report fails the run, and so does
# anything that keeps it from running (no compiler with ThreadSanitizer, no interpreter).
#
# Environment: TSAN_OPTIONS is added after the options below (so it may override them); those
# of tools/test.sh and tools/freethreaded.sh.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=_env.sh disable=SC1091
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

[[ "${1:-}" == -- ]] && shift

t0=$SECONDS
# The module is compiled by ${CXX:-c++} and must share the interpreter's sanitizer runtime, so
# that compiler has to build and run a program with it here (GCC's libtsan, as the interpreter's
# cc uses).
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf '%s\n' '#include <thread>' 'int main() { std::thread t([] {}); t.join(); }' >"$probe/probe.cpp"
if ! ${CXX:-c++} -fsanitize=thread -o "$probe/probe" "$probe/probe.cpp" >"$probe/log" 2>&1 ||
    ! "$probe/probe" >>"$probe/log" 2>&1; then
    cat "$probe/log" >&2
    tm_die "${CXX:-c++} cannot build and run a program with -fsanitize=thread here"
fi

# Not --if-possible: an interpreter that cannot be built fails the run.
bash "$TM_ROOT/tools/freethreaded.sh" --build-only --tsan
prefix="${TALLOWMERE_FT_PREFIX:-$TM_CACHE/python3.13t-tsan}"
python="$prefix/bin/python3.13t"
suppressions="$prefix/share/tsan-suppressions.txt"
[[ -x "$python" && -s "$suppressions" ]] || tm_die "no $python with $suppressions"

reports="$TM_ROOT/build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# exitcode: a process that reported ends with that status; halt_on_error stays off so that one
# run shows every report (the files below fail the run in any case).
export TSAN_OPTIONS="suppressions=$suppressions exitcode=66 halt_on_error=0 second_deadlock_stack=1 log_path=$reports/report${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
tm_log "TSAN_OPTIONS=$TSAN_OPTIONS"

rc=0
PYTHON="$python" TALLOWMERE_CMAKE_DEFINES="TALLOWMERE_TSAN=ON ${TALLOWMERE_CMAKE_DEFINES:-}" \
    bash "$TM_ROOT/tools/test.sh" -m threads --durations=10 "$@" || rc=$?

shopt -s nullglob
found=("$reports"/report.*)
shopt -u nullglob
if ((${#found[@]})); then
    for f in "${found[@]}"; do
        echo "==== ThreadSanitizer report $f"
        cat "$f"
    done
    echo "tools/tsan.sh: FAILED: ${#found[@]} process(es) reported under ThreadSanitizer" \
        "($((SECONDS - t0)) s)" >&2
    exit 1
fi
if ((rc != 0)); then
    echo "tools/tsan.sh: FAILED: tools/test.sh exited with status $rc ($((SECONDS - t0)) s)" >&2
    exit "$rc"
fi
echo "tools/tsan.sh: OK: C++ unit tests and the thread tests ran under ThreadSanitizer with no" \
    "report ($((SECONDS - t0)) s)"
