#!/usr/bin/env bash
# Runs fuzz targets for a set time each, several at once, and prints one line per
# target: executions, edges covered, features, and whether it found a fault.
#
#   tools/fuzz.sh SECONDS JOBS TARGET...
#
# A native target NAME is the program build/fuzz/fuzz_NAME; a Python target py_NAME
# is tests/fuzz/python/NAME.py under atheris, run by build/fuzz/venv's interpreter
# against the sanitizer build of the extension staged in build/fuzz/pkg. Seeds come
# from tests/fuzz/corpus/NAME (a Python target also reads the corpus of the native
# target of the same name, whose inputs it shares) and tests/fuzz/regressions/NAME;
# what a run adds goes to build/fuzz/work/NAME, and a faulty input, with libFuzzer's
# report, to build/fuzz/artifacts/NAME/ and build/fuzz/logs/NAME.log. Exits non-zero
# when any target found a fault. Extra libFuzzer flags: FUZZ_FLAGS.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=$1
jobs=$2
shift 2
build=build/fuzz
mkdir -p "$build/logs" "$build/work" "$build/artifacts"

run_one() {
    local target=$1 base=${1#py_}
    local log=$build/logs/$target.log work=$build/work/$target artifacts=$build/artifacts/$target/
    mkdir -p "$work" "$artifacts"
    local dirs=("$work") candidates=("tests/fuzz/corpus/$target" "tests/fuzz/regressions/$target")
    [ "$target" != "$base" ] && candidates+=("tests/fuzz/corpus/$base")
    for d in "${candidates[@]}"; do
        [ -d "$d" ] && dirs+=("$d")
    done
    local flags=(-max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2048
                 -artifact_prefix="$artifacts")
    [ -f "tests/fuzz/dict/$base.dict" ] && flags+=(-dict="tests/fuzz/dict/$base.dict")
    # shellcheck disable=SC2206
    flags+=(${FUZZ_FLAGS:-})
    if [ "$target" = "$base" ]; then
        "$build/fuzz_$target" "${flags[@]}" "${dirs[@]}" >"$log" 2>&1
    else
        # The interpreter is not instrumented: the sanitizer runtime that carries
        # libFuzzer is preloaded, and leaks are not tracked.
        LD_PRELOAD="$("$build/venv/bin/python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so" \
        ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH="$build/pkg" \
            "$build/venv/bin/python" "tests/fuzz/python/$base.py" "${flags[@]}" "${dirs[@]}" >"$log" 2>&1
    fi
}

report() {
    local target=$1 status=$2 log=$build/logs/$1.log
    local runs cov
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
    local verdict="no fault"
    [ "$status" -ne 0 ] && verdict="FAULT (exit $status): see $log"
    printf '%-16s %12s executions  %-22s %s\n' "$target" "${runs:-?}" "${cov:-cov: ? ft: ?}" "$verdict"
}

for target in "$@"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    (run_one "$target"; echo $? >"$build/logs/$target.status") &
done
wait
failed=0
for target in "$@"; do
    status=$(cat "$build/logs/$target.status")
    [ "$status" -ne 0 ] && failed=1
    report "$target" "$status"
done
exit $failed
