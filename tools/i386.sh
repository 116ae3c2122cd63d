#!/usr/bin/env bash
# Builds and tests tallowmere on 32-bit x86 (i386) Linux, with CPython and PyPy, inside a
# Debian bookworm i386 chroot under build/i386-root. Run as root on a 64-bit x86 Debian host:
#
#   bash tools/i386.sh [--if-possible] [--fresh] [-- PYTEST-ARGS...]
#
# First run: installs debootstrap on the host if missing, creates the root file system and
# installs the toolchain and both interpreters into it; later runs reuse it (a marker file is
# written once the setup is complete; without it the setup is redone).
#
# Every run copies the working tree (tracked and untracked, not ignored files) into the root,
# then inside it: builds and runs the C++ unit tests (CTest), and for each interpreter builds
# the module with -Werror and runs pytest on tests/. One result line per interpreter, e.g.
# "i386 cpython-3.11: 120 passed, 0 failed, 3 skipped". Exits non-zero if any step failed.
#
#   --if-possible  when this machine cannot do it (not root, not an x86 Debian host, no
#                  network to the Debian mirror for the first setup, chroot, mounting or i386
#                  binaries not possible, setup of the root failed), print why and exit 0
#   --fresh        discard the root file system and set it up again
#
# Environment: TALLOWMERE_I386_ROOT (default build/i386-root), TALLOWMERE_I386_MIRROR
# (default http://deb.debian.org/debian).
set -euo pipefail

SCRIPT="$(realpath "${BASH_SOURCE[0]}")"
TM_ROOT="$(cd "$(dirname "$SCRIPT")/.." && pwd)"

# The packages the build and the tests need inside the root. CPython's test tools come from
# Debian; PyPy's (not packaged by Debian) are installed with pip into a PyPy venv.
APT_PACKAGES=(g++ cmake ninja-build python3-dev python3-pytest python3-hypothesis
    pypy3 pypy3-dev pypy3-venv ca-certificates)
PYPY_PIP_PACKAGES=("pytest>=7" hypothesis)
PYPY_VENV=/opt/pypy3-venv
# Bumped whenever the setup steps change, so that an older root is brought up to date.
SETUP_FINGERPRINT="setup-2 ${APT_PACKAGES[*]} | ${PYPY_PIP_PACKAGES[*]}"

# --------------------------------------------------------------------------------------------
# Inside the root: build and test. Runs as `bash /work/i386.sh --inside [PYTEST-ARGS...]`.
# --------------------------------------------------------------------------------------------
inside_main() {
    local src=/work/tallowmere out=/work/out
    cd "$src"
    export PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
    local rc=0
    local -a results=()

    echo "== i386: $(uname -m) userland $(dpkg --print-architecture), $(g++ --version | head -n 1)"
    g++ -x c++ -std=c++20 - -o /tmp/lockfree <<'EOF'
#include <atomic>
#include <cstdint>
#include <cstdio>
int main() {
    std::printf("i386: sizeof(long)=%zu sizeof(void*)=%zu; std::atomic<std::uint64_t> "
                "is_always_lock_free=%d is_lock_free=%d; alignof(std::uint64_t)=%zu "
                "alignof(std::atomic<std::uint64_t>)=%zu\n",
                sizeof(long), sizeof(void*), (int)std::atomic<std::uint64_t>::is_always_lock_free,
                (int)std::atomic<std::uint64_t>{}.is_lock_free(), alignof(std::uint64_t),
                alignof(std::atomic<std::uint64_t>));
}
EOF
    /tmp/lockfree

    # C++ unit tests: standalone configure, no Python involved.
    local cpp_line="i386 c++ unit tests: none under tests/cpp"
    if compgen -G 'tests/cpp/test_*.cpp' >/dev/null; then
        local b="$out/build/cpp-tests"
        echo "== i386: building the C++ unit tests"
        if cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_MODULE=OFF \
            -DTALLOWMERE_CPP_TESTS=ON -DTALLOWMERE_WERROR=ON -DTALLOWMERE_SANITIZE=OFF \
            >"$out/cpp-configure.log" 2>&1 &&
            cmake --build "$b" --clean-first 2>&1 | tee "$out/cpp-build.log"; then
            echo "== i386: running the C++ unit tests"
            if ctest --test-dir "$b" --output-on-failure --no-tests=error; then
                cpp_line="i386 c++ unit tests: passed"
            else
                cpp_line="i386 c++ unit tests: FAILED"
                rc=1
            fi
        else
            cat "$out/cpp-configure.log"
            cpp_line="i386 c++ unit tests: BUILD FAILED"
            rc=1
        fi
    fi
    results+=("$cpp_line")

    local spec build_py test_py line
    for spec in "/usr/bin/python3 /usr/bin/python3" "/usr/bin/pypy3 $PYPY_VENV/bin/python"; do
        read -r build_py test_py <<<"$spec"
        line="$(inside_interpreter "$build_py" "$test_py" "$@")" || rc=1
        results+=("$line")
    done

    echo "== i386 results"
    printf '%s\n' "${results[@]}"
    return "$rc"
}

