#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and UBSan into ./build-fuzz (or
# $KALTO_FUZZ_BUILD_DIR) and runs each for KALTO_FUZZ_SECONDS seconds (default 60), starting from its checked-in seeds
# in tests/fuzz/corpus/<target>/, as many at once as there are cores. A crash, failed check, leak, time-out (an input
# taking over KALTO_FUZZ_TIMEOUT seconds, default 20) or sanitizer report fails the run, which then prints the input
# in hex and the command that replays it. New inputs go to build-fuzz/tests/fuzz/found/<target>/, never into the
# corpus. Called by .ci/run.
#
#   bash scripts/fuzz.sh [TARGET...]           fuzz the named targets (all by default)
#   bash scripts/fuzz.sh --merge [TARGET...]   add the found inputs that reach new code to the checked-in corpus
set -euo pipefail
mode=run
if [ "${1:-}" = --merge ]; then
  mode=merge
  shift
fi
targets=("$@")
start=$SECONDS
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh" fuzz
built=$SECONDS
seconds="${KALTO_FUZZ_SECONDS:-60}"
timeout="${KALTO_FUZZ_TIMEOUT:-20}"
corpus_root="$root/tests/fuzz/corpus"
bin_dir="$build/tests/fuzz"
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$corpus_root"/*/; do
    targets+=("$(basename "$dir")")
  done
fi
for t in "${targets[@]}"; do
  if [ ! -x "$bin_dir/fuzz_$t" ] || [ ! -d "$corpus_root/$t" ]; then
    echo "no fuzz target $t (want $bin_dir/fuzz_$t and $corpus_root/$t/)" >&2
    exit 2
  fi
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

if [ "$mode" = merge ]; then
  for t in "${targets[@]}"; do
    mkdir -p "$bin_dir/found/$t"
    echo "merging $bin_dir/found/$t into $corpus_root/$t"
    "$bin_dir/fuzz_$t" -merge=1 "$corpus_root/$t" "$bin_dir/found/$t"
  done
  echo "review the new files under $corpus_root with git status, then commit them"
  exit 0
fi

# One target: libFuzzer's log, failing inputs and exit status go under $bin_dir/runs/<target>/. Each runs in a
# folder of its own, as a target may write files into its working folder.
fuzz_one() {
  local t="$1" out="$bin_dir/runs/$1"
  rm -rf "$out"
  mkdir -p "$out/artifacts" "$out/work" "$bin_dir/found/$t"
  local rc=0
  (cd "$out/work" && "$bin_dir/fuzz_$t" -max_total_time="$seconds" -timeout="$timeout" -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/" "$bin_dir/found/$t" "$corpus_root/$t") > "$out/log" 2>&1 || rc=$?
  echo "$rc" > "$out/rc"
}

echo "fuzzing ${targets[*]} for ${seconds} s each, $jobs at a time"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  fuzz_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  out="$bin_dir/runs/$t"
  rc="$(cat "$out/rc" 2>/dev/null || echo missing)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log")"
  if [ "$rc" = 0 ]; then
    echo "fuzz $t: ${runs:-?} inputs, no failure"
    continue
  fi
  failed=1
  echo "fuzz $t FAILED (exit status $rc); the end of its log ($out/log):"
  tail -n 60 "$out/log"
  for f in "$out"/artifacts/*; do
    [ -f "$f" ] || continue
    case "$(basename "$f")" in
      slow-unit-*) continue ;;
    esac
    echo "input $f ($(wc -c < "$f") bytes), in hex:"
    od -An -v -tx1 "$f" | tr -d ' \n' | fold -w 120
    echo
    echo "replay: $bin_dir/fuzz_$t $f"
  done
done
echo "fuzz step took $((SECONDS - start)) s, $((built - start)) s of it building"
exit $failed
