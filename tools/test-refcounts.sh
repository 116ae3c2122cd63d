#!/usr/bin/env bash
# Runs the whole test suite (tools/test.sh) under a debug build of CPython with the reference
# leak check on: every test body is measured with sys.gettotalrefcount, re-run while its count
# grew, and fails if the count grows on every run (see tests/refcount_check.py).
# The module is built against the debug interpreter's headers with CMAKE_BUILD_TYPE=Debug, so
# the assertions in CPython's inline functions and in the module are compiled in.
#
#   bash tools/test-refcounts.sh [--if-possible] [PYTEST-ARGS...]
#
# Uses Debian's debug interpreter (python3.N-dbg, N the minor version of /usr/bin/python3);
# installs it with apt-get when it is missing and this runs as root.
#
#   --if-possible  when no debug interpreter is there and it cannot be installed, print why
#                  and exit 0
#
# Environment: TALLOWMERE_DEBUG_PYTHON (the debug interpreter to use, e.g. python3.11-dbg),
# TALLOWMERE_REFCOUNT_RERUNS (extra runs of a test whose count grew, default 3), and those of
# tools/test.sh; CMAKE_BUILD_TYPE in TALLOWMERE_CMAKE_DEFINES overrides Debug.
set -euo pipefail

IF_POSSIBLE=0
if [[ "${1:-}" == "--if-possible" ]]; then
    IF_POSSIBLE=1
    shift
fi

cannot() {
    if ((IF_POSSIBLE)); then
        echo "tools/test-refcounts.sh: skipped, no debug build of CPython here: $*"
        exit 0
    fi
    echo "tools/test-refcounts.sh: error: $*" >&2
    exit 1
}

default_debug_python() {
    local minor=11
    if [[ -x /usr/bin/python3 ]]; then
        minor="$(/usr/bin/python3 -I -c 'import sys; print(sys.version_info[1])')" || minor=11
    fi
    echo "python3.$minor-dbg"
}

python="${TALLOWMERE_DEBUG_PYTHON:-$(default_debug_python)}"

if ! command -v "$python" >/dev/null; then
    # Debian names the package after the command: python3.N-dbg.
    [[ "$(basename "$python")" =~ ^python(3\.[0-9]+)-dbg$ ]] ||
        cannot "$python not found, and it is not a Debian package name to install"
    version="${BASH_REMATCH[1]}"
    [[ $(id -u) -eq 0 ]] || cannot "$python not found, and installing it needs root"
    command -v apt-get >/dev/null || cannot "$python not found, and there is no apt-get"
    echo "==> installing python$version-dbg with apt-get"
    packages=("python$version-dbg" "python$version-dev" "python$version-venv")
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}"; } ||
        cannot "apt-get could not install ${packages[*]}"
    command -v "$python" >/dev/null || cannot "$python still not found after installing it"
fi

"$python" -I -c 'import sys; sys.exit(not hasattr(sys, "gettotalrefcount"))' ||
    cannot "$python is not a debug build (it has no sys.gettotalrefcount)"

echo "==> reference leak check with $python ($("$python" -I -c 'import sys; print(sys.version.split()[0])'))"
export PYTHON="$python" TALLOWMERE_CHECK_REFCOUNTS=1
export TALLOWMERE_CMAKE_DEFINES="CMAKE_BUILD_TYPE=Debug${TALLOWMERE_CMAKE_DEFINES:+ $TALLOWMERE_CMAKE_DEFINES}"
exec bash "$(dirname "${BASH_SOURCE[0]}")/test.sh" "$@"