# Builds the module for one interpreter and runs pytest with it. Prints the result line on
# stdout (everything else goes to stderr); non-zero when the build or a test failed.
inside_interpreter() {
    local build_py="$1" test_py="$2"
    shift 2
    local tag suffix
    tag="$("$build_py" -c 'import sys; v = sys.version_info; print(f"{sys.implementation.name}-{v[0]}.{v[1]}")')"
    suffix="$("$build_py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
    local b="$out/build/$tag" site="$out/site/$tag"
    {
        echo "== i386 $tag: configuring and building the module ($("$build_py" -VV | tr '\n' ' '))"
        local -a impl=()
        [[ "$tag" == pypy-* ]] && impl=(-DPython_FIND_IMPLEMENTATIONS=PyPy)
        if ! cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_MODULE=ON \
            -DTALLOWMERE_CPP_TESTS=OFF -DTALLOWMERE_WERROR=ON -DTALLOWMERE_SANITIZE=OFF \
            "-DPython_EXECUTABLE=$build_py" "${impl[@]}" >"$out/$tag-configure.log" 2>&1; then
            cat "$out/$tag-configure.log"
            echo "i386 $tag: BUILD FAILED (cmake configure)" >&3
            return 1
        fi
        # Whole rebuild, so that every run shows the compiler's full verdict on the sources.
        if ! cmake --build "$b" --clean-first 2>&1 | tee "$out/$tag-build.log"; then
            echo "i386 $tag: BUILD FAILED" >&3
            return 1
        fi
        if grep -q 'warning:' "$out/$tag-build.log"; then
            echo "i386 $tag: compiler warnings:"
            grep 'warning:' "$out/$tag-build.log"
        fi

        # The tests import the module from a directory of its own, under the interpreter's
        # own extension suffix: CMake 3.25 names PyPy's module with the SOABI "pypy39-pp73",
        # without the platform part that PyPy's importer requires.
        local -a built=("$b"/tallowmere*.so)
        if [[ ${#built[@]} -ne 1 || ! -f "${built[0]}" ]]; then
            echo "i386 $tag: BUILD FAILED (expected one tallowmere*.so in $b, found: ${built[*]})" >&3
            return 1
        fi
        if [[ "$(basename "${built[0]}")" != "tallowmere$suffix" ]]; then
            echo "i386 $tag: note: built $(basename "${built[0]}"), installing as tallowmere$suffix"
        fi
        rm -rf "$site"
        mkdir -p "$site"
        cp "${built[0]}" "$site/tallowmere$suffix"
        local where
        if ! where="$(cd / && PYTHONPATH="$site" "$test_py" -c '
import sys, tallowmere
with open(tallowmere.__file__, "rb") as f:
    head = f.read(20)
assert head[:4] == b"\x7fELF" and head[4] == 1 and int.from_bytes(head[18:20], "little") == 3, \
    "not a 32-bit x86 ELF file"
print(tallowmere.__file__)')"; then
            echo "i386 $tag: IMPORT FAILED" >&3
            return 1
        fi
        echo "== i386 $tag: module at $where (32-bit x86 ELF)"

        echo "== i386 $tag: running pytest"
        local prc=0 xml="$out/$tag-junit.xml"
        rm -f "$xml"
        PYTHONPATH="$site" "$test_py" -m pytest tests -q -p no:cacheprovider -rfEs \
            --continue-on-collection-errors \
            "--junitxml=$xml" "$@" || prc=$?
        local counts
        counts="$("$test_py" - "$xml" <<'EOF' 2>/dev/null || echo "? passed, ? failed, ? skipped"
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
n = {k: sum(int(s.get(k, 0)) for s in suites) for k in ("tests", "failures", "errors", "skipped")}
passed = n["tests"] - n["failures"] - n["errors"] - n["skipped"]
extra = f", {n['errors']} errors" if n["errors"] else ""
print(f"{passed} passed, {n['failures']} failed, {n['skipped']} skipped{extra}")
EOF
)"
        case "$prc" in
        0) echo "i386 $tag: $counts" >&3 ;;
        5)
            echo "i386 $tag: FAILED: pytest collected no tests" >&3
            return 1
            ;;
        *)
            echo "i386 $tag: $counts (FAILED, pytest exit status $prc)" >&3
            return 1
            ;;
        esac
    } 3>&1 1>&2
}

