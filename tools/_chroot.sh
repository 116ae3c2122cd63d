# shellcheck shell=bash disable=SC2154
# Builds and tests tallowmere inside a Debian root file system made with debootstrap, with
# each of several interpreters. Shared by tools/i386.sh and tools/unstable.sh, which set the
# root's profile (the TMC_* variables below) and then source this file; it runs the script
# and does not return.
#
#   TMC_NAME           short name: results ("<name> cpython-3.11: ..."), the root's place
#                      ($TM_CACHE/<name>-root, overridden by TALLOWMERE_<NAME>_ROOT), its logs
#                      ($TM_CACHE/<name>-logs) and TALLOWMERE_<NAME>_MIRROR
#   TMC_ARCH           Debian architecture of the root (debootstrap --arch)
#   TMC_SUITES         suites of the Debian archive in the root's sources; the first is the
#                      one debootstrap installs
#   TMC_SECURITY_SUITE suite of the security archive, or empty
#   TMC_HOST_MACHINES  regular expression for the `uname -m` of hosts that run the root
#   TMC_SETARCH        setarch personality for the programs in the root, or empty
#   TMC_ELF            "<class> <machine> <description>" that the built module must have:
#                      ELF class (1 = 32-bit, 2 = 64-bit) and e_machine (3 = i386, 62 = x86-64)
#   TMC_APT_PACKAGES   packages installed into the root
#   TMC_NEWEST_GXX     1: also install the highest-numbered g++-N the archive has
#   TMC_PIP_PACKAGES   installed with pip into every interpreter's venv
#   TMC_INTERPRETERS   one entry per interpreter: its executable, then packages that pip
#                      installs into its venv only if it can (tests that need them skip)
#
# Setup: debootstrap (marker .tallowmere-base in the root once it is complete), then the
# packages and one venv per interpreter under /opt/venv (marker .tallowmere-ready holding the
# setup's fingerprint; a root without it, or with another fingerprint, is brought up to date;
# one without the base marker is made again). Inside the root apt uses the host's Debian
# archives (tools/_mirror.sh) and pip the default package index, never the host's pip
# configuration; the root trusts the host's added certificate authorities.
#
# Every run copies the working tree (tracked and untracked, not ignored files) into the root
# and, inside it, with the newest g++-N installed there: builds and runs the C++ unit tests
# (CTest); for each interpreter builds the module with -Werror (the interpreter's headers as
# system headers, which is checked), installs it into that interpreter's venv with pip and runs
# pytest on tests/. Where the root's default g++ is another version, the module is built with
# it once more. Prints one result line per step and every compiler warning.

SCRIPT="$(realpath "$0")"
TOOLS="$(dirname "$(realpath "${BASH_SOURCE[0]}")")"
SCRIPT_NAME="tools/$(basename "$SCRIPT")"
VENVS=/opt/venv
# Bumped whenever the setup steps change, so that an older root is brought up to date.
SETUP_FINGERPRINT="setup-3 ${TMC_ARCH} ${TMC_SUITES[*]} ${TMC_SECURITY_SUITE} newest-g++=${TMC_NEWEST_GXX}
${TMC_APT_PACKAGES[*]} | ${TMC_PIP_PACKAGES[*]} | ${TMC_INTERPRETERS[*]}"

# The venv of an interpreter: /opt/venv/<executable's name>.
venv_of() { printf '%s/%s\n' "$VENVS" "$(basename "$1")"; }

