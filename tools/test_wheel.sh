#!/usr/bin/env bash
# Runs the whole test suite against one built wheel under every CPython 3.11 or
# newer found on this machine, as a user would get it: each interpreter has its own
# virtual environment under build/wheel-venvs/ with the wheel installed from the file.
#
#   tools/test_wheel.sh WHEEL "VERSIONS" "PACKAGES"
#
# VERSIONS are the minor versions always looked for (e.g. "3.11 3.12 3.13"); any
# newer 3.N found is tested too. A version found nowhere is reported and skipped.
# An interpreter is python3.N on PATH or the newest pyenv version 3.N.x. PACKAGES
# are the test-only packages each environment gets besides the wheel's own
# dependencies. An environment is reused while its interpreter and package list
# stay the same; the wheel is reinstalled on every run. Exits non-zero when the
# suite fails under any interpreter found.
set -euo pipefail

if [ $# -ne 3 ] || [ ! -f "$1" ]; then
    echo "usage: $0 WHEEL \"VERSIONS\" \"PACKAGES\"" >&2
    exit 2
fi
wheel=$(realpath "$1")
wanted=$2
packages=$3
root=$(cd "$(dirname "$0")/.." && pwd)
venvs=$root/build/wheel-venvs
pyenv_versions=${PYENV_ROOT:-$HOME/.pyenv}/versions

# Prints "<full version> <executable>" when $1 is CPython $2 with the GIL (the
# stable ABI does not cover free-threaded builds); fails otherwise.
probe() {
    "$1" -c '
import sys, sysconfig
ok = (sys.implementation.name == "cpython" and "%d.%d" % sys.version_info[:2] == sys.argv[1]
      and not sysconfig.get_config_var("Py_GIL_DISABLED"))
print(sys.version.split()[0], sys.executable) if ok else sys.exit(1)
' "$2" 2>/dev/null
}

# The first working interpreter for minor version $1: PATH first, then pyenv's
# versions, newest patch release first.
find_python() {
    local candidates=() found
    found=$(command -v "python$1" 2>/dev/null) && candidates+=("$found")
    if [ -d "$pyenv_versions" ]; then
        while IFS= read -r dir; do
            candidates+=("$pyenv_versions/$dir/bin/python$1")
        done < <(ls "$pyenv_versions" | grep -E "^${1//./\\.}\.[0-9]+$" | sort -rV)
    fi
    for c in "${candidates[@]}"; do
        [ -x "$c" ] && probe "$c" "$1" && return 0
    done
    return 1
}

# The minor versions to test: the wanted ones, then every newer 3.N that PATH or
# pyenv offers.
versions() {
    local newest=0 v
    for v in $wanted; do [ "${v#3.}" -gt "$newest" ] && newest=${v#3.}; done
    echo "$wanted" | tr ' ' '\n'
    {
        local IFS=:
        for d in $PATH; do ls "$d" 2>/dev/null; done | sed -nE 's/^python3\.([0-9]+)$/\1/p'
        ls "$pyenv_versions" 2>/dev/null | sed -nE 's/^3\.([0-9]+)\.[0-9]+$/\1/p'
        true
    } | sort -un | while read -r n; do [ "$n" -gt "$newest" ] && echo "3.$n"; done
    return 0
}

# Makes (or reuses) the environment in $1 for interpreter $2 (version $3) and
# installs the wheel.
prepare() {
    local venv=$1 python=$2 stamp="$3 $2 | $packages"
    local pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
    if [ "$(cat "$venv/.ombrix-venv" 2>/dev/null)" != "$stamp" ]; then
        rm -rf "$venv" &&
            "$python" -m venv "$venv" &&
            "${pip[@]}" $packages "$wheel" &&
            echo "$stamp" >"$venv/.ombrix-venv" || return 1
    fi
    # The version number does not change between builds, so pip must be told to
    # replace the installed copy; the second call adds dependencies the wheel gained.
    "${pip[@]}" --force-reinstall --no-deps "$wheel" && "${pip[@]}" "$wheel"
}

summary=()
failed=0
for v in $(versions); do
    if ! found=$(find_python "$v"); then
        echo "== CPython $v: not found, skipped"
        summary+=("CPython $v: not found, skipped")
        continue
    fi
    full=${found%% *}
    python=${found#* }
    echo "== CPython $full ($python)"
    venv=$venvs/$v
    if ! prepare "$venv" "$python" "$full"; then
        summary+=("CPython $full: could not set up $venv")
        failed=1
        continue
    fi
    # From the source tree's root, but the module must come from the environment:
    # the suite's conftest checks where ombrix._core was loaded from.
    if (cd "$root" && env -u PYTHONPATH OMBRIX_EXPECT_PATH="$venv" \
        "$venv/bin/python" -m pytest -q -p no:cacheprovider); then
        summary+=("CPython $full: passed")
    else
        summary+=("CPython $full: FAILED")
        failed=1
    fi
done

echo "== wheel $(basename "$wheel")"
printf '   %s\n' "${summary[@]}"
exit $failed
