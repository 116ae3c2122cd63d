#!/usr/bin/env bash
# Lints the tree: ruff (lint and format) over the Python files, clang-tidy over src/ and
# tests/cpp with the compile commands of a build, clang-format over the same C++ files.
# Exits non-zero if any of them finds something; each prints its own findings.
#
#   bash tools/lint.sh [--fix]     --fix: let ruff and clang-format rewrite the files instead
#
# ruff, cmake and ninja are installed into .venv/lint-<interpreter> (PYTHON picks the
# interpreter, whose headers the compile commands name); clang-tidy and clang-format come from
# Debian (installed with apt-get when missing and run as root).
# Environment: TALLOWMERE_LINT_JOBS (clang-tidy processes at a time, default half the cores).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

RUFF_VERSION="0.17.8"
FIX=0
if [[ "${1:-}" == "--fix" ]]; then
    FIX=1
    shift
fi

need_tool() {
    local tool="$1" package="$2"
    command -v "$tool" >/dev/null && return 0
    [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null ||
        tm_die "$tool not found; install Debian's $package"
    tm_log "installing $package with apt-get"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package"; } ||
        tm_die "apt-get could not install $package"
}
need_tool clang-tidy clang-tidy
need_tool clang-format clang-format

# A venv of its own, so that a test run beside it never shares one.
python="${PYTHON:-python3}"
command -v "$python" >/dev/null || tm_die "interpreter not found: $python"
id="$(tm_interpreter_id "$python")" || tm_die "cannot run $python"
TM_TAG="${id%% *}"
TM_VENV="$TM_ROOT/.venv/lint-$TM_TAG"
TM_PY="$TM_VENV/bin/python"
if [[ ! -x "$TM_PY" ]] || ! "$TM_PY" -c '' 2>/dev/null; then
    rm -rf "$TM_VENV"
    tm_log "creating $TM_VENV with $python (${id#* })"
    tm_make_venv "$python" "$TM_VENV"
fi
tm_log "installing ruff $RUFF_VERSION, cmake and ninja into $TM_VENV"
"$TM_PY" -m pip install -q --prefer-binary "ruff==$RUFF_VERSION" "cmake>=3.21" ninja
export PATH="$TM_VENV/bin:$PATH"

failed=()
cd "$TM_ROOT"

tm_log "ruff check"
if ((FIX)); then
    "$TM_VENV/bin/ruff" check --fix . || failed+=("ruff check")
    "$TM_VENV/bin/ruff" format . || failed+=("ruff format")
else
    "$TM_VENV/bin/ruff" check . || failed+=("ruff check")
    tm_log "ruff format --check"
    "$TM_VENV/bin/ruff" format --check . || failed+=("ruff format")
fi

mapfile -t cpp_sources < <(git ls-files --cached --others --exclude-standard \
    'src/*.cpp' 'tests/cpp/*.cpp')
mapfile -t cpp_files < <(git ls-files --cached --others --exclude-standard \
    'src/*.cpp' 'src/*.h' 'tests/cpp/*.cpp' 'tests/cpp/*.h')

# The compile commands of a configured (not built) tree with the module and the C++ tests.
lint_build="build/lint-$TM_TAG"
tm_log "configuring $lint_build for its compile commands"
cmake -S . -B "$lint_build" -G Ninja -DTALLOWMERE_MODULE=ON -DTALLOWMERE_CPP_TESTS=ON \
    -DTALLOWMERE_WERROR=ON "-DPython_EXECUTABLE=$TM_PY" >/dev/null

jobs="${TALLOWMERE_LINT_JOBS:-$((($(nproc 2>/dev/null || echo 2) + 1) / 2))}"
tm_log "clang-tidy over ${#cpp_sources[@]} files, $jobs at a time"
tidy_log="$lint_build/clang-tidy.log"
: >"$tidy_log"
if ! printf '%s\n' "${cpp_sources[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy -p "$lint_build" --quiet >>"$tidy_log" 2>&1; then
    failed+=("clang-tidy")
fi
grep -v '^[0-9]* warnings\? generated\.$' "$tidy_log" || true

tm_log "clang-format over ${#cpp_files[@]} files"
if ((FIX)); then
    clang-format -i "${cpp_files[@]}" || failed+=("clang-format")
else
    clang-format --dry-run --Werror "${cpp_files[@]}" || failed+=("clang-format")
fi

if ((${#failed[@]})); then
    echo "tools/lint.sh: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "tools/lint.sh: OK: ruff check, ruff format, clang-tidy (${#cpp_sources[@]} files), clang-format (${#cpp_files[@]} files)"