# --------------------------------------------------------------------------------------------
# On the host.
# --------------------------------------------------------------------------------------------
IF_POSSIBLE=0
FRESH=0
PYTEST_ARGS=()

log() { printf '==> %s\n' "$*"; }
die() {
    printf 'tools/i386.sh: error: %s\n' "$*" >&2
    exit 1
}
# Cannot be done on this machine: a skip with --if-possible, an error otherwise.
cannot() {
    if ((IF_POSSIBLE)); then
        echo "tools/i386.sh: skipped, i386 build and tests not possible here: $*"
        exit 0
    fi
    die "$*"
}

parse_args() {
    while (($#)); do
        case "$1" in
        --if-possible) IF_POSSIBLE=1 ;;
        --fresh) FRESH=1 ;;
        -h | --help)
            sed -n '2,/^set -euo/p' "$SCRIPT" | sed '$d; s/^# \{0,1\}//'
            exit 0
            ;;
        --)
            shift
            PYTEST_ARGS+=("$@")
            break
            ;;
        *) PYTEST_ARGS+=("$1") ;;
        esac
        shift
    done
}

# Everything mounted at or below the root file system, deepest first.
mounts_below() {
    local dir="$1"
    awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}

unmount_below() {
    local m
    for m in $(mounts_below "$1"); do
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
}

MOUNTED=()
cleanup() {
    local m
    for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do
        m="${MOUNTED[i]}"
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || echo "warning: could not unmount $m" >&2
    done
    MOUNTED=()
}

mount_into_root() {
    mkdir -p "$ROOT/proc" "$ROOT/dev/shm"
    mount -t proc proc "$ROOT/proc" || cannot "cannot mount /proc in the root"
    MOUNTED+=("$ROOT/proc")
    # debootstrap makes the device nodes; where it could not, the host's /dev is bound in.
    if [[ ! -c "$ROOT/dev/null" ]]; then
        mount --rbind /dev "$ROOT/dev" || cannot "cannot bind /dev into the root"
        mount --make-rslave "$ROOT/dev" 2>/dev/null || true
        MOUNTED+=("$ROOT/dev")
    else
        mount -t tmpfs -o mode=1777,nosuid,nodev shm "$ROOT/dev/shm" || cannot "cannot mount /dev/shm in the root"
        MOUNTED+=("$ROOT/dev/shm")
    fi
}

# setarch: the programs in the root see a 32-bit machine (uname -m is i686), as on i386 hardware.
in_root() {
    "${SETARCH[@]}" chroot "$ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1 \
        PIP_CERT=/etc/ssl/certs/ca-certificates.crt CI="${CI:-}" "$@"
}

