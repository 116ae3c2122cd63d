#!/usr/bin/env bash
# Runs the whole test suite (tools/test.sh) under free-threaded CPython (built with
# --disable-gil), then checks that importing tallowmere leaves the GIL disabled.
#
#   bash tools/freethreaded.sh [--if-possible] [--build-only] [--version X.Y[,X.Y...]]... [--all]
#                              [--tsan] [--] [PYTEST-ARGS...]
#
#   --version X.Y  the CPython versions to use: 3.13 (the default), 3.14, 3.15; may be given
#                  more than once or as a comma-separated list. X.Y-tsan is version X.Y built
#                  with ThreadSanitizer (configure --with-thread-sanitizer), kept beside the
#                  plain one; it is only built here, never tested (tools/tsan.sh runs the
#                  thread tests on it)
#   --all          all of them (not the ThreadSanitizer builds)
#   --tsan         the same as --version 3.13-tsan
#   --build-only   make sure the interpreters are there (build the missing ones), run no tests
#   --if-possible  when an interpreter is not there and cannot be built here (not root, the
#                  prefix is not writable, the Debian mirror is unreachable or does not serve
#                  the source package, the build dependencies cannot be installed), print why
#                  and go on without that version (exit 0 when nothing else failed); failing
#                  tests fail in any case
#
# Interpreter X.Y is <prefix>/bin/pythonX.Yt, reused when it is a free-threaded build with the
# modules listed below (and, for X.Y-tsan, built with ThreadSanitizer and holding CPython's
# suppression file for free-threaded builds, <prefix>/share/tsan-suppressions.txt). Otherwise it is built from Debian's pythonX.Y source package: 3.13 from
# trixie, 3.14 and 3.15 from unstable (sid); the newest version that the suite's index lists
# and the mirror serves. The sources are fetched with an apt configuration of their own (under
# the work directory; /etc/apt is left alone). Verification: apt authenticates the .dsc
# through the signed Release file and the system's debian-archive-keyring; dpkg-source checks
# the tarballs against the .dsc's checksums; gpgv checks the .dsc's signature where
# debian-keyring is installed. Where the package carries upstream's PGP signature of the
# release tarball (3.13) it is checked with the release manager's key that the package ships.
# From 3.14 on CPython's releases have no PGP signature (upstream signs with Sigstore only),
# so apt's signed index and the .dsc's checksums are what verifies them. Debian's patches are
# left out (they adapt CPython to Debian's layout and turn ensurepip off), so this is the
# upstream release. Missing build dependencies are installed with apt-get from the system's
# own sources. Then configure --disable-gil --with-ensurepip=install (with the test modules:
# the allocation-failure tests use _testcapi), make -j, make install. Building needs root.
# Several missing interpreters are built at the same time, each with a share of the cores;
# then the suite runs on each in turn.
#
# Environment:
#   TALLOWMERE_FT_PREFIX  the prefix, for a single version (default $TM_CACHE/pythonX.Yt, or
#                         $TM_CACHE/pythonX.Yt-tsan)
#   TALLOWMERE_FT_WORK    holds a work directory pythonX.Yt per version, with its lock, apt
#                         state, downloads, logs and (while building) the build tree
#                         (default $TM_CACHE/freethreaded-work)
#   TALLOWMERE_FT_SUITE   the Debian suite to take the sources from, for every version
#   TALLOWMERE_FT_JOBS    make -j for each build (default: the cores shared among the builds)
#   TALLOWMERE_CACHE (TM_CACHE, see tools/_env.sh), TALLOWMERE_DEBIAN_MIRROR (see
#   tools/_mirror.sh), and those of tools/test.sh.
set -euo pipefail

# Both are checked along with this file by `shellcheck -x`.
# shellcheck source-path=SCRIPTDIR source=_env.sh disable=SC1091
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"
# shellcheck source-path=SCRIPTDIR source=_mirror.sh disable=SC1091
source "$(dirname "${BASH_SOURCE[0]}")/_mirror.sh"

