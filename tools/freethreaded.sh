#!/usr/bin/env bash
# Runs the whole test suite (tools/test.sh) under a free-threaded CPython 3.13 (built with
# --disable-gil), then checks that importing tallowmere leaves the GIL disabled.
#
#   bash tools/freethreaded.sh [--if-possible] [PYTEST-ARGS...]
#
# Uses <prefix>/bin/python3.13t when it is there and is a free-threaded build. Otherwise builds
# it: fetches the python3.13 source package of Debian trixie with an apt configuration of its
# own (under the work directory; /etc/apt is left alone), which apt authenticates through the
# signed Release file and the system's debian-archive-keyring; dpkg-source checks the tarballs
# against the .dsc, gpgv checks the .dsc's signature where debian-keyring is installed, and the
# upstream tarball is checked against the release manager's signature with the key that the
# package ships. Debian's patches are left out (they adapt CPython to Debian's layout and turn
# ensurepip off), so this is the upstream release. Missing build dependencies are installed
# with apt-get from the system's own sources. Then configure --disable-gil
# --with-ensurepip=install, make -j$(nproc), make install. Building needs root.
#
#   --if-possible  when there is no such interpreter and it cannot be built here (not root,
#                  the prefix is not writable, the Debian mirror is unreachable, the build
#                  dependencies cannot be installed), print why and exit 0; failing tests
#                  fail in any case
#
# Environment: TALLOWMERE_FT_PREFIX (default /opt/python3.13t), TALLOWMERE_FT_WORK (downloads,
# apt state, build tree and logs; default build/freethreaded), TALLOWMERE_FT_MIRROR (default
# http://deb.debian.org/debian), and those of tools/test.sh.
set -euo pipefail

# _env.sh is checked along with this file by `shellcheck -x`.
# shellcheck source-path=SCRIPTDIR source=_env.sh disable=SC1091
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

PREFIX="${TALLOWMERE_FT_PREFIX:-/opt/python3.13t}"
WORK="${TALLOWMERE_FT_WORK:-$TM_ROOT/build/freethreaded}"
MIRROR="${TALLOWMERE_FT_MIRROR:-http://deb.debian.org/debian}"
PY="$PREFIX/bin/python3.13t"
ARCHIVE_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
DSC_KEYRING=/usr/share/keyrings/debian-keyring.gpg

# What the build needs so that ssl, hashlib, zlib, ctypes, bz2, lzma, sqlite3, readline, curses
# and uuid get built (pip needs ssl and zlib), and the tools to fetch and verify the sources.
BUILD_DEPS=(build-essential pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev
    libsqlite3-dev libreadline-dev libncurses-dev uuid-dev dpkg-dev xz-utils gpg gpgv)
# Modules that a usable build has.
REQUIRED_MODULES=(_ssl _hashlib zlib _ctypes _bz2 _lzma _sqlite3 readline _curses _uuid pyexpat _decimal
    ensurepip venv)

IF_POSSIBLE=0
if [[ "${1:-}" == "--if-possible" ]]; then
    IF_POSSIBLE=1
    shift
fi

die() {
    echo "tools/freethreaded.sh: error: $*" >&2
    exit 1
}
cannot() {
    if ((IF_POSSIBLE)); then
        echo "tools/freethreaded.sh: skipped, no free-threaded CPython here and cannot build one: $*"
        exit 0
    fi
    die "$*"
}

