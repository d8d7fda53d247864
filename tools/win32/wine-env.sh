#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command with Wine set up for headless test runs: the prefix named by
# WINEPREFIX (created on first use), no debug channels, no display, no
# prompts for Wine's Mono and Gecko add-ons, no crash dialog. Keeps one
# wineserver up for the whole command, so each test program starts fast, and
# stops it afterwards.
# usage: WINEPREFIX=/abs/dir wine-env.sh <command> [args...]
set -eu
: "${WINEPREFIX:?set WINEPREFIX to an absolute directory}"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi
wineserver -p || true  # status 2: a server of this prefix runs already
# Start Wine's own background processes now, away from any pipe: they live as
# long as the server and would otherwise keep the output pipe of the first
# program run (a test discovery, say) open for good.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
status=0
"$@" || status=$?
wineserver -k >/dev/null 2>&1 || true
exit $status