# --------------------------------------------------------------------------------------------
# Inside the root: build and test. Runs as `bash /work/<script> --inside [PYTEST-ARGS...]`.
# --------------------------------------------------------------------------------------------
inside_main() {
    local src=/work/tallowmere
    out=/work/out
    cd "$src" || return
    export PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
    local rc=0
    local -a results=()

    # The newest GCC in the root builds everything; the default one, where it differs, the
    # module once more.
    local n newest=0
    for n in /usr/bin/g++-[0-9]*; do
        n="${n#/usr/bin/g++-}"
        [[ "$n" =~ ^[0-9]+$ ]] && ((n > newest)) && newest="$n"
    done
    CXX=g++
    ((newest)) && CXX="g++-$newest"
    export CXX
    local cxx_version default_version
    cxx_version="$("$CXX" -dumpfullversion)"
    default_version="$(g++ -dumpfullversion)"
    echo "== $TMC_NAME: $(uname -m) userland $(dpkg --print-architecture); newest GCC $CXX $cxx_version, default g++ $default_version"
    "$CXX" -x c++ -std=c++20 - -o /tmp/lockfree <<'EOF'
#include <atomic>
#include <cstdint>
#include <cstdio>
int main() {
    std::printf("sizeof(long)=%zu sizeof(void*)=%zu; std::atomic<std::uint64_t> "
                "is_always_lock_free=%d is_lock_free=%d; alignof(std::uint64_t)=%zu "
                "alignof(std::atomic<std::uint64_t>)=%zu\n",
                sizeof(long), sizeof(void*), (int)std::atomic<std::uint64_t>::is_always_lock_free,
                (int)std::atomic<std::uint64_t>{}.is_lock_free(), alignof(std::uint64_t),
                alignof(std::atomic<std::uint64_t>));
}
EOF
    echo "$TMC_NAME: $(/tmp/lockfree)"

    # C++ unit tests: standalone configure, no Python involved.
    local cpp_line="$TMC_NAME c++ unit tests: none under tests/cpp"
    if compgen -G 'tests/cpp/test_*.cpp' >/dev/null; then
        local b="$out/build/cpp-tests"
        echo "== $TMC_NAME: building the C++ unit tests with $CXX"
        rm -rf "$b"
        if cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_MODULE=OFF \
            -DTALLOWMERE_CPP_TESTS=ON -DTALLOWMERE_WERROR=ON -DTALLOWMERE_SANITIZE=OFF \
            >"$out/cpp-configure.log" 2>&1 &&
            cmake --build "$b" 2>&1 | tee "$out/cpp-build.log"; then
            echo "== $TMC_NAME: running the C++ unit tests"
            if ctest --test-dir "$b" --output-on-failure --no-tests=error; then
                cpp_line="$TMC_NAME c++ unit tests ($CXX): passed"
            else
                cpp_line="$TMC_NAME c++ unit tests ($CXX): FAILED"
                rc=1
            fi
        else
            cat "$out/cpp-configure.log"
            cpp_line="$TMC_NAME c++ unit tests ($CXX): BUILD FAILED"
            rc=1
        fi
    fi
    results+=("$cpp_line")

    local entry line
    local -a words
    for entry in "${TMC_INTERPRETERS[@]}"; do
        read -r -a words <<<"$entry"
        line="$(inside_interpreter "${words[0]}" "$@")" || rc=1
        results+=("$line")
    done

    if [[ "$cxx_version" != "$default_version" ]]; then
        read -r -a words <<<"${TMC_INTERPRETERS[0]}"
        line="$(inside_default_gxx "${words[0]}")" || rc=1
        results+=("$line")
    fi

    echo "== $TMC_NAME results"
    printf '%s\n' "${results[@]}"
    local -a logs=("$out"/*build.log)
    if grep -q 'warning:' "${logs[@]}" 2>/dev/null; then
        echo "== $TMC_NAME compiler warnings"
        grep -H 'warning:' "${logs[@]}" | sed "s|^$out/||"
    else
        echo "$TMC_NAME: no compiler warnings"
    fi
    return "$rc"
}

# Checks a build's compile_commands.json: every source of the module was compiled with $CXX,
# and the interpreter's headers came in through -isystem, never -I, so that -Werror judges our
# code and not theirs.
check_compile_commands() {
    local python="$1" build="$2"
    "$python" - "$build/compile_commands.json" "$(command -v "$CXX")" <<'EOF'
import json, os, shlex, sys, sysconfig
commands, cxx = json.load(open(sys.argv[1])), os.path.realpath(sys.argv[2])
include = os.path.realpath(sysconfig.get_paths()["include"])
assert commands, "no compile commands"
for entry in commands:
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    name = os.path.basename(entry["file"])
    assert os.path.realpath(args[0]) == cxx, f"{name} compiled with {args[0]}, not {cxx}"
    dirs = {"-I": [], "-isystem": []}
    for i, arg in enumerate(args):
        for flag, found in dirs.items():
            if arg == flag:
                found.append(args[i + 1])
            elif arg.startswith(flag) and len(arg) > len(flag):
                found.append(arg[len(flag):])
    real = {flag: {os.path.realpath(d) for d in found} for flag, found in dirs.items()}
    assert include in real["-isystem"], f"{name}: {include} is not an -isystem directory: {args}"
    assert include not in real["-I"], f"{name}: {include} is an -I directory"
print(f"{len(commands)} sources compiled with {cxx}, {include} as a system header directory")
EOF
}

# Builds the module for one interpreter, installs it into the interpreter's venv and runs
# pytest there. Prints the result line on stdout (everything else goes to stderr); non-zero
# when the build or a test failed.
inside_interpreter() {
    local exe="$1"
    shift
    local venv py tag
    venv="$(venv_of "$exe")"
    py="$venv/bin/python"
    {
        if ! tag="$("$py" -c 'import sys; v = sys.version_info; print(f"{sys.implementation.name}-{v[0]}.{v[1]}")')"; then
            echo "$TMC_NAME $(basename "$exe"): FAILED (no working venv at $venv)" >&3
            return 1
        fi
        local b="$out/build/$tag" log="$out/$tag-build.log"
        echo "== $TMC_NAME $tag: building the module with $CXX and installing it into $venv ($("$py" -VV | tr '\n' ' '))"
        # A whole rebuild, so that every run shows the compiler's full verdict on the sources.
        rm -rf "$b"
        if ! "$py" -m pip install -v --no-build-isolation --no-deps --force-reinstall \
            "--config-settings=build-dir=$b" \
            --config-settings=cmake.build-type=Release \
            --config-settings=cmake.define.TALLOWMERE_WERROR=ON \
            --config-settings=cmake.define.TALLOWMERE_SANITIZE=OFF \
            . >"$log" 2>&1; then
            tail -n 80 "$log"
            echo "$TMC_NAME $tag: BUILD FAILED (log: $log)" >&3
            return 1
        fi
        grep -E '^ *\[[0-9]+/[0-9]+\]|warning:' "$log" || true
        if ! check_compile_commands "$py" "$b"; then
            echo "$TMC_NAME $tag: BUILD FAILED (compile commands)" >&3
            return 1
        fi

        local where elf_class elf_machine elf_what
        read -r elf_class elf_machine elf_what <<<"$TMC_ELF"
        if ! where="$(cd / && "$py" - "$venv" "$elf_class" "$elf_machine" <<'EOF'
import os, sys, tallowmere
venv, elf_class, machine = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
where = os.path.realpath(tallowmere.__file__)
assert where.startswith(os.path.realpath(venv) + "/"), f"imported from {where}, not from {venv}"
with open(where, "rb") as f:
    head = f.read(20)
assert head[:4] == b"\x7fELF" and head[4] == elf_class, "not an ELF file of the expected class"
assert int.from_bytes(head[18:20], "little") == machine, "not built for the expected machine"
print(where)
EOF
        )"; then
            echo "$TMC_NAME $tag: IMPORT FAILED" >&3
            return 1
        fi
        echo "== $TMC_NAME $tag: module at $where ($elf_what ELF)"

        echo "== $TMC_NAME $tag: running pytest"
        local prc=0 xml="$out/$tag-junit.xml"
        rm -f "$xml"
        # As in tools/test.sh: PyPy's pytest runs with plain asserts.
        local -a assert_mode=()
        [[ "$tag" == pypy* ]] && assert_mode=(--assert=plain)
        "$py" -m pytest tests -q -p no:cacheprovider -rfEs --continue-on-collection-errors \
            "--junitxml=$xml" "${assert_mode[@]}" "$@" || prc=$?
        local counts
        counts="$("$py" - "$xml" <<'EOF' 2>/dev/null || echo "? passed, ? failed, ? skipped"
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
        0) echo "$TMC_NAME $tag: $counts" >&3 ;;
        5)
            echo "$TMC_NAME $tag: FAILED: pytest collected no tests" >&3
            return 1
            ;;
        *)
            echo "$TMC_NAME $tag: $counts (FAILED, pytest exit status $prc)" >&3
            return 1
            ;;
        esac
    } 3>&1 1>&2
}

# Builds the module once with the root's default g++ (only built: the tests ran with the
# newest GCC). Prints the result line on stdout.
inside_default_gxx() {
    local exe="$1" version b="$out/build/default-g++"
    version="$(g++ -dumpfullversion)"
    {
        echo "== $TMC_NAME: building the module with the default g++ $version for $exe"
        rm -rf "$b"
        if CXX=g++ cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_MODULE=ON \
            -DTALLOWMERE_CPP_TESTS=OFF -DTALLOWMERE_WERROR=ON -DTALLOWMERE_SANITIZE=OFF \
            "-DPython_EXECUTABLE=$exe" >"$out/default-g++-configure.log" 2>&1 &&
            cmake --build "$b" 2>&1 | tee "$out/default-g++-build.log" &&
            CXX=g++ check_compile_commands "$exe" "$b"; then
            echo "$TMC_NAME module with the default g++ $version ($(basename "$exe")): built" >&3
        else
            cat "$out/default-g++-configure.log"
            echo "$TMC_NAME module with the default g++ $version ($(basename "$exe")): BUILD FAILED" >&3
            return 1
        fi
    } 3>&1 1>&2
}

# --------------------------------------------------------------------------------------------
# On the host.
# --------------------------------------------------------------------------------------------
IF_POSSIBLE=0
FRESH=0
BENCH=0
PYTEST_ARGS=()

log() { printf '==> %s\n' "$*"; }
die() {
    printf '%s: error: %s\n' "$SCRIPT_NAME" "$*" >&2
    exit 1
}
# Cannot be done on this machine: a skip with --if-possible, an error otherwise.
cannot() {
    if ((IF_POSSIBLE)); then
        echo "$SCRIPT_NAME: skipped, $TMC_NAME build and tests not possible here: $*"
        exit 0
    fi
    die "$*"
}

parse_args() {
    while (($#)); do
        case "$1" in
        --if-possible) IF_POSSIBLE=1 ;;
        --fresh) FRESH=1 ;;
        --bench) BENCH=1 ;;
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
    local m i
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

# A clean environment: nothing of the host's pip configuration or proxies comes along, so pip
# uses the default index. With TMC_SETARCH the programs see that machine (e.g. uname -m i686).
in_root() {
    "${SETARCH[@]}" chroot "$ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_CONFIG_FILE=/dev/null \
        PIP_CERT=/etc/ssl/certs/ca-certificates.crt CI="${CI:-}" "$@"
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
    log "debootstrap --arch=$TMC_ARCH --variant=minbase ${TMC_SUITES[0]} $ROOT $MIRROR"
    local t0=$SECONDS
    if ! debootstrap "--arch=$TMC_ARCH" --variant=minbase "${TMC_SUITES[0]}" "$ROOT" "$MIRROR" \
        >"$LOGDIR/debootstrap.log" 2>&1; then
        tail -n 30 "$LOGDIR/debootstrap.log" >&2
        [[ -f "$ROOT/debootstrap/debootstrap.log" ]] && tail -n 30 "$ROOT/debootstrap/debootstrap.log" >&2
        unmount_below "$ROOT"
        cannot "debootstrap of the $TMC_NAME root failed (log: $LOGDIR/debootstrap.log)"
    fi
    unmount_below "$ROOT"
    log "debootstrap done in $((SECONDS - t0)) s"
    touch "$ROOT/.tallowmere-base"
}

# The archives for the setup: TALLOWMERE_<NAME>_MIRROR, or those that the host's apt uses.
find_mirrors() {
    local mirror_var="TALLOWMERE_${TMC_NAME^^}_MIRROR"
    MIRROR="${!mirror_var:-}"
    if [[ -z "$MIRROR" ]] && ! MIRROR="$(tm_debian_mirror)"; then
        cannot "apt's sources name no Debian archive (set TALLOWMERE_DEBIAN_MIRROR)"
    fi
    MIRROR="${MIRROR%/}"
    SECURITY_MIRROR=
    if [[ -n "$TMC_SECURITY_SUITE" ]] && ! SECURITY_MIRROR="$(tm_debian_security_mirror)"; then
        cannot "apt's sources name no Debian security archive (set TALLOWMERE_DEBIAN_SECURITY_MIRROR)"
    fi
    tm_mirror_reachable "$MIRROR" || cannot "no network connection to the Debian mirror $MIRROR (needed to set up $ROOT)"
}

# The root's apt follows the host's on Release files past their Valid-Until date (as those of
# an archive snapshot are).
write_apt_config() {
    local suite
    {
        for suite in "${TMC_SUITES[@]}"; do
            echo "deb $MIRROR $suite main"
        done
        if [[ -n "$TMC_SECURITY_SUITE" ]]; then
            echo "deb $SECURITY_MIRROR $TMC_SECURITY_SUITE main"
        fi
    } >"$ROOT/etc/apt/sources.list"
    local conf="$ROOT/etc/apt/apt.conf.d/90tallowmere"
    if [[ "$(apt-config dump --format '%v%n' Acquire::Check-Valid-Until 2>/dev/null)" == false ]]; then
        echo 'Acquire::Check-Valid-Until "false";' >"$conf"
    else
        rm -f "$conf"
    fi
}

setup_packages() {
    log "installing build and test packages into the root"
    local t0=$SECONDS
    cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
    write_apt_config
    # No daemons are started in the root.
    printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
    chmod 755 "$ROOT/usr/sbin/policy-rc.d"
    if ! in_root apt-get update -qq; then
        cannot "apt-get update in the root failed"
    fi
    local -a packages=("${TMC_APT_PACKAGES[@]}")
    if ((TMC_NEWEST_GXX)); then
        local newest
        newest="$(in_root apt-cache pkgnames g++- | grep -E '^g\+\+-[0-9]+$' | sort -t- -k2,2n | tail -n 1)"
        [[ -n "$newest" ]] || cannot "no g++-N package in ${TMC_SUITES[0]}"
        log "newest GCC in ${TMC_SUITES[0]}: $newest"
        packages+=("$newest")
    fi
    if ! in_root apt-get install -y -qq --no-install-recommends "${packages[@]}" >"$LOGDIR/apt.log" 2>&1; then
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

    local entry exe venv optional
    local -a words
    for entry in "${TMC_INTERPRETERS[@]}"; do
        read -r -a words <<<"$entry"
        exe="${words[0]}"
        venv="$(venv_of "$exe")"
        log "$venv: ${TMC_PIP_PACKAGES[*]}"
        # As in tools/_env.sh: where the newest release has no wheel for this interpreter
        # (hypothesis' native part on a new PyPy), the newest release that has one.
        if ! { in_root rm -rf "$venv" && in_root "$exe" -m venv "$venv" &&
            in_root "$venv/bin/python" -m pip install -q --prefer-binary "${TMC_PIP_PACKAGES[@]}"; }; then
            cannot "could not set up the venv $venv of $exe in the root"
        fi
        for optional in "${words[@]:1}"; do
            # Wheels only, as tools/_env.sh installs it.
            if ! in_root "$venv/bin/python" -m pip install -q --only-binary :all: "$optional"; then
                log "$venv: $optional does not install; the tests that need it will skip"
            fi
        done
    done
    log "packages installed in $((SECONDS - t0)) s"
}

copy_project() {
    local dest="$ROOT/work/tallowmere"
    rm -rf "$dest"
    mkdir -p "$dest" "$ROOT/work/out"
    if git -C "$TM_ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        # Tracked and untracked files, not ignored ones (build/, .venv/ ...).
        (cd "$TM_ROOT" && git ls-files -co --exclude-standard -z |
            while IFS= read -r -d '' f; do [[ -e "$f" || -L "$f" ]] && printf '%s\0' "$f"; done |
            tar --null -T - -cf -) | tar -xf - -C "$dest"
    else
        tar -C "$TM_ROOT" --exclude=./build --exclude=./.venv --exclude=./.git \
            --exclude='__pycache__' -cf - . | tar -xf - -C "$dest"
    fi
    rm -f "$ROOT"/work/out/*.log
    cp "$SCRIPT" "$TOOLS/_chroot.sh" "$ROOT/work/"
}

host_main() {
    parse_args "$@"
    # TM_ROOT (the clone) and TM_CACHE come from _env.sh, the archives from _mirror.sh.
    # shellcheck source-path=SCRIPTDIR source=_env.sh
    source "$TOOLS/_env.sh"
    # shellcheck source-path=SCRIPTDIR source=_mirror.sh
    source "$TOOLS/_mirror.sh"
    local root_var="TALLOWMERE_${TMC_NAME^^}_ROOT"
    ROOT="${!root_var:-$TM_CACHE/$TMC_NAME-root}"

    [[ "$(id -u)" -eq 0 ]] || cannot "needs root (debootstrap, chroot and mounts)"
    [[ "$(uname -s)" == Linux ]] || cannot "needs Linux"
    [[ "$(uname -m)" =~ $TMC_HOST_MACHINES ]] || cannot "cannot run $TMC_ARCH programs on $(uname -m)"
    { command -v apt-get && command -v dpkg; } >/dev/null || cannot "needs a Debian host (apt-get, dpkg)"
    chroot / /bin/true 2>/dev/null || cannot "chroot is not permitted here"
    SETARCH=()
    if [[ -n "$TMC_SETARCH" ]] && command -v setarch >/dev/null && setarch "$TMC_SETARCH" /bin/true 2>/dev/null; then
        SETARCH=(setarch "$TMC_SETARCH")
    fi

    # A private mount namespace: whatever is mounted for the root disappears with this process,
    # however it ends. The EXIT trap unmounts in any case.
    if [[ -z "${TM_CHROOT_NAMESPACE:-}" ]] && command -v unshare >/dev/null &&
        unshare --mount --propagation private /bin/true 2>/dev/null; then
        TM_CHROOT_NAMESPACE=1 exec unshare --mount --propagation private -- bash "$SCRIPT" "$@"
    fi
    trap cleanup EXIT

    mkdir -p "$(dirname "$ROOT")"
    LOGDIR="$(dirname "$ROOT")/$TMC_NAME-logs"
    mkdir -p "$LOGDIR"
    # One run at a time per root.
    exec 9>"$ROOT.lock"
    flock 9

    local t_start=$SECONDS
    if ((FRESH)) || [[ ! -f "$ROOT/.tallowmere-base" ]] ||
        [[ "$(cat "$ROOT/.tallowmere-ready" 2>/dev/null)" != "$SETUP_FINGERPRINT" ]]; then
        find_mirrors
        if ((FRESH)) || [[ ! -f "$ROOT/.tallowmere-base" ]]; then
            setup_base
        fi
        rm -f "$ROOT/.tallowmere-ready"
        in_root /bin/true 2>/dev/null || cannot "cannot run $TMC_ARCH programs in the root"
        mount_into_root
        setup_packages
        cleanup
        printf '%s\n' "$SETUP_FINGERPRINT" >"$ROOT/.tallowmere-ready"
        log "$TMC_NAME root ready in $((SECONDS - t_start)) s"
    else
        log "reusing the $TMC_NAME root at $ROOT"
        in_root /bin/true 2>/dev/null || cannot "cannot run $TMC_ARCH programs in the root"
    fi

    log "copying the project into $ROOT/work/tallowmere"
    copy_project
    mount_into_root
    local rc=0
    local t_build=$SECONDS
    if ((BENCH)); then
        in_root bash "/work/$(basename "$SCRIPT")" --inside-bench "${PYTEST_ARGS[@]}" || rc=$?
        cleanup
        local results
        for results in "$ROOT"/work/out/bench-*.json; do
            [[ -f "$results" ]] || continue
            cp "$results" "$TM_ROOT/benchmarks/results/${results##*/bench-}"
            log "benchmark results in benchmarks/results/${results##*/bench-}"
        done
        ((rc == 0)) || die "the benchmark run failed"
        exit 0
    fi
    in_root bash "/work/$(basename "$SCRIPT")" --inside "${PYTEST_ARGS[@]}" || rc=$?
    cleanup
    log "$TMC_NAME build and tests took $((SECONDS - t_build)) s (whole run $((SECONDS - t_start)) s)"
    if ((rc != 0)); then
        echo "$SCRIPT_NAME: FAILED (see the results above)" >&2
        exit 1
    fi
    echo "$SCRIPT_NAME: OK"
}

# The benchmark suite inside the root (--bench): benchmarks/run.sh with the root's PyPy; its
# results go to /work/out/bench-<implementation>-<version>-<root>.json.
inside_bench() {
    local python=/usr/bin/pypy3
    cd /work/tallowmere || return
    local tag
    tag="$("$python" -c 'import sys; print(f"{sys.implementation.name}-{sys.version_info[0]}.{sys.version_info[1]}")')"
    PYTHON="$python" bash benchmarks/run.sh --json "/work/out/bench-$tag-$TMC_NAME.json" "$@"
}

if [[ "${1:-}" == --inside ]]; then
    shift
    inside_main "$@"
elif [[ "${1:-}" == --inside-bench ]]; then
    shift
    inside_bench "$@"
else
    host_main "$@"
fi
exit
