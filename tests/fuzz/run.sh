#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs every libFuzzer target of a fuzz build (make fuzz) for a given time:
#   tests/fuzz/run.sh <fuzz build dir> <seconds per target>
# A target's working corpus, <build>/fuzz/corpus/<name>, starts from the
# checked-in seeds and regression inputs and is kept between runs. What a
# target finds goes to <build>/fuzz/findings/<name>/, minimised there
# (minimized-*), and the run fails; once the fault is mended the minimised
# input belongs in tests/fuzz/regressions/<name>/, where `make test` replays it.
set -u
build=$1
seconds=$2
src=$(cd "$(dirname "$0")" && pwd)
status=0
found=0
for bin in "$build"/tests/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  case $name in replay_* | make_seeds) continue ;; esac
  [ -x "$bin" ] || continue
  found=1
  work=$build/fuzz/corpus/$name
  out=$build/fuzz/findings/$name
  rm -rf "$out"
  mkdir -p "$work" "$out"
  echo "== fuzz_$name for $seconds s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -max_len=4096 -dict="$src/dgramflow.dict" \
      -artifact_prefix="$out/" -print_final_stats=1 "$work" "$src/corpus/$name" "$src/regressions/$name"; then
    status=1
    for artifact in "$out"/*; do
      [ -f "$artifact" ] || continue
      "$bin" -minimize_crash=1 -max_total_time=60 -timeout=10 \
        -exact_artifact_path="$out/minimized-${artifact##*/}" "$artifact" >"$out/minimize.log" 2>&1
    done
    echo "fuzz_$name failed: inputs in $out/; once mended, keep the minimised one in tests/fuzz/regressions/$name/"
  fi
done
if [ "$found" -eq 0 ]; then
  echo "no fuzz targets in $build/tests/fuzz (configure with -DDGF_FUZZ=ON)" >&2
  exit 1
fi
exit $status
