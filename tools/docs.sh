#!/usr/bin/env bash
# Builds the documentation site from docs/ (Sphinx with MyST Markdown) into build/docs/html,
# with every warning an error. The build itself runs without network access (in a network
# namespace of its own where the machine allows one); only setting up its environment needs
# the package index.
#
#   bash tools/docs.sh [--if-possible]
#
# The environment, with the pins of docs/requirements.txt, lives outside the clone in the
# cache directory of tools/_env.sh (TALLOWMERE_CACHE, else /var/cache/tallowmere where
# writable, else ${XDG_CACHE_HOME:-~/.cache}/tallowmere), as docs-venv-<hash of the pins and
# the interpreter>, and is reused while both stay the same. PYTHON picks the interpreter that runs Sphinx (default python3).
# --if-possible: when the environment cannot be set up (no package index), say so and exit 0.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

IF_POSSIBLE=0
[[ "${1:-}" == --if-possible ]] && IF_POSSIBLE=1

python="${PYTHON:-python3}"
id="$(tm_interpreter_id "$python")" || tm_die "cannot run $python"
key="$(printf '%s\n' "$id" | cat - docs/requirements.txt | sha256sum | cut -c1-12)"
venv="$TM_CACHE/docs-venv-$key"
if [[ ! -x "$venv/bin/sphinx-build" || ! -f "$venv/.complete" ]]; then
    tm_log "setting up $venv (in $TM_CACHE_FROM)"
    tm_ensure_cache
    rm -rf "$venv"
    tm_make_venv "$python" "$venv"
    if ! "$venv/bin/python" -m pip install -q -r docs/requirements.txt; then
        rm -rf "$venv"
        if ((IF_POSSIBLE)); then
            echo "tools/docs.sh: skipped, the packages of docs/requirements.txt do not install here"
            exit 0
        fi
        tm_die "could not install docs/requirements.txt"
    fi
    touch "$venv/.complete"
fi

out=build/docs
rm -rf "$out"
command=("$venv/bin/python" -m sphinx -W --keep-going -n -q -b html -d "$out/doctrees" docs "$out/html")
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null && unshare --net /bin/true 2>/dev/null; then
    tm_log "building the docs without network access"
    command=(unshare --net -- "${command[@]}")
else
    tm_log "building the docs (no network namespace here)"
fi
"${command[@]}"
echo "tools/docs.sh: OK, $out/html/index.html"
