#!/usr/bin/env bash
# Builds and tests tallowmere on Debian unstable (sid, amd64) with Debian's CPython 3.14,
# CPython 3.15 and PyPy 8, compiled by the newest GCC that sid has, inside a chroot. Run as
# root on an x86-64 Debian host:
#
#   bash tools/unstable.sh [--if-possible] [--fresh] [-- PYTEST-ARGS...]
#
# The root lives outside the clone, at $TALLOWMERE_CACHE/unstable-root (default
# /var/cache/tallowmere/unstable-root), so that every clone reuses it. First run: installs
# debootstrap on the host if missing, creates the root file system, installs the default g++,
# the highest-numbered g++-N, cmake, ninja and the interpreters with their -dev and -venv
# packages, and gives each interpreter a venv with pytest, hypothesis and (CPython, where it
# installs) mypy from pip; later runs reuse it (marker files record each completed step; an
# incomplete root is set up again).
#
# Every run copies the working tree (tracked and untracked, not ignored files) into the root,
# then inside it: builds and runs the C++ unit tests (CTest), and for each interpreter builds
# the module with -Werror, installs it into the venv and runs pytest on tests/; where sid's
# default g++ is not the newest GCC, it builds the module with it once more. One result line
# per step, e.g. "unstable cpython-3.14: 120 passed, 0 failed, 3 skipped", then the compiler
# warnings, if any. Exits non-zero if any step failed. The machinery is shared with
# tools/i386.sh (tools/_chroot.sh).
#
#   --if-possible  when this machine cannot do it (not root, not an x86-64 Debian host, no
#                  network to the Debian mirror for the first setup, chroot or mounting not
#                  possible, setup of the root failed), print why and exit 0; failing tests
#                  fail in any case
#   --fresh        discard the root file system and set it up again
#   --bench        run the benchmark suite (benchmarks/run.sh) with the root's PyPy instead of
#                  the tests; the arguments after -- go to benchmarks/bench.py, and the results
#                  file lands in benchmarks/results/pypy-<version>-<root>.json
#
# Environment: TALLOWMERE_CACHE, TALLOWMERE_UNSTABLE_ROOT (the root's place),
# TALLOWMERE_UNSTABLE_MIRROR (the Debian archive; default: the one apt's sources name, see
# tools/_mirror.sh).
set -euo pipefail

TMC_NAME=unstable
TMC_ARCH=amd64
TMC_SUITES=(sid)
TMC_SECURITY_SUITE=
TMC_HOST_MACHINES='^x86_64$'
TMC_SETARCH=
TMC_ELF="2 62 x86-64"
TMC_APT_PACKAGES=(g++ cmake ninja-build python3.14 python3.14-dev python3.14-venv
    python3.15 python3.15-dev python3.15-venv pypy3 pypy3-dev pypy3-venv ca-certificates)
TMC_NEWEST_GXX=1
TMC_PIP_PACKAGES=("pytest>=7" hypothesis "scikit-build-core>=0.10")
TMC_INTERPRETERS=("/usr/bin/python3.14 mypy" "/usr/bin/python3.15 mypy" /usr/bin/pypy3)

# shellcheck source-path=SCRIPTDIR source=_chroot.sh
source "$(dirname "${BASH_SOURCE[0]}")/_chroot.sh"
