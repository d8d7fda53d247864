#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs one case of the host program in a directory of its own, so that the
# logs it reads beside its executable are its own: the directory is made
# afresh, the program and the files named after it (the DLLs on Windows) are
# copied into it, and the copy runs there, through the runner if one is given
# (Wine for the Windows build).
# usage: run_host_case.sh <dir> <runner or ""> <program> [<file>...] -- <case>
set -eu
dir=$1
runner=$2
program=$3
shift 3
rm -rf "$dir"
mkdir -p "$dir"
cp "$program" "$dir/"
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  cp "$1" "$dir/"
  shift
done
[ $# -gt 0 ] && shift
cd "$dir"
# $runner is a command, possibly empty: split, not quoted.
# shellcheck disable=SC2086
exec $runner "./$(basename "$program")" "$@"
