#!/usr/bin/env bash
# Builds the module into a virtual environment and runs the whole test suite:
# the C++ unit tests (tests/cpp, through CTest) and the Python tests (tests/, through pytest).
# Extra arguments go to pytest. See tools/_env.sh for PYTHON and TALLOWMERE_CMAKE_DEFINES.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

step="setting up the virtual environment"
summary_done=0
on_exit() {
    local rc=$?
    if ((rc != 0 && !summary_done)); then
        echo "tools/test.sh: FAILED while $step (exit status $rc)" >&2
    fi
}
trap on_exit EXIT

tm_setup_venv
step="building the module"
tm_build_module

# C++ unit tests: standalone configure, no Python involved.
cpp_status="skipped (no tests/cpp/test_*.cpp)"
shopt -s nullglob
cpp_sources=(tests/cpp/test_*.cpp)
shopt -u nullglob
if ((${#cpp_sources[@]})); then
    # One tree per interpreter tag, so that runs for several interpreters can go side by side.
    cpp_build="build/cpp-tests-$TM_TAG$TM_VARIANT"
    cpp_defines=(-DTALLOWMERE_MODULE=OFF -DTALLOWMERE_CPP_TESTS=ON)
    for name in TALLOWMERE_WERROR TALLOWMERE_SANITIZE TALLOWMERE_TSAN; do
        cpp_defines+=("-D$name=${TM_DEFINES[$name]}")
    done
    step="building the C++ unit tests"
    tm_log "building the C++ unit tests in $cpp_build"
    cmake -S . -B "$cpp_build" -G Ninja "${cpp_defines[@]}"
    cmake --build "$cpp_build"
    step="running the C++ unit tests"
    tm_log "running the C++ unit tests"
    ctest --test-dir "$cpp_build" --output-on-failure --no-tests=error
    cpp_status="passed (${#cpp_sources[@]} executables)"
else
    tm_log "no C++ unit tests under tests/cpp; skipping that step"
fi

step="running pytest"
tm_log "running pytest with $TM_TAG"
pytest_rc=0
# PyPy 7.3 now and then crashes (a segmentation fault) while pytest rewrites a test module's
# asserts at collection, also on trees before this one; plain asserts decide alike, with
# shorter messages.
assert_mode=()
[[ "$TM_TAG" == pypy-* ]] && assert_mode=(--assert=plain)
tm_run_python -m pytest tests -q -p no:cacheprovider "${assert_mode[@]}" "$@" || pytest_rc=$?
summary_done=1

case "$pytest_rc" in
0) ;;
5)
    echo "tools/test.sh: FAILED: pytest collected no tests" >&2
    exit 1
    ;;
*)
    echo "tools/test.sh: FAILED: pytest exited with status $pytest_rc ($TM_TAG)" >&2
    exit "$pytest_rc"
    ;;
esac

echo "tools/test.sh: OK ($TM_TAG): C++ unit tests $cpp_status; pytest passed"