SUPPORTED=(3.13 3.14 3.15)
declare -A DEFAULT_SUITE=([3.13]=trixie [3.14]=sid [3.15]=sid)
ARCHIVE_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
DSC_KEYRING=/usr/share/keyrings/debian-keyring.gpg
WORK_BASE="${TALLOWMERE_FT_WORK:-$TM_CACHE/freethreaded-work}"
# The status with which a build that cannot be done here ends under --if-possible.
SKIPPED=99

# What the build needs so that ssl, hashlib, zlib, ctypes, bz2, lzma, sqlite3, readline, curses,
# uuid (and zstd from 3.14 on) get built (pip needs ssl and zlib), and the tools to fetch and
# verify the sources.
BUILD_DEPS=(build-essential pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev
    libsqlite3-dev libreadline-dev libncurses-dev uuid-dev libzstd-dev dpkg-dev xz-utils gpg gpgv)
# Modules that a usable build has.
REQUIRED_MODULES=(_ssl _hashlib zlib _ctypes _bz2 _lzma _sqlite3 readline _curses _uuid pyexpat _decimal
    _testcapi ensurepip venv)

die() {
    echo "tools/freethreaded.sh: error: $*" >&2
    exit 1
}

IF_POSSIBLE=0
BUILD_ONLY=0
VERSIONS=()
add_versions() {
    local v
    local -a list=()
    IFS=, read -r -a list <<<"$1"
    for v in "${list[@]}"; do
        [[ -v "DEFAULT_SUITE[${v%-tsan}]" ]] ||
            die "unsupported version '$v' (supported: ${SUPPORTED[*]}, each also as X.Y-tsan)"
        [[ " ${VERSIONS[*]} " == *" $v "* ]] || VERSIONS+=("$v")
    done
}
while (($#)); do
    case "$1" in
    --if-possible) IF_POSSIBLE=1 ;;
    --build-only) BUILD_ONLY=1 ;;
    --tsan) add_versions 3.13-tsan ;;
    --all) add_versions "$(
        IFS=,
        echo "${SUPPORTED[*]}"
    )" ;;
    --version)
        (($# >= 2)) || die "--version needs a value (${SUPPORTED[*]})"
        add_versions "$2"
        shift
        ;;
    --version=*) add_versions "${1#*=}" ;;
    --)
        shift
        break
        ;;
    *) break ;;
    esac
    shift
