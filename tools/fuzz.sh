#!/usr/bin/env bash
# Coverage-guided fuzzing of the module: libFuzzer, through atheris, runs the differential
# harness tests/fuzz/harness.py, which reads each input as a program of operations on two
# signals and checks every step against the listener-list model (tests/listener_model.py).
# It stops at the first disagreement or sanitizer report.
#
#   bash tools/fuzz.sh [--seconds N] [--jobs N] [--if-possible] [-- LIBFUZZER-FLAGS...]
#   bash tools/fuzz.sh --replay FILE
#
#   --seconds N    how long to fuzz (default 180)
#   --jobs N       fuzzing processes (default 1), libFuzzer's -jobs=N -workers=N
#   --replay FILE  run the harness on one input (a finding) and exit non-zero if it fails
#   --if-possible  when the toolchain cannot be had here (no clang and no root or apt-get, no
#                  atheris wheel or build for the interpreter), print why and exit 0; findings
#                  fail in any case
#
# Toolchain:
#   compiler     Debian's clang-14 (clang++-14), with LLVM's runtime libclang-rt-14-dev;
#                installed with apt-get when missing and this runs as root. The module is built
#                through CMake with TALLOWMERE_FUZZ=ON (-fsanitize=fuzzer-no-link,address) and
#                RelWithDebInfo into build/fuzz-<wheel tag>.
#   interpreter  $PYTHON (default python3), a CPython for which atheris has a wheel (3.11 to
#                3.13), in the virtual environment .venv/fuzz with atheris $ATHERIS_VERSION.
#   preload      atheris' asan_with_fuzzer.so (AddressSanitizer's runtime with libFuzzer linked
#                in) through LD_PRELOAD, with PYTHONMALLOC=malloc so that ASan sees Python's
#                objects and ASAN_OPTIONS=detect_leaks=0 (the interpreter never frees some).
#
# Environment: PYTHON, TALLOWMERE_CACHE, ATHERIS_VERSION (default 3.0.0),
# TALLOWMERE_FUZZ_CORPUS_LIMIT (default 1000: a larger corpus is first merged with -merge=1).
#
# The venv and the build are reused while the interpreter, the requirements and the sources are
# unchanged. The corpus is kept in $TM_CACHE/fuzz-corpus (TALLOWMERE_CACHE, default
# /var/cache/tallowmere), outside the clone, so that runs build on each other; a finding is
# written to $TM_CACHE/fuzz-findings (crash-*, timeout-*, oom-*) and its path printed, and the
# script exits non-zero. libFuzzer's output goes to a directory of $TM_CACHE/fuzz-logs per run.
# The last line sums the run up: runs (over all processes), libFuzzer's final cov: and ft: (edges
# and features of the module's native code; with --jobs, the highest that one process reached),
# and the corpus size.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

SECONDS_TO_RUN=180
JOBS=1
IF_POSSIBLE=0
REPLAY=
EXTRA=()
while (($#)); do
    case "$1" in
    --seconds) SECONDS_TO_RUN="${2:?--seconds needs a number}"; shift 2 ;;
    --seconds=*) SECONDS_TO_RUN="${1#*=}"; shift ;;
    --jobs) JOBS="${2:?--jobs needs a number}"; shift 2 ;;
    --jobs=*) JOBS="${1#*=}"; shift ;;
    --if-possible) IF_POSSIBLE=1; shift ;;
    --replay) REPLAY="${2:?--replay needs a file}"; shift 2 ;;
    --) shift; EXTRA=("$@"); break ;;
    *) tm_die "tools/fuzz.sh: unknown argument '$1' (see the header of tools/fuzz.sh)" ;;
    esac
done
[[ "$SECONDS_TO_RUN" =~ ^[1-9][0-9]*$ ]] || tm_die "--seconds: expected a positive number"
[[ "$JOBS" =~ ^[1-9][0-9]*$ ]] || tm_die "--jobs: expected a positive number"
if [[ -n "$REPLAY" ]]; then
    [[ -f "$REPLAY" ]] || tm_die "--replay: no file $REPLAY"
    REPLAY="$(realpath "$REPLAY")"
fi

ATHERIS_VERSION="${ATHERIS_VERSION:-3.0.0}"
CLANG_VERSION=14
CC_FUZZ="clang-$CLANG_VERSION"
CXX_FUZZ="clang++-$CLANG_VERSION"

cannot() {
    if ((IF_POSSIBLE)); then
        echo "tools/fuzz.sh: skipped: $*"
        exit 0
    fi
    tm_die "tools/fuzz.sh: $*"
}

