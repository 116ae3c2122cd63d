#!/usr/bin/env bash
# Builds an optimised tallowmere into its own virtual environment, together with the
# benchmark floor extension and the peers (blinker, psygnal, pyee, matplotlib, at the pinned
# versions below), then runs benchmarks/bench.py in it. Arguments go to bench.py, e.g.
#   bash benchmarks/run.sh --quick               # a smoke run: figures only, no verdicts
#   bash benchmarks/run.sh --instructions        # callgrind instruction counts only
#   bash benchmarks/run.sh --json benchmarks/results/latest.json --chart benchmarks/results/emit.png
# A full run measures times, memory and (where valgrind is installed) instruction counts, and
# judges the goals listed on docs/benchmarks.md.
# Environment: PYTHON (default python3) picks the interpreter; each one gets its own
# environment, .venv/bench-<implementation>-<major.minor>[t].
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
export PIP_DISABLE_PIP_VERSION_CHECK=1

log() { printf '==> %s\n' "$*" >&2; }
die() {
    printf 'benchmarks/run.sh: %s\n' "$*" >&2
    exit 1
}

python="${PYTHON:-python3}"
command -v "$python" >/dev/null || die "interpreter not found: $python"
id="$("$python" -I -c 'import os, sys, sysconfig
v = sys.version_info
t = "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
print(f"{sys.implementation.name}-{v[0]}.{v[1]}{t}", "%d.%d.%d" % v[:3], os.path.realpath(sys.executable))')" ||
    die "cannot run $python"
tag="${id%% *}"
venv="$ROOT/.venv/bench-$tag"
py="$venv/bin/python"

if [[ -d "$venv" && ("$(cat "$venv/.interpreter" 2>/dev/null)" != "$id" || ! -x "$py") ]]; then
    log "recreating $venv (made with another interpreter or broken)"
    rm -rf "$venv"
fi
if [[ ! -d "$venv" ]]; then
    log "creating $venv with $python (${id#* })"
    mkdir -p "$ROOT/.venv"
    "$python" -m venv "$venv" || die "could not create a virtual environment with $python"
    "$py" -m pip install -q --upgrade pip
    printf '%s\n' "$id" >"$venv/.interpreter"
fi

# The peers' versions are pinned so that results files compare; bench.py records the
# installed versions in each one.
PEERS=(blinker==1.9.0 psygnal==0.17.0 pyee==13.0.1)
if ! "$py" -c 'import sys; sys.exit(sys.version_info < (3, 10))'; then
    PEERS[1]=psygnal==0.14.2 # the last release for Python 3.9 (PyPy 3.9)
fi
CHART=matplotlib==3.11.1
log "installing the build tools and the peers into $venv"
"$py" -m pip install -q "scikit-build-core>=0.10" "cmake>=3.21" ninja "setuptools>=70.1" \
    "${PEERS[@]}"
# matplotlib draws the chart only; where no wheel of it exists (free-threaded builds) it is
# left out and --chart is unavailable.
"$py" -m pip install -q --only-binary=:all: "$CHART" ||
    log "no wheel of $CHART for $tag: --chart is unavailable"
export PATH="$venv/bin:$PATH"

# The same optimised build that `pip install .` makes (CMake Release: -O3 -DNDEBUG), in a
# build tree of its own so that it never mixes with the test script's.
log "building and installing tallowmere (CMake Release)"
"$py" -m pip install -q --no-build-isolation \
    --config-settings=cmake.build-type=Release \
    "--config-settings=build-dir=build/bench-{wheel_tag}" \
    "$ROOT"

log "building and installing the benchmark floor extension"
"$py" -m pip install -q --no-build-isolation "$ROOT/benchmarks/floor"
rm -rf "$ROOT/benchmarks/floor/build" "$ROOT/benchmarks/floor/"*.egg-info

where="$("$py" -c 'import tallowmere; print(tallowmere.__file__)')" ||
    die "the installed module does not import"
[[ "$where" == "$venv"/* ]] || die "tallowmere imports from $where, not from $venv"

log "running benchmarks/bench.py with $tag"
exec "$py" "$ROOT/benchmarks/bench.py" "$@"
