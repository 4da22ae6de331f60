#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a bounded time.
#
#   scripts/fuzz.sh [TARGET...]        all targets when none is named
#
#   FUZZ_SECONDS  seconds per target (default 30)
#   FUZZ_BUILD    build directory (default build-fuzz)
#   FUZZ_JOBS     build jobs (default: the number of cores)
#
# Each target starts from its seeds in fuzz/corpus/<target> and its kept crash
# inputs in fuzz/regressions/<target>; what it learns goes to a working corpus
# in the build directory, so a longer run later picks up where this one ended.
# An input that crashes, leaks, times out or runs out of memory is copied to
# fuzz/findings/<target>/ and the script fails. Once the fault is fixed, move
# the input to fuzz/regressions/<target>/, where the normal build replays it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${FUZZ_SECONDS:-30}"
build="${FUZZ_BUILD:-build-fuzz}"
jobs="${FUZZ_JOBS:-$(nproc)}"

all_targets=$(sed -n 's/^set(VESKAL_FUZZ_TARGETS \(.*\))$/\1/p' fuzz/CMakeLists.txt)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || read -r -a targets <<<"$all_targets"
for t in "${targets[@]}"; do
  case " $all_targets " in *" $t "*) ;; *) echo "fuzz: no target '$t' (targets: $all_targets)" >&2; exit 2 ;; esac
done

command -v clang++ >/dev/null || { echo "fuzz: clang++ missing; run scripts/install-fuzz-deps.sh" >&2; exit 1; }
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKAL_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}" >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
summary=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")" "fuzz/regressions/$t"
  rm -f "$artifacts"/*
  echo "fuzz: $t for ${seconds}s"
  status=0
  # -timeout: one input running 10 s counts as a hang; the outer limit only
  # guards against the engine itself not stopping.
  timeout --kill-after=10 $((seconds + 120)) "$build/fuzz/fuzz_$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$t" "fuzz/regressions/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=("$artifacts"/*)
  if [ "$status" -ne 0 ] || [ -e "${found[0]}" ]; then
    failed+=("$t")
    summary+=("$t: FAILED after ${runs:-?} runs (exit $status), log $log")
    if [ -e "${found[0]}" ]; then
      mkdir -p "fuzz/findings/$t"
      cp "${found[@]}" "fuzz/findings/$t/"
      summary+=("  inputs kept in fuzz/findings/$t/: $(cd "$artifacts" && echo *)")
    fi
    grep -m1 -E "ERROR: |runtime error|fuzz property broken" "$log" | sed 's/^/  /' || true
  else
    summary+=("$t: ${runs:-?} runs in ${seconds}s, corpus $(find "$work" -type f | wc -l) inputs, no failure")
  fi
done

echo
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, no failure"