# --- Clang and LLVM's runtime --------------------------------------------------------------
have_clang() {
    command -v "$CXX_FUZZ" >/dev/null || return 1
    local resource
    resource="$("$CXX_FUZZ" -print-resource-dir)" || return 1
    [[ -f "$resource/lib/linux/libclang_rt.asan-x86_64.a" ]]
}
if ! have_clang; then
    [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null ||
        cannot "$CXX_FUZZ with LLVM's runtime is missing, and installing it needs root and apt-get"
    tm_log "installing clang-$CLANG_VERSION and libclang-rt-$CLANG_VERSION-dev with apt-get"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        "clang-$CLANG_VERSION" "libclang-rt-$CLANG_VERSION-dev" >/dev/null; } ||
        cannot "apt-get could not install clang-$CLANG_VERSION libclang-rt-$CLANG_VERSION-dev"
    have_clang || cannot "$CXX_FUZZ or its ASan runtime still missing after apt-get"
fi

# --- The virtual environment ---------------------------------------------------------------
python="${PYTHON:-python3}"
command -v "$python" >/dev/null || tm_die "interpreter not found: $python"
id="$(tm_interpreter_id "$python")" || tm_die "cannot run $python"
[[ "$id" == cpython-* ]] || cannot "atheris needs CPython; $python is ${id%% *}"
VENV="$TM_ROOT/.venv/fuzz"
PY="$VENV/bin/python"
if [[ -d "$VENV" ]] && { [[ "$(cat "$VENV/.interpreter" 2>/dev/null)" != "$id" ]] ||
    ! "$PY" -c '' 2>/dev/null; }; then
    tm_log "recreating $VENV (made with another interpreter or broken)"
    rm -rf "$VENV"
fi
if [[ ! -d "$VENV" ]]; then
    tm_log "creating $VENV with $python (${id#* })"
    mkdir -p "$TM_ROOT/.venv"
    tm_make_venv "$python" "$VENV"
    printf '%s\n' "$id" >"$VENV/.interpreter"
fi
requirements=("atheris==$ATHERIS_VERSION" "scikit-build-core>=0.10" "cmake>=3.21" ninja)
if [[ "$(cat "$VENV/.requirements" 2>/dev/null)" != "${requirements[*]}" ]]; then
    tm_log "installing ${requirements[*]} into $VENV"
    # Only a wheel of atheris, which ships asan_with_fuzzer.so: building it from source with
    # clang-14 was still compiling after 15 minutes here.
    "$PY" -m pip install -q --only-binary atheris "${requirements[@]}" ||
        cannot "pip could not install ${requirements[*]} for ${id#* } (no atheris wheel?)"
    printf '%s\n' "${requirements[*]}" >"$VENV/.requirements"
fi
export PATH="$VENV/bin:$PATH"

site="$("$PY" -c 'import atheris; print(atheris.path())')"
ASAN_RUNTIME="$site/asan_with_fuzzer.so"
[[ -f "$ASAN_RUNTIME" ]] || cannot "atheris $ATHERIS_VERSION has no $ASAN_RUNTIME"

# The environment that the module and the harness run in.
fuzz_env=(
    "LD_PRELOAD=$ASAN_RUNTIME${LD_PRELOAD:+:$LD_PRELOAD}"
    PYTHONMALLOC=malloc
    "ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}"
    "ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-$CLANG_VERSION/bin/llvm-symbolizer}"
)

# --- The instrumented module ---------------------------------------------------------------
stamp="$(
    {
        printf '%s\n' "$id" "$("$CXX_FUZZ" --version | head -n 1)"
        find src -type f -print0 | sort -z | xargs -0 sha256sum
        sha256sum CMakeLists.txt pyproject.toml
    } | sha256sum | cut -d' ' -f1
)"
if [[ "$(cat "$VENV/.module" 2>/dev/null)" != "$stamp" ]] ||
    ! env "${fuzz_env[@]}" "$PY" -c 'import tallowmere' 2>/dev/null; then
    tm_log "building tallowmere with $CXX_FUZZ, TALLOWMERE_FUZZ=ON"
    CC="$CC_FUZZ" CXX="$CXX_FUZZ" "$PY" -m pip install -q --no-build-isolation --no-deps \
        --config-settings=build-dir="build/fuzz-{wheel_tag}" \
        --config-settings=cmake.build-type=RelWithDebInfo \
        --config-settings=cmake.define.TALLOWMERE_FUZZ=ON \
        --config-settings=cmake.define.TALLOWMERE_SANITIZE=OFF \
        --config-settings=cmake.define.TALLOWMERE_WERROR=OFF \
        "$TM_ROOT"
    printf '%s\n' "$stamp" >"$VENV/.module"
fi
module="$(env "${fuzz_env[@]}" "$PY" -c 'import tallowmere; print(tallowmere.__file__)')" ||
    tm_die "the instrumented module does not import"
