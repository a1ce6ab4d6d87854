#!/usr/bin/env bash
# The Windows installer under Wine, in the lane's prefix: a silent install per
# user and one for the machine (/ALLUSERS), each checked through `wine reg
# query` and by a request to the installed host, then a silent uninstall that
# must leave no key and no file behind.
#
#   installer-test.sh STATE SETUP_EXE
set -euo pipefail

state=$1 setup=$2
[[ -f $setup ]] || { echo "no installer at $setup (cmake --build --preset windows --target orvex_installer)" >&2; exit 1; }
prefix=$(sed -n 's/^prefix=//p' "$state")
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

name=org.orvex.data_signed
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
now_ms() { date +%s%3N; }

# The browser keys and the manifest each one must name.
keys=(
  "Software\\Google\\Chrome\\NativeMessagingHosts\\$name|$name.chromium.json"
  "Software\\Chromium\\NativeMessagingHosts\\$name|$name.chromium.json"
  "Software\\Microsoft\\Edge\\NativeMessagingHosts\\$name|$name.chromium.json"
  "Software\\Mozilla\\NativeMessagingHosts\\$name|$name.firefox.json"
)
uninstall_key="Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$name"

# The default value of a key, or nothing when the key is absent.
default_value() {
  wine reg query "$1" /ve 2>/dev/null | tr -d '\r' | sed -n 's/^ *(Default) *REG_SZ *//p' || true
}

# One native messaging frame to a host, its answer's body on standard output.
ask_host() {
  local exe=$1 body=$2 n
  n=${#body}
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24 & 255)))%s" "$body" |
    timeout 30 wine "$exe" | tail -c +5
}

check_installed() {
  local root=$1 dir=$2
  local entry key manifest value
  for entry in "${keys[@]}"; do
    key=${entry%%|*} manifest=${entry#*|}
    value=$(default_value "$root\\$key")
    if [[ $value != "$dir\\$manifest" ]]; then
      fail "$root\\$key names '$value', not '$dir\\$manifest'"
    fi
  done
  local unix_dir
  unix_dir=$(winepath -u "$dir" 2>/dev/null)
  for f in orvex-data-signed.exe uninstall.exe "$name.chromium.json" "$name.firefox.json"; do
    [[ -f $unix_dir/$f ]] || fail "$dir\\$f was not installed"
  done
  for kind in chromium firefox; do
    grep -q '"path": "orvex-data-signed.exe"' "$unix_dir/$name.$kind.json" ||
      fail "the $kind manifest does not name the host beside it"
    grep -q '"name": "org.orvex.data_signed"' "$unix_dir/$name.$kind.json" ||
      fail "the $kind manifest does not name the host"
  done
  local answer expected
  answer=$(ask_host "$unix_dir/orvex-data-signed.exe" '{"contentId":"i1","data":{"requestAction":"none"}}')
  expected='{"contentId":"i1","data":{"description":"Unknow request action none","requestAction":"none","result":"error"}}'
  [[ $answer == "$expected" ]] || fail "the installed host answered '$answer'"
}

check_removed() {
  local root=$1 dir=$2 entry key
  for entry in "${keys[@]}" "$uninstall_key|"; do
    key=${entry%%|*}
    if wine reg query "$root\\$key" >/dev/null 2>&1; then fail "$root\\$key is still there"; fi
  done
  local unix_dir
  unix_dir=$(winepath -u "$dir" 2>/dev/null)
  [[ ! -e $unix_dir ]] || fail "$dir is still there: $(ls -A "$unix_dir" | tr '\n' ' ')"
}

# The uninstaller runs from a copy of itself in %TEMP% so that it can remove
# its own file; wine returns when the original exits, so wait for the folder.
uninstall() {
  local dir=$1 unix_dir
  unix_dir=$(winepath -u "$dir" 2>/dev/null)
  wine "$unix_dir/uninstall.exe" /S
  for _ in $(seq 1 300); do
    [[ -e $unix_dir ]] || return 0
    sleep 0.1
  done
}

run_scope() {
  local label=$1 root=$2 dir=$3
  shift 3
  local start
  start=$(now_ms)
  wine "$setup" /S "$@" || fail "$label: the installer failed with $?"
  echo "time $label install $(( $(now_ms) - start )) ms"
  local location
  location=$(wine reg query "$root\\$uninstall_key" /v InstallLocation 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *InstallLocation *REG_SZ *//p' || true)
  [[ $location == "$dir" ]] || fail "$label: installed in '$location', not '$dir'"
  check_installed "$root" "$dir"
  start=$(now_ms)
  uninstall "$dir"
  echo "time $label uninstall $(( $(now_ms) - start )) ms"
  check_removed "$root" "$dir"
}

user_dir=$(wine cmd /c 'echo %LOCALAPPDATA%' | tr -d '\r')'\Programs\Orvex Data Signed'
machine_dir=$(wine cmd /c 'echo %ProgramW6432%' | tr -d '\r')'\Orvex Data Signed'
run_scope "per user" HKCU "$user_dir"
run_scope "all users" HKLM "$machine_dir" /ALLUSERS
# The user's keys stay untouched by a machine installation and the other way round.
for entry in "${keys[@]}"; do
  key=${entry%%|*}
  if wine reg query "HKCU\\$key" >/dev/null 2>&1; then fail "HKCU\\$key is left after both"; fi
done

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "installer: per user and all users installed, answered and uninstalled cleanly"
