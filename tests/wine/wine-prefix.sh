#!/usr/bin/env bash
# A private Wine prefix for the Wine lane, headless, with the setup program's
# containers and certificates in Wine's own providers.
#
#   wine-prefix.sh create STATE SETUP_EXE   makes the prefix and runs the setup
#   wine-prefix.sh remove STATE             stops its wineserver and removes it
#
# STATE is a file the lane's tests read: "prefix=DIR", "certs=DIR" and the
# setup program's lines ("container ...", "pin ..."). Each step's time goes to
# standard output. No display is needed: wineboot and console programs run
# without one, so DISPLAY is cleared rather than a virtual X server started.
set -euo pipefail

wine_env() {
  export WINEPREFIX="$1" WINEARCH=win64 WINEDEBUG=-all
  # No Mono or Gecko installer prompts: the host needs neither .NET nor HTML.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
}

now_ms() { date +%s%3N; }

case "${1:-}" in
create)
  state=$2 setup=$3
  [[ -f $setup ]] || { echo "no setup program at $setup (build the windows preset first)" >&2; exit 1; }
  command -v wine >/dev/null || { echo "wine is not installed" >&2; exit 1; }
  base=$(mktemp -d "${TMPDIR:-/tmp}/orvex-wine.XXXXXX")
  mkdir "$base/certs"
  wine_env "$base/prefix"
  start=$(now_ms)
  # wineboot warns that the 32-bit half (syswow64) is missing; the host is 64-bit.
  wineboot --init >"$base/wineboot.log" 2>&1 || { cat "$base/wineboot.log" >&2; exit 1; }
  wineserver --wait
  echo "time wineboot --init $(( $(now_ms) - start )) ms"
  # The server and Wine's own processes (services.exe, winedevice.exe ...)
  # for the whole lane, started here with their output away from ctest's:
  # started by a test's first wine process they would inherit that test's
  # pipes and hold its output open for as long as any other test runs wine.
  # A waiting process keeps them up; remove ends it, or it ends by itself.
  wineserver --persistent=60 </dev/null >/dev/null 2>&1
  setsid wine "$setup" --hold 3600 </dev/null >/dev/null 2>&1 &
  # Wine maps Z: to the root of the Linux file system; the lane names Linux
  # files to the host through it.
  [[ -e $WINEPREFIX/dosdevices/z: ]] || { echo "the prefix has no Z: drive" >&2; exit 1; }
  start=$(now_ms)
  {
    echo "prefix=$base/prefix"
    echo "certs=$base/certs"
    # Its error output to a file as well: no wine process of the lane holds
    # ctest's pipes.
    wine "$setup" "Z:${base//\//\\}\\certs" 2>"$base/setup.err" || { cat "$base/setup.err" >&2; exit 1; }
  } >"$state.tmp"
  echo "time setup program $(( $(now_ms) - start )) ms"
  cat "$base/setup.err"
  mv "$state.tmp" "$state"
  grep -E '^(container|pin) ' "$state"
  ;;
remove)
  state=$2
  [[ -f $state ]] || exit 0
  prefix=$(sed -n 's/^prefix=//p' "$state")
  if [[ -n $prefix && -d $prefix ]]; then
    wine_env "$prefix"
    wineserver --kill || true
    rm -rf "$(dirname "$prefix")"
  fi
  rm -f "$state"
  ;;
*)
  echo "usage: $0 create STATE SETUP_EXE | remove STATE" >&2
  exit 2
  ;;
esac
