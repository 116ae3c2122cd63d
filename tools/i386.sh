#!/usr/bin/env bash
# Builds and tests tallowmere on 32-bit x86 (i386) Linux, with CPython 3.11 and PyPy 7.3,
# inside a Debian bookworm i386 chroot. Run as root on a 64-bit x86 Debian host:
#
#   bash tools/i386.sh [--if-possible] [--fresh] [-- PYTEST-ARGS...]
#
# The root lives outside the clone, at $TALLOWMERE_CACHE/i386-root (default
# /var/cache/tallowmere/i386-root), so that every clone reuses it. First run: installs
# debootstrap on the host if missing, creates the root file system, installs the toolchain and
# both interpreters into it and gives each a venv with pytest and hypothesis from pip; later
# runs reuse it (marker files record each completed step; an incomplete root is set up again).
#
# Every run copies the working tree (tracked and untracked, not ignored files) into the root,
# then inside it: builds and runs the C++ unit tests (CTest), and for each interpreter builds
# the module with -Werror, installs it into the venv and runs pytest on tests/. One result line
# per interpreter, e.g. "i386 cpython-3.11: 120 passed, 0 failed, 3 skipped", then the
# compiler warnings, if any. Exits non-zero if any step failed. The machinery is shared with
# tools/unstable.sh (tools/_chroot.sh).
#
#   --if-possible  when this machine cannot do it (not root, not an x86 Debian host, no
#                  network to the Debian mirror for the first setup, chroot, mounting or i386
#                  binaries not possible, setup of the root failed), print why and exit 0;
#                  failing tests fail in any case
#   --fresh        discard the root file system and set it up again
#   --bench        run the benchmark suite (benchmarks/run.sh) with the root's PyPy instead of
#                  the tests; the arguments after -- go to benchmarks/bench.py, and the results
#                  file lands in benchmarks/results/pypy-<version>-<root>.json
#
# Environment: TALLOWMERE_CACHE, TALLOWMERE_I386_ROOT (the root's place), TALLOWMERE_I386_MIRROR
# (the Debian archive; default: the one apt's sources name, see tools/_mirror.sh, which also
# gives the security archive).
set -euo pipefail

TMC_NAME=i386
TMC_ARCH=i386
TMC_SUITES=(bookworm bookworm-updates)
TMC_SECURITY_SUITE=bookworm-security
TMC_HOST_MACHINES='^(x86_64|i[3-6]86)$'
# The programs in the root see a 32-bit machine (uname -m is i686), as on i386 hardware.
TMC_SETARCH=i686
TMC_ELF="1 3 32-bit x86"
TMC_APT_PACKAGES=(g++ cmake ninja-build python3-dev python3-venv pypy3 pypy3-dev pypy3-venv
    ca-certificates)
TMC_NEWEST_GXX=0
TMC_PIP_PACKAGES=("pytest>=7" hypothesis "scikit-build-core>=0.10")
TMC_INTERPRETERS=(/usr/bin/python3 /usr/bin/pypy3)

# shellcheck source-path=SCRIPTDIR source=_chroot.sh
source "$(dirname "${BASH_SOURCE[0]}")/_chroot.sh"
