#!/usr/bin/env bash
# Runs the Windows helper under Wine against the standalone fake service: sign-in with
# -cmd token, then a two-way sync with local mirror storage. The database lies under the Wine
# user's APPDATA. Prints "N passed, N failed".
set -uo pipefail
exe=$1
url_file=$2
root="$(cd "$(dirname "$0")/../.." && pwd)"
# Windows programs end their lines with CR LF.
run() { "$root/scripts/wine-run" "$exe" "$@" | tr -d '\r'; }
url=$(cat "$url_file")
passed=0
failed=0
check() {  # check NAME CONDITION-STATUS
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1" >&2; fi
}

export WINEPREFIX="${WINEPREFIX:-$root/build/windows/wineprefix}" WINEDEBUG=-all
appdata_win=$("$root/scripts/wine-run" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r' | head -n1)
appdata_unix=$(winepath -u "$appdata_win" 2>/dev/null | head -n1)
[ -n "$appdata_unix" ] && rm -rf "$appdata_unix/Brindlecove"

curl -fsS -X POST "$url/_fake/reset" >/dev/null
curl -fsS -X POST -H 'Content-Type: application/json' -d '{"auto_approve":true,"options":{"device_auth.interval":"0"}}' \
  "$url/_fake/settings" >/dev/null

out=$(run -base-url "$url" -cmd token 2>/tmp/bc-wine-cli.err)
echo "$out" | grep -Eq '^access_token=at_[0-9a-f]+$'; check "token prints the access token" $?
echo "$out" | grep -Eq '^refresh_token=rt_[0-9a-f]+$'; check "token prints the refresh token" $?
grep -q 'Waiting for browser approval...' /tmp/bc-wine-cli.err; check "token logs the approval wait" $?
[ -n "$appdata_unix" ] && [ -f "$appdata_unix/Brindlecove/client.db" ]; check "database under the Wine user's APPDATA" $?

work=$(mktemp -d)
trap 'rm -rf "$work" /tmp/bc-wine-cli.err' EXIT
mkdir -p "$work/Sample/docs"
echo "made under wine" > "$work/Sample/docs/mine.txt"
curl -fsS -X PUT --data-binary "made elsewhere" "$url/_fake/files/theirs.txt" >/dev/null
local_win=$(winepath -w "$work/Sample" 2>/dev/null)
out=$(run -base-url "$url" -cmd sync -local-root "$local_win" -storage-policy mirror_local 2>>/tmp/bc-wine-cli.err)
echo "$out" | grep -Eq '^scanned=[0-9]+ uploaded=[1-9][0-9]* downloaded=1 remote_only=0 conflicts=0 skipped=[0-9]+$'
check "sync prints its summary" $?
[ "$(cat "$work/Sample/theirs.txt" 2>/dev/null)" = "made elsewhere" ]; check "cloud file downloaded" $?
[ "$(curl -fsS "$url/_fake/files/docs/mine.txt")" = "made under wine" ]; check "local file uploaded" $?

[ $failed -eq 0 ] || cat /tmp/bc-wine-cli.err >&2
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
