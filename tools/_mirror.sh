# shellcheck shell=bash
# Where Debian's archives are, taken from this machine's own configuration; source it.
#
#   tm_debian_mirror            prints the URL of the Debian archive
#   tm_debian_security_mirror   prints the URL of the Debian security archive
#   tm_mirror_reachable URL     succeeds when a connection to URL's host can be made
#
# TALLOWMERE_DEBIAN_MIRROR and TALLOWMERE_DEBIAN_SECURITY_MIRROR override what apt's sources
# say. Otherwise both are read from /etc/apt/sources.list, /etc/apt/sources.list.d/*.list
# (one-line format) and /etc/apt/sources.list.d/*.sources (deb822): the first "deb" or
# "deb-src" source whose suite is a Debian suite (bookworm, trixie-updates, sid, ...) gives
# the archive, the first whose suite ends in -security gives the security archive. Both fail
# (status 1, nothing printed) when no such source is configured.

# Prints "URI SUITE" for every source entry, in apt's reading order.
tm__apt_sources() {
    local dir="${TALLOWMERE_APT_DIR:-/etc/apt}" f
    local -a files=()
    [[ -f "$dir/sources.list" ]] && files+=("$dir/sources.list")
    for f in "$dir"/sources.list.d/*.list "$dir"/sources.list.d/*.sources; do
        [[ -f "$f" ]] && files+=("$f")
    done
    ((${#files[@]})) || return 0
    for f in "${files[@]}"; do
        if [[ "$f" == *.sources ]]; then
            # deb822: stanzas separated by blank lines; fields may continue on indented lines.
            awk '
                function flush(   n, i, j, uris, suites) {
                    if (types ~ /(^|[ \t])deb(-src)?([ \t]|$)/ && enabled !~ /^[ \t]*no[ \t]*$/) {
                        n = split(uri, uris, /[ \t]+/)
                        m = split(suite, suites, /[ \t]+/)
                        for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
                            if (uris[i] != "" && suites[j] != "") print uris[i], suites[j]
                    }
                    types = uri = suite = enabled = ""; field = ""
                }
                /^[ \t]*#/ { next }
                /^[ \t]*$/ { flush(); next }
                /^[ \t]/ { if (field == "uris") uri = uri " " $0; else if (field == "suites") suite = suite " " $0; next }
                {
                    key = tolower($0); sub(/:.*/, "", key)
                    val = $0; sub(/^[^:]*:[ \t]*/, "", val)
                    field = key
                    if (key == "types") types = val
                    else if (key == "uris") uri = val
                    else if (key == "suites") suite = val
                    else if (key == "enabled") enabled = tolower(val)
                }
                END { flush() }
            ' "$f"
        else
            # One-line format: deb [options] URI SUITE COMPONENT...
            awk '
                { sub(/#.*/, "") }
                $1 == "deb" || $1 == "deb-src" {
                    i = 2
                    if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                    if (i + 1 <= NF) print $i, $(i + 1)
                }
            ' "$f"
        fi
    done
}

# Debian's suites by name and alias, with the suffixes that stay in the main archive.
tm__is_debian_suite() {
    [[ "$1" =~ ^(buster|bullseye|bookworm|trixie|forky|duke|sid|unstable|testing|stable|oldstable|oldoldstable)(-updates|-backports|-proposed-updates)?$ ]]
}

# Prints the URI of the first source whose suite passes `test`, or the override when it is set.
tm__first_source() {
    local override="$1" test="$2" uri suite
    if [[ -n "$override" ]]; then
        printf '%s\n' "${override%/}"
        return 0
    fi
    while read -r uri suite; do
        if "$test" "$suite"; then
            printf '%s\n' "${uri%/}"
            return 0
        fi
    done < <(tm__apt_sources)
    return 1
}

tm__is_security_suite() {
    [[ "$1" == */updates || "$1" == *-security ]] && tm__is_debian_suite "${1%-security}"
}

tm_debian_mirror() {
    tm__first_source "${TALLOWMERE_DEBIAN_MIRROR:-}" tm__is_debian_suite
}

tm_debian_security_mirror() {
    tm__first_source "${TALLOWMERE_DEBIAN_SECURITY_MIRROR:-}" tm__is_security_suite
}

tm_mirror_reachable() {
    local url="$1"
    # Through a proxy apt itself is the test (it fails when it cannot get through).
    if [[ -n "${http_proxy:-}${HTTP_PROXY:-}" ]] || apt-config dump 2>/dev/null | grep -qi '^Acquire::http::Proxy '; then
        return 0
    fi
    local hostport="${url#*://}"
    hostport="${hostport%%/*}"
    local host="${hostport%%:*}" port=80
    [[ "$hostport" == *:* ]] && port="${hostport##*:}"
    [[ "$url" == https://* && "$hostport" != *:* ]] && port=443
    timeout 20 bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null
}