[[ "$module" == "$VENV"/* ]] || tm_die "tallowmere imports from $module, not from $VENV"
nm -D --undefined-only "$module" | grep -q __sanitizer_cov_8bit_counters_init ||
    tm_die "$module has no coverage instrumentation"

# libFuzzer starts its jobs through the harness's own path, hence its #! line.
harness="$TM_ROOT/tests/fuzz/fuzz_signal.py"
if [[ -n "$REPLAY" ]]; then
    tm_log "replaying $REPLAY"
    env "${fuzz_env[@]}" "$harness" "$REPLAY" || {
        echo "tools/fuzz.sh: FAILED: $REPLAY fails (exit status $?)"
        exit 1
    }
    echo "tools/fuzz.sh: OK: $REPLAY passes"
    exit 0
fi

# --- Fuzzing -------------------------------------------------------------------------------
corpus="$TM_CACHE/fuzz-corpus"
findings="$TM_CACHE/fuzz-findings"
run_dir="$TM_CACHE/fuzz-logs/$(date -u +%Y%m%dT%H%M%SZ)-$$"
mkdir -p "$corpus" "$findings" "$run_dir"
flags=(-max_total_time="$SECONDS_TO_RUN" -max_len=1024 -len_control=10 -timeout=60
    -report_slow_units=30 -rss_limit_mb=4096 -artifact_prefix="$findings/" -print_final_stats=1)
if ((JOBS > 1)); then
    # Independent processes that share the corpus directory; each logs to fuzz-<n>.log.
    flags+=(-jobs="$JOBS" -workers="$JOBS")
fi
# A corpus that has grown large is merged down to the inputs that still add coverage, so that
# loading it stays a small part of a short run.
corpus_limit="${TALLOWMERE_FUZZ_CORPUS_LIMIT:-1000}"
inputs="$(find "$corpus" -type f | wc -l)"
if ((inputs > corpus_limit)); then
    tm_log "merging the corpus ($inputs inputs, more than $corpus_limit)"
    merged="$(mktemp -d "$corpus.merge.XXXXXX")"
    if (cd "$run_dir" && env "${fuzz_env[@]}" "$harness" -merge=1 -max_len=1024 -timeout=60 \
        -rss_limit_mb=4096 "$merged" "$corpus" >merge.log 2>&1); then
        mv "$corpus" "$merged.old" && mv "$merged" "$corpus" && rm -rf "$merged.old"
        tm_log "the corpus has $(find "$corpus" -type f | wc -l) inputs"
    else
        rm -rf "$merged"
        tm_log "merging failed (see $run_dir/merge.log); the corpus stays as it was"
    fi
fi

marker="$run_dir/.start"
touch "$marker"
tm_log "fuzzing for ${SECONDS_TO_RUN}s with $JOBS process(es); corpus $corpus; logs $run_dir"
rc=0
(cd "$run_dir" && timeout --kill-after=30 "$((SECONDS_TO_RUN + 300))" \
    env "${fuzz_env[@]}" "$harness" "${flags[@]}" "${EXTRA[@]}" "$corpus" >fuzz.log 2>&1) ||
    rc=$?

# --- Summary -------------------------------------------------------------------------------
# Runs add up over the processes; cov: and ft: are the highest that one process reached. With
# -jobs, fuzz.log repeats the logs of the jobs.
process_logs=("$run_dir/fuzz.log")
if ((JOBS > 1)); then
    process_logs=("$run_dir"/fuzz-[0-9]*.log)
fi
runs=0 cov=0 ft=0 processes=0
for log in "${process_logs[@]}"; do
    status="$(grep -aE '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)"
    [[ -n "$status" ]] || continue
    processes=$((processes + 1))
    n="$(sed -nE 's/^Done ([0-9]+) runs.*/\1/p' "$log" | tail -n 1)"
    [[ -n "$n" ]] || n="$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$status")"
    c="$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$status")"
    f="$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$status")"
    runs=$((runs + n))
    ((c > cov)) && cov=$c
    ((f > ft)) && ft=$f
done
# A slow input (slow-unit-*) is reported but is no finding.
mapfile -t found < <(
    {
        cat "$run_dir"/fuzz*.log | sed -nE 's/.*Test unit written to (.*)$/\1/p'
        find "$findings" -type f -newer "$marker" -print
    } | sort -u | grep -v '/slow-unit-'
)
mapfile -t slow < <(find "$findings" -name 'slow-unit-*' -newer "$marker" -print)
inputs="$(find "$corpus" -type f | wc -l)"
figures="$runs runs in $processes process(es), cov: $cov ft: $ft, corpus $inputs inputs"
if ((${#found[@]})) || ((rc != 0)); then
    for log in "${process_logs[@]}"; do
        echo "---- end of $log"
        tail -n 60 "$log"
    done
    for f in "${found[@]}"; do
        echo "tools/fuzz.sh: finding kept at $f"
    done
    echo "tools/fuzz.sh: FAILED (exit status $rc): $figures; logs $run_dir"
    exit 1
fi
for f in "${slow[@]}"; do
    echo "tools/fuzz.sh: an input took more than 30 s: $f"
done
echo "tools/fuzz.sh: OK: ${SECONDS_TO_RUN}s, $figures ($corpus)"