done
((${#VERSIONS[@]})) || VERSIONS=(3.13)
if [[ -n "${TALLOWMERE_FT_PREFIX:-}" ]] && ((${#VERSIONS[@]} > 1)); then
    die "TALLOWMERE_FT_PREFIX names the prefix of a single version, not of ${VERSIONS[*]}"
fi

# Sets the globals of one version (X.Y or X.Y-tsan): V (X.Y), TSAN (1 for a ThreadSanitizer
# build), NAME (python3.Xt or python3.Xt-tsan), PKG, SUITE, PREFIX, WORK, PY, SUPPRESSIONS.
select_version() {
    V="${1%-tsan}"
    TSAN=0
    [[ "$1" == *-tsan ]] && TSAN=1
    NAME="python${V}t"
    ((TSAN)) && NAME+=-tsan
    PKG="python$V"
    SUITE="${TALLOWMERE_FT_SUITE:-${DEFAULT_SUITE[$V]}}"
    PREFIX="${TALLOWMERE_FT_PREFIX:-$TM_CACHE/$NAME}"
    WORK="$WORK_BASE/$NAME"
    PY="$PREFIX/bin/python${V}t"
    SUPPRESSIONS="$PREFIX/share/tsan-suppressions.txt"
    [[ "$PREFIX" == /* ]] || die "the prefix must be an absolute path, not '$PREFIX'"
    [[ "$WORK" == /* ]] || die "TALLOWMERE_FT_WORK must be an absolute path, not '$WORK_BASE'"
}

cannot() {
    if ((IF_POSSIBLE)); then
        echo "tools/freethreaded.sh: skipped $NAME, it is not there and cannot be built here: $*"
        exit "$SKIPPED"
    fi
    die "$*"
}

is_free_threaded() {
    [[ -x "$1" ]] && "$1" -I -c 'import sys, sysconfig
sys.exit(sysconfig.get_config_var("Py_GIL_DISABLED") != 1)' 2>/dev/null
}

# Prints the required modules that the interpreter lacks (nothing when it has them all).
missing_modules() {
    "$1" -I -c 'import importlib, sys
missing = []
for name in sys.argv[1:]:
    try:
        importlib.import_module(name)
    except ImportError:
        missing.append(name)
print(*missing)' "${REQUIRED_MODULES[@]}"
}

# True when $PY was configured with ThreadSanitizer.
is_tsan_build() {
    "$1" -I -c 'import sys, sysconfig
sys.exit("--with-thread-sanitizer" not in (sysconfig.get_config_var("CONFIG_ARGS") or ""))' 2>/dev/null
}

# True when $PY is a free-threaded build with all the required modules (for a ThreadSanitizer
# build: built with it, and with the suppression file beside it).
usable() {
    is_free_threaded "$PY" || return 1
    if ((TSAN)); then
        is_tsan_build "$PY" && [[ -s "$SUPPRESSIONS" ]] || return 1
    fi
    [[ -z "$(missing_modules "$PY")" ]]
}

apt_options() {
    APT_OPTS=(-o "Dir::Etc::SourceList=$WORK/apt/sources.list"
        -o "Dir::Etc::SourceParts=$WORK/apt/sources.list.d"
        -o "Dir::State::Lists=$WORK/apt/lists" -o "Dir::Cache=$WORK/apt/cache")
}
apt_private() { apt-get "${APT_OPTS[@]}" "$@"; }

install_build_deps() {
    # Builds of several versions install at the same time; one apt-get at a time.
    mkdir -p "$WORK_BASE"
    exec 8>"$WORK_BASE/.apt.lock"
    flock 8
    local p
    local -a missing=()
    for p in "${BUILD_DEPS[@]}"; do
        [[ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" == installed ]] || missing+=("$p")
    done
    if ((${#missing[@]})); then
        local log="$WORK_BASE/apt-install.log"
        tm_log "installing the build dependencies: ${missing[*]} (log: $log)"
        if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
            -o DPkg::Lock::Timeout=300 --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
            tail -n 20 "$log" >&2
            cannot "apt-get could not install the build dependencies ${missing[*]}"
        fi
    fi
    exec 8>&-
}

# The versions of $PKG that the private index lists, newest first.
listed_versions() {
    apt-cache "${APT_OPTS[@]}" showsrc --only-source "$PKG" 2>/dev/null |
        awk '/^Version: / { print $2 }' | sort -u -r -V
}

# Downloads and verifies the source package and unpacks it into $TREE; sets DSC.
fetch_sources() {
    local dl="$WORK/download"
    mkdir -p "$WORK/apt/sources.list.d" "$WORK/apt/lists/partial" "$WORK/apt/cache/archives/partial" "$dl"
    # apt downloads as the unprivileged _apt user when that user can write the target directory.
    if id _apt >/dev/null 2>&1; then
        chown _apt "$dl"
    fi
    [[ -r "$ARCHIVE_KEYRING" ]] || cannot "$ARCHIVE_KEYRING is missing (install debian-archive-keyring)"
    printf 'deb-src [signed-by=%s] %s %s main\n' "$ARCHIVE_KEYRING" "$MIRROR" "$SUITE" >"$WORK/apt/sources.list"

    tm_log "apt-get update for the $SUITE sources (private configuration under $WORK/apt)"
    apt_private update -qq --error-on=any ||
        cannot "apt-get update of the $SUITE sources from $MIRROR failed"
    local -a versions=()
    mapfile -t versions < <(listed_versions)
    ((${#versions[@]})) || die "the $SUITE sources list no $PKG source package"
    tm_log "$SUITE lists $PKG ${versions[*]}"

    # The newest listed version whose files the mirror serves (a mirror may lag behind its
    # index); any failure other than a missing file is final.
    local ver out
    DSC=""
    for ver in "${versions[@]}"; do
        local dsc
        dsc="$(apt_private source --print-uris --download-only "$PKG=$ver" 2>/dev/null |
            awk '$2 ~ /\.dsc$/ { print $2; exit }')"
        [[ -n "$dsc" ]] || die "apt-get source lists no .dsc for $PKG $ver"
        tm_log "downloading $dsc and its tarballs"
        if out="$(cd "$dl" && apt_private source -qq --download-only "$PKG=$ver" 2>&1)"; then
            DSC="$dsc"
            break
        fi
        printf '%s\n' "$out" >&2
        grep -qE '[[:space:]]404[[:space:]]' <<<"$out" || die "apt-get source $PKG=$ver failed"
        tm_log "the mirror does not serve $PKG $ver (404)"
    done
    [[ -n "$DSC" ]] || cannot "the mirror $MIRROR serves none of the $PKG source packages that $SUITE lists (${versions[*]}): 404"
    [[ -f "$dl/$DSC" ]] || die "apt-get source did not leave $dl/$DSC"

    # Beside the tarballs, so that dpkg-source does not copy them next to the tree.
    TREE="$dl/src-${DSC%.dsc}"
    rm -rf "$TREE"
    # apt has checked the .dsc against the signed index. Its own signature is checked too where
    # debian-keyring is installed; dpkg-source rejects signatures over keys bound with SHA-1,
    # as bookworm's copy of the maintainers' keys still are, so gpgv checks it here.
    if [[ -r "$DSC_KEYRING" ]]; then
        local status
        status="$(gpgv --status-fd 1 --keyring "$DSC_KEYRING" "$dl/$DSC" 2>/dev/null || true)"
        case "$status" in
        *"[GNUPG:] GOODSIG "*) tm_log "good signature on $DSC: $(sed -n 's/^\[GNUPG:\] GOODSIG [^ ]* //p' <<<"$status")" ;;
        *"[GNUPG:] BADSIG "*) die "bad signature on $DSC" ;;
        *) tm_log "the signer of $DSC is not in $DSC_KEYRING; relying on apt's signed index" ;;
        esac
    else
        tm_log "no $DSC_KEYRING; $DSC is trusted through apt's signed index"
    fi
    tm_log "unpacking $DSC (dpkg-source checks the tarballs against it)"
    dpkg-source --require-strong-checksums --skip-patches -x "$dl/$DSC" "$TREE" ||
        die "dpkg-source could not verify or unpack $DSC"

    local orig key="$TREE/debian/upstream/signing-key.asc"
    orig="$(awk '/^ [0-9a-f]+ [0-9]+ [^ ]+\.orig\.tar\.[a-z0-9]+$/ { print $3; exit }' "$dl/$DSC")"
    if [[ -n "$orig" && -f "$dl/$orig.asc" && -f "$key" ]]; then
        tm_log "checking the upstream signature of $orig"
        gpg --dearmor <"$key" >"$WORK/upstream-key.gpg"
        gpgv --keyring "$WORK/upstream-key.gpg" "$dl/$orig.asc" "$dl/$orig" ||
            die "the upstream signature of $orig does not verify"
    elif [[ "$(printf '%s\n' 3.14 "$V" | sort -V | head -n 1)" == 3.14 ]]; then
        tm_log "CPython $V releases carry no PGP signature (upstream signs them with Sigstore only):" \
            "$orig is verified through apt's signed $SUITE index and the checksums in $DSC"
    else
        tm_log "no upstream signature in the package; relying on the checks above"
    fi
}

# Build step 1 (all versions at the same time): checks, build dependencies, sources. Leaves
# $WORK/pending (tree, .dsc, seconds taken) unless $PY was built meanwhile.
prepare_build() {
    # Never install over a directory that holds something else.
    if [[ -d "$PREFIX" && ! -e "$PY" ]] && [[ -n "$(ls -A "$PREFIX")" ]]; then
        die "$PREFIX exists and holds no $NAME; refusing to install into it"
    fi
    [[ $(id -u) -eq 0 ]] || cannot "not root (building it installs packages with apt-get)"
    local dir probe
    for dir in "$PREFIX" "$WORK"; do
        while [[ ! -e "$dir" ]]; do dir="$(dirname "$dir")"; done
        # A name of its own: the builds of other versions test the same directory meanwhile.
        probe="$(mktemp -p "$dir" .tallowmere-write-test.XXXXXX 2>/dev/null)" || cannot "cannot write to $dir"
        rm -f "$probe"
    done
    MIRROR="$(tm_debian_mirror)" ||
        cannot "apt's sources name no Debian archive (set TALLOWMERE_DEBIAN_MIRROR)"
    tm_mirror_reachable "$MIRROR" || cannot "no network connection to the Debian mirror $MIRROR"
    install_build_deps

    mkdir -p "$WORK/logs"
    # The build tree of a version changes only under its lock; a run that waited for it uses
    # what the other one built.
    exec 9>"$WORK/.lock"
    flock 9
    rm -f "$WORK/pending"
    if usable; then
        tm_log "$PY was built meanwhile; using it"
        return 0
    fi
    local t0=$SECONDS
    apt_options
    fetch_sources
    printf '%s\n' "$TREE" "$DSC" "$((SECONDS - t0))" >"$WORK/pending"
}

# Build step 2 (the versions whose sources are ready, at the same time, each with make
# -j$TALLOWMERE_FT_JOBS): configure, make, make install.
compile_build() {
    mkdir -p "$WORK/logs"
    exec 9>"$WORK/.lock"
    flock 9
    if usable; then
        tm_log "$PY was built meanwhile; using it"
        return 0
    fi
    local -a pending=()
    [[ -f "$WORK/pending" ]] && mapfile -t pending <"$WORK/pending"
    if ((${#pending[@]} != 3)) || [[ ! -d "${pending[0]}" ]]; then
        die "no unpacked sources under $WORK"
    fi
    local tree="${pending[0]}" dsc="${pending[1]}" t_fetch="${pending[2]}"
    local -a options=(--disable-gil "--prefix=$PREFIX" --with-ensurepip=install)
    local suppressions="$tree/Tools/tsan/suppressions_free_threading.txt"
    if ((TSAN)); then
        [[ -s "$suppressions" ]] || die "the sources hold no $suppressions"
        options+=(--with-thread-sanitizer)
        # The interpreter runs during the build (and pip during the install) under the
        # sanitizer; a report there is the interpreter's or pip's, not what this build checks,
        # so it goes to the logs and does not fail the build.
        export TSAN_OPTIONS="suppressions=$suppressions exitcode=0 log_path=$WORK/logs/tsan"
    fi
    # Compiling the whole library's bytecode at install, three times over, takes most of a
    # sanitized build: only the top level is compiled then, the packages when first imported.
    local -a install_options=()
    ((TSAN)) && install_options+=(COMPILEALL_OPTS=-l)
    # bookworm has no libmpdec-dev; from 3.15 on configure takes the bundled copy only when told.
    pkg-config --exists libmpdec 2>/dev/null || options+=(--without-system-libmpdec)
    local jobs="${TALLOWMERE_FT_JOBS:-$(nproc)}"
    local t0=$SECONDS step log t_step
    local -a step_times=()
    mkdir -p "$PREFIX"
    for step in configure make install; do
        log="$WORK/logs/$step.log"
        tm_log "$step (log: $log)"
        t_step=$SECONDS
        if ! case "$step" in
            configure) (cd "$tree" && ./configure "${options[@]}") ;;
            make) make -C "$tree" -j"$jobs" ;;
            install) make -C "$tree" install "${install_options[@]}" ;;
            esac >"$log" 2>&1; then
            tail -n 40 "$log" >&2
            die "$step of CPython failed (log: $log; tree kept at $tree)"
        fi
        step_times+=("$step $((SECONDS - t_step)) s")
    done
    grep -A3 -e 'necessary bits to build these optional modules were not found' \
        -e 'Following modules built successfully but were removed' \
        -e 'Failed to build these modules' "$WORK/logs/make.log" >&2 || true

    is_free_threaded "$PY" || die "$PY was installed but is not a free-threaded build"
    if ((TSAN)); then
        is_tsan_build "$PY" || die "$PY was installed but is not built with ThreadSanitizer"
        mkdir -p "$(dirname "$SUPPRESSIONS")"
        cp "$suppressions" "$SUPPRESSIONS"
    fi
    local missing
    missing="$(missing_modules "$PY")"
    [[ -z "$missing" ]] || die "$PY was built without: $missing (see $WORK/logs/make.log)"
    rm -rf "$tree" "$WORK/pending"
    local times="sources $t_fetch s" t
    for t in "${step_times[@]}"; do times+=", $t"; done
    printf '%s from %s; configure %s; make -j%s; %s\n' \
        "${dsc%.dsc}" "$SUITE" "${options[*]}" "$jobs" "$times" >"$PREFIX/.tallowmere-build"
    tm_log "built and installed $PY from ${dsc%.dsc} with make -j$jobs in $((SECONDS - t0)) s" \
        "($times)"
}

# Runs one build step for version $2 as a job of its own (so that set -e holds in it, which
# it would not in a subshell whose status is tested with ||): prepare exits 0 when the sources
# are ready or $PY is usable, $SKIPPED when it cannot be built here (--if-possible), anything
# else on failure; compile exits 0 when $PY is usable.
build_step() {
    select_version "$2"
    if [[ "$1" == prepare ]]; then
        if is_free_threaded "$PY"; then
            tm_log "$PY lacks $(missing_modules "$PY"); building it again"
        elif [[ -e "$PY" ]]; then
            tm_log "$PY is not a working free-threaded build; building it again"
        else
            tm_log "no $PY; building it"
        fi
        prepare_build
    else
        compile_build
    fi
    exit 0
}

# Runs build step $1 for the versions that follow, at the same time (output prefixed with the
# interpreter's name when there are several); sets STEP_STATUS[version] to the exit status.
declare -A STEP_STATUS=()
run_build_step() {
    local step="$1" v
    shift
    local -A pid=()
    for v in "$@"; do
        if (($# > 1)); then
            (
                set -o pipefail
                (build_step "$step" "$v") 2>&1 | sed -u "s/^/[python${v}t] /"
            ) &
        else
            build_step "$step" "$v" &
        fi
        pid[$v]=$!
    done
    for v in "$@"; do
        STEP_STATUS[$v]=0
        wait "${pid[$v]}" || STEP_STATUS[$v]=$?
    done
}

declare -A STATE=()
declare -A READY_IN=()
declare -a RESULTS=()
failed=0

# --- Interpreters: reuse, or build the missing ones (at the same time when there are several:
# first their sources, then the builds, with the cores shared among those that compile).
declare -a to_build=()
for v in "${VERSIONS[@]}"; do
    select_version "$v"
    if usable; then
        STATE[$v]=reused
        READY_IN[$v]=0
        tm_log "reusing $PY"
    else
        to_build+=("$v")
    fi
done
t0=$SECONDS
declare -a to_compile=()
if ((${#to_build[@]})); then
    run_build_step prepare "${to_build[@]}"
    for v in "${to_build[@]}"; do
        select_version "$v"
        STATE[$v]="${STEP_STATUS[$v]}"
        if [[ "${STATE[$v]}" == 0 ]] && ! usable; then
            to_compile+=("$v")
        fi
    done
fi
if ((${#to_compile[@]})); then
    if ((${#to_compile[@]} > 1)); then
        share=$(($(nproc) / ${#to_compile[@]}))
        export TALLOWMERE_FT_JOBS="${TALLOWMERE_FT_JOBS:-$((share > 1 ? share : 1))}"
        tm_log "building ${to_compile[*]/%/t} at the same time, each with make -j$TALLOWMERE_FT_JOBS"
    fi
    run_build_step compile "${to_compile[@]}"
    for v in "${to_compile[@]}"; do
        STATE[$v]="${STEP_STATUS[$v]}"
    done
fi
for v in "${to_build[@]}"; do
    select_version "$v"
    READY_IN[$v]=$((SECONDS - t0))
    case "${STATE[$v]}" in
    0) STATE[$v]=built ;;
    "$SKIPPED") RESULTS+=("tools/freethreaded.sh: SKIPPED $NAME (cannot be built here; see above)") ;;
    *)
        RESULTS+=("tools/freethreaded.sh: FAILED $NAME: it could not be built (exit status ${STATE[$v]})")
        failed=1
        ;;
    esac
done

# --- Tests: one version after the other.
for v in "${VERSIONS[@]}"; do
    [[ "${STATE[$v]}" == reused || "${STATE[$v]}" == built ]] || continue
    select_version "$v"
    version="$("$PY" -I -c 'import sys; print(sys.version.split()[0])')"
    where="CPython $version free-threaded at $PREFIX, ${STATE[$v]} in ${READY_IN[$v]} s"
    if ((TSAN)); then
        where+=", with ThreadSanitizer"
    fi
    if ((BUILD_ONLY || TSAN)); then
        RESULTS+=("tools/freethreaded.sh: READY $NAME ($where)")
        continue
    fi
    t_tests=$SECONDS
    log="$(mktemp)"
    rc=0
    (PYTHON="$PY" bash "$TM_ROOT/tools/test.sh" "$@" 2>&1 | tee "$log") || rc=$?
    counts="$(grep -E '^=* ?[0-9]+ (passed|failed|error|errors|skipped)' "$log" | tail -n 1 | sed -E 's/^=+ //; s/ =+$//')" || true
    rm -f "$log"
    where+="; tests $((SECONDS - t_tests)) s"
    if ((rc != 0)); then
        RESULTS+=("tools/freethreaded.sh: FAILED $NAME ($where): tools/test.sh exited with status $rc${counts:+ ($counts)}")
        failed=1
        continue
    fi

    # The venv that tools/test.sh used (see tm_setup_venv).
    interp_id="$(tm_interpreter_id "$PY")"
    venv_py="$TM_ROOT/.venv/${interp_id%% *}$TM_VARIANT/bin/python"
    if ! gil="$(env -u PYTHON_GIL "$venv_py" -I -c 'import sys, tallowmere; print(sys._is_gil_enabled())')"; then
        RESULTS+=("tools/freethreaded.sh: FAILED $NAME ($where): import tallowmere failed in $venv_py")
        failed=1
    elif [[ "$gil" != False ]]; then
        RESULTS+=("tools/freethreaded.sh: FAILED $NAME ($where): the GIL is enabled after import tallowmere ($venv_py)")
        failed=1
    else
        RESULTS+=("tools/freethreaded.sh: OK $NAME ($where): ${counts:-test suite passed}; the GIL stays disabled after import tallowmere")
    fi
done

printf '%s\n' "${RESULTS[@]}"
exit "$failed"