mirror_reachable() {
    local hostport="${MIRROR#*://}"
    hostport="${hostport%%/*}"
    local host="${hostport%%:*}" port=80
    [[ "$hostport" == *:* ]] && port="${hostport##*:}"
    [[ "$MIRROR" == https://* && "$hostport" != *:* ]] && port=443
    timeout 20 bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null
}

setup_base() {
    if ! command -v debootstrap >/dev/null; then
        log "installing debootstrap on the host"
        if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap; }; then
            cannot "could not install debootstrap on the host"
        fi
    fi
    if [[ -e "$ROOT" ]]; then
        log "discarding the incomplete or outdated root at $ROOT"
        unmount_below "$ROOT"
        [[ -z "$(mounts_below "$ROOT")" ]] || die "something is still mounted below $ROOT"
        rm -rf --one-file-system "$ROOT"
    fi
    mkdir -p "$(dirname "$ROOT")"
    log "debootstrap --arch=i386 --variant=minbase bookworm $ROOT $MIRROR"
    local t0=$SECONDS
    if ! debootstrap --arch=i386 --variant=minbase bookworm "$ROOT" "$MIRROR" >"$LOGDIR/debootstrap.log" 2>&1; then
        tail -n 30 "$LOGDIR/debootstrap.log" >&2
        [[ -f "$ROOT/debootstrap/debootstrap.log" ]] && tail -n 30 "$ROOT/debootstrap/debootstrap.log" >&2
        unmount_below "$ROOT"
        cannot "debootstrap of the i386 root failed (log: $LOGDIR/debootstrap.log)"
    fi
    unmount_below "$ROOT"
    log "debootstrap done in $((SECONDS - t0)) s"
    touch "$ROOT/.tallowmere-base"
}

setup_packages() {
    log "installing build and test packages into the root"
    local t0=$SECONDS
    cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
    cat >"$ROOT/etc/apt/sources.list" <<EOF
deb $MIRROR bookworm main
deb $MIRROR bookworm-updates main
deb ${MIRROR%/debian}/debian-security bookworm-security main
EOF
    # No daemons are started in the root.
    printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
    chmod 755 "$ROOT/usr/sbin/policy-rc.d"
    if ! in_root apt-get update -qq; then
        cannot "apt-get update in the root failed"
    fi
    if ! in_root apt-get install -y -qq --no-install-recommends "${APT_PACKAGES[@]}" >"$LOGDIR/apt.log" 2>&1; then
        tail -n 30 "$LOGDIR/apt.log" >&2
        cannot "apt-get install in the root failed (log: $LOGDIR/apt.log)"
    fi
    in_root apt-get clean
    # The root trusts the certificate authorities that the host adds to the system's list, so
    # that pip reaches the package index the way it does on the host.
    if compgen -G '/usr/local/share/ca-certificates/*' >/dev/null; then
        mkdir -p "$ROOT/usr/local/share/ca-certificates"
        cp -r /usr/local/share/ca-certificates/. "$ROOT/usr/local/share/ca-certificates/"
    fi
    in_root update-ca-certificates 2>&1 | { grep -v -e '^Updating' -e '^rehash: warning: skipping ca-certificates.crt' \
        -e 'added, .* removed' -e '^Running hooks' -e '^done\.' || true; }
    if ! { in_root bash -c "rm -rf $PYPY_VENV && pypy3 -m venv $PYPY_VENV" &&
        in_root "$PYPY_VENV/bin/python" -m pip install -q "${PYPY_PIP_PACKAGES[@]}"; }; then
        cannot "could not install pytest and hypothesis for PyPy in the root"
    fi
    log "packages installed in $((SECONDS - t0)) s"
}

copy_project() {
    local dest="$ROOT/work/tallowmere"
    rm -rf "$dest"
    mkdir -p "$dest" "$ROOT/work/out"
    if git -C "$TM_ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        # Tracked and untracked files, not ignored ones (build/, .venv/ ...); mtimes are kept,
        # so the builds inside the root stay incremental.
        (cd "$TM_ROOT" && git ls-files -co --exclude-standard -z |
            while IFS= read -r -d '' f; do [[ -e "$f" || -L "$f" ]] && printf '%s\0' "$f"; done |
            tar --null -T - -cf -) | tar -xf - -C "$dest"
    else
        tar -C "$TM_ROOT" --exclude=./build --exclude=./.venv --exclude=./.git \
            --exclude='__pycache__' -cf - . | tar -xf - -C "$dest"
    fi
}

host_main() {
    parse_args "$@"
    ROOT="${TALLOWMERE_I386_ROOT:-$TM_ROOT/build/i386-root}"
    MIRROR="${TALLOWMERE_I386_MIRROR:-http://deb.debian.org/debian}"

    [[ "$(id -u)" -eq 0 ]] || cannot "needs root (debootstrap, chroot and mounts)"
    [[ "$(uname -s)" == Linux ]] || cannot "needs Linux"
    case "$(uname -m)" in x86_64 | i?86) ;; *) cannot "needs an x86 host, this is $(uname -m)" ;; esac
    command -v apt-get >/dev/null && command -v dpkg >/dev/null || cannot "needs a Debian host (apt-get, dpkg)"
    chroot / /bin/true 2>/dev/null || cannot "chroot is not permitted here"
    SETARCH=()
    if command -v setarch >/dev/null && setarch i686 /bin/true 2>/dev/null; then
        SETARCH=(setarch i686)
    fi

    # A private mount namespace: whatever is mounted for the root disappears with this process,
    # however it ends. The EXIT trap unmounts in any case.
    if [[ -z "${TM_I386_NAMESPACE:-}" ]] && command -v unshare >/dev/null &&
        unshare --mount --propagation private /bin/true 2>/dev/null; then
        TM_I386_NAMESPACE=1 exec unshare --mount --propagation private -- bash "$SCRIPT" "$@"
    fi
    trap cleanup EXIT

    mkdir -p "$(dirname "$ROOT")"
    LOGDIR="$(dirname "$ROOT")/i386-logs"
    mkdir -p "$LOGDIR"
    # One run at a time per root.
    exec 9>"$ROOT.lock"
    flock 9

    local t_start=$SECONDS
    if ((FRESH)) || [[ ! -f "$ROOT/.tallowmere-base" ]] ||
        [[ "$(cat "$ROOT/.tallowmere-ready" 2>/dev/null)" != "$SETUP_FINGERPRINT" ]]; then
        mirror_reachable || cannot "no network connection to the Debian mirror $MIRROR (needed to set up $ROOT)"
        if ((FRESH)) || [[ ! -f "$ROOT/.tallowmere-base" ]]; then
            setup_base
        fi
        rm -f "$ROOT/.tallowmere-ready"
        in_root /bin/true 2>/dev/null || cannot "cannot run i386 programs in the root (no 32-bit support in the kernel?)"
        mount_into_root
        setup_packages
        cleanup
        printf '%s\n' "$SETUP_FINGERPRINT" >"$ROOT/.tallowmere-ready"
        log "i386 root ready in $((SECONDS - t_start)) s"
    else
        log "reusing the i386 root at $ROOT"
        in_root /bin/true 2>/dev/null || cannot "cannot run i386 programs in the root (no 32-bit support in the kernel?)"
    fi

    log "copying the project into $ROOT/work/tallowmere"
    copy_project
    cp "$SCRIPT" "$ROOT/work/i386.sh"
    mount_into_root
    local rc=0
    local t_build=$SECONDS
    in_root bash /work/i386.sh --inside "${PYTEST_ARGS[@]}" || rc=$?
    cleanup
    log "i386 build and tests took $((SECONDS - t_build)) s (whole run $((SECONDS - t_start)) s)"
    if ((rc != 0)); then
        echo "tools/i386.sh: FAILED (see the results above)" >&2
        exit 1
    fi
    echo "tools/i386.sh: OK"
}

if [[ "${1:-}" == --inside ]]; then
    shift
    inside_main "$@"
else
    host_main "$@"
fi