[[ "$PREFIX" == /* ]] || die "TALLOWMERE_FT_PREFIX must be an absolute path, not '$PREFIX'"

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

apt_private() {
    apt-get -o "Dir::Etc::SourceList=$WORK/apt/sources.list" \
        -o "Dir::Etc::SourceParts=$WORK/apt/sources.list.d" \
        -o "Dir::State::Lists=$WORK/apt/lists" -o "Dir::Cache=$WORK/apt/cache" "$@"
}

mirror_reachable() {
    # Through a proxy apt itself is the test (its update fails when it cannot get through).
    if [[ -n "${http_proxy:-}${HTTP_PROXY:-}" ]] || apt-config dump 2>/dev/null | grep -qi '^Acquire::http::Proxy '; then
        return 0
    fi
    local hostport="${MIRROR#*://}"
    hostport="${hostport%%/*}"
    local host="${hostport%%:*}" port=80
    [[ "$hostport" == *:* ]] && port="${hostport##*:}"
    [[ "$MIRROR" == https://* && "$hostport" != *:* ]] && port=443
    timeout 20 bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null
}

install_build_deps() {
    local p
    local -a missing=()
    for p in "${BUILD_DEPS[@]}"; do
        [[ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" == installed ]] || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    tm_log "installing the build dependencies: ${missing[*]}"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } ||
        cannot "apt-get could not install the build dependencies ${missing[*]}"
}

# Downloads and verifies the source package and unpacks it into $TREE.
fetch_sources() {
    local dl="$WORK/download"
    mkdir -p "$WORK/apt/sources.list.d" "$WORK/apt/lists/partial" "$WORK/apt/cache/archives/partial" "$dl"
    # apt downloads as the unprivileged _apt user when that user can write the target directory.
    if id _apt >/dev/null 2>&1; then
        chown _apt "$dl"
    fi
    [[ -r "$ARCHIVE_KEYRING" ]] || cannot "$ARCHIVE_KEYRING is missing (install debian-archive-keyring)"
    printf 'deb-src [signed-by=%s] %s trixie main\n' "$ARCHIVE_KEYRING" "$MIRROR" >"$WORK/apt/sources.list"

    tm_log "apt-get update for the trixie sources (private configuration under $WORK/apt)"
    apt_private update -qq --error-on=any ||
        cannot "apt-get update of the trixie sources from $MIRROR failed"
    local dsc
    dsc="$(apt_private source --print-uris --download-only python3.13 | awk '$2 ~ /\.dsc$/ { print $2; exit }')"
    [[ -n "$dsc" ]] || die "the trixie sources list no python3.13 source package"
    tm_log "downloading $dsc and its tarballs"
    (cd "$dl" && apt_private source -qq --download-only python3.13) || die "apt-get source python3.13 failed"
    [[ -f "$dl/$dsc" ]] || die "apt-get source did not leave $dl/$dsc"

    # Beside the tarballs, so that dpkg-source does not copy them next to the tree.
    TREE="$dl/src-${dsc%.dsc}"
    rm -rf "$TREE"
    # apt has checked the .dsc against the signed index. Its own signature is checked too where
    # debian-keyring is installed; dpkg-source rejects signatures over keys bound with SHA-1,
    # as bookworm's copy of the maintainers' keys still are, so gpgv checks it here.
    if [[ -r "$DSC_KEYRING" ]]; then
        local status
        status="$(gpgv --status-fd 1 --keyring "$DSC_KEYRING" "$dl/$dsc" 2>/dev/null || true)"
        case "$status" in
        *"[GNUPG:] GOODSIG "*) tm_log "good signature on $dsc: $(sed -n 's/^\[GNUPG:\] GOODSIG [^ ]* //p' <<<"$status")" ;;
        *"[GNUPG:] BADSIG "*) die "bad signature on $dsc" ;;
        *) tm_log "the signer of $dsc is not in $DSC_KEYRING; relying on apt's signed index" ;;
        esac
    else
        tm_log "no $DSC_KEYRING; $dsc is trusted through apt's signed index"
    fi
    tm_log "unpacking $dsc (dpkg-source checks the tarballs against it)"
    dpkg-source --require-strong-checksums --skip-patches -x "$dl/$dsc" "$TREE" ||
        die "dpkg-source could not verify or unpack $dsc"

    local orig key="$TREE/debian/upstream/signing-key.asc"
    orig="$(awk '/^ [0-9a-f]+ [0-9]+ [^ ]+\.orig\.tar\.[a-z0-9]+$/ { print $3; exit }' "$dl/$dsc")"
    if [[ -n "$orig" && -f "$dl/$orig.asc" && -f "$key" ]]; then
        tm_log "checking the upstream signature of $orig"
        gpg --dearmor <"$key" >"$WORK/upstream-key.gpg"
        gpgv --keyring "$WORK/upstream-key.gpg" "$dl/$orig.asc" "$dl/$orig" ||
            die "the upstream signature of $orig does not verify"
    else
        tm_log "no upstream signature in the package; relying on the checks above"
    fi
}

# True when $PY is a free-threaded build with all the required modules.
usable() {
    is_free_threaded "$PY" && [[ -z "$(missing_modules "$PY")" ]]
}

build_interpreter() {
    local t0=$SECONDS
    # Never install over a directory that holds something else.
    if [[ -d "$PREFIX" && ! -e "$PY" ]] && [[ -n "$(ls -A "$PREFIX")" ]]; then
        die "$PREFIX exists and holds no python3.13t; refusing to install into it"
    fi
    [[ $(id -u) -eq 0 ]] || cannot "not root (building it installs packages with apt-get)"
    local dir="$PREFIX"
    while [[ ! -e "$dir" ]]; do dir="$(dirname "$dir")"; done
    { [[ -d "$dir" ]] && touch "$dir/.tallowmere-write-test" && rm "$dir/.tallowmere-write-test"; } 2>/dev/null ||
        cannot "cannot write to $dir (for $PREFIX)"
    mirror_reachable || cannot "no network connection to the Debian mirror $MIRROR"
    install_build_deps

    mkdir -p "$WORK/logs"
    # One build at a time; a run that waited here uses what the other one built.
    exec 9>"$WORK/.lock"
    flock 9
    if usable; then
        tm_log "$PY was built meanwhile; using it"
        return 0
    fi
    fetch_sources
    local t_fetch=$((SECONDS - t0))

    mkdir -p "$PREFIX"
    local step log
    for step in configure make install; do
        log="$WORK/logs/$step.log"
        tm_log "$step (log: $log)"
        if ! case "$step" in
            configure) (cd "$TREE" && ./configure --disable-gil "--prefix=$PREFIX" --with-ensurepip=install) ;;
            make) make -C "$TREE" -j"$(nproc)" ;;
            install) make -C "$TREE" install ;;
            esac >"$log" 2>&1; then
            tail -n 40 "$log" >&2
            die "$step of CPython failed (log: $log; tree kept at $TREE)"
        fi
    done
    grep -A3 -e 'necessary bits to build these optional modules were not found' \
        -e 'Following modules built successfully but were removed' \
        -e 'Failed to build these modules' "$WORK/logs/make.log" >&2 || true

    is_free_threaded "$PY" || die "$PY was installed but is not a free-threaded build"
    local missing
    missing="$(missing_modules "$PY")"
    [[ -z "$missing" ]] || die "$PY was built without: $missing (see $WORK/logs/make.log)"
    rm -rf "$TREE"
    exec 9>&-
    tm_log "built and installed $PY in $((SECONDS - t0)) s (sources $t_fetch s, build and install $((SECONDS - t0 - t_fetch)) s)"
}

t_start=$SECONDS
how="reused"
if is_free_threaded "$PY"; then
    missing="$(missing_modules "$PY")"
    if [[ -n "$missing" ]]; then
        tm_log "$PY lacks $missing; building it again"
        build_interpreter
        how="built"
    else
        tm_log "reusing $PY"
    fi
else
    if [[ -e "$PY" ]]; then
        tm_log "$PY is not a working free-threaded build; building it again"
    else
        tm_log "no $PY; building it"
    fi
    build_interpreter
    how="built"
fi
version="$("$PY" -I -c 'import sys; print(sys.version.split()[0])')"
t_ready=$((SECONDS - t_start))

rc=0
PYTHON="$PY" bash "$TM_ROOT/tools/test.sh" "$@" || rc=$?
((rc == 0)) || die "tools/test.sh failed with $PY (exit status $rc)"

# The venv that tools/test.sh used (see tm_setup_venv).
interp_id="$(tm_interpreter_id "$PY")"
venv_py="$TM_ROOT/.venv/${interp_id%% *}"
if tm_define_is_on TALLOWMERE_SANITIZE; then
    venv_py+="-sanitize"
fi
venv_py+=/bin/python
gil="$(env -u PYTHON_GIL "$venv_py" -I -c 'import sys, tallowmere; print(sys._is_gil_enabled())')" ||
    die "import tallowmere failed in $venv_py"
[[ "$gil" == False ]] || die "the GIL is enabled after import tallowmere ($venv_py)"

echo "tools/freethreaded.sh: OK (CPython $version free-threaded at $PREFIX, $how in $t_ready s;" \
    "tests $((SECONDS - t_start - t_ready)) s): test suite passed; the GIL stays disabled after import tallowmere"
