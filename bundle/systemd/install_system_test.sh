#!/usr/bin/env bash
# scripts/install-system and scripts/uninstall-system against a temp root, and the installed
# units through systemd-analyze verify. Needs root (the bundle is installed root-owned).
#   install_system_test.sh <repository> <assembled "Zavel Family.app">
#
# verify --root reads the system units and resolves their programs inside the temp root, so
# the root gets a copy of this machine's unit library (sysinit.target, network-pre.target...).
# The user scope has no --root here (systemd 252), so the user unit is verified as rendered
# with the temp root before its program's path.
set -uo pipefail
sources="${1:?repository}"
bundle="${2:?bundle}"
install_system="$sources/scripts/install-system"
uninstall_system="$sources/scripts/uninstall-system"
work="$(mktemp -d /tmp/zavel-units.XXXXXX)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -m 0755 "$root" "$work/user"
mkdir -m 0700 "$work/run"
app="$root/Applications/Zavel Family.app"
state_dir="$root/Library/Application Support/Zavel Family"
system_units=(zavel-family-filter.service zavel-family-guardel.service)
failures=0

check() {
  local what="$1"
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
exits() {  # exits <status> <command...>: the command's status is exactly <status>
  local want="$1"
  shift
  "$@" >"$work/out" 2>"$work/err"
  local got=$?
  [ "$got" -eq "$want" ] || { echo "     exit $got, wanted $want"; cat "$work/out" "$work/err"; }
  [ "$got" -eq "$want" ]
}
quiet() {  # the command succeeds and says nothing: verify reports bad keys as warnings only
  "$@" >"$work/out" 2>&1
  local got=$?
  [ "$got" -eq 0 ] && [ ! -s "$work/out" ] || { echo "     exit $got:"; cat "$work/out"; false; }
}
not() { ! "$@"; }
links_to() { [ "$(readlink "$1")" = "$2" ]; }

for script in "$install_system" "$uninstall_system"; do
  name="$(basename "$script")"
  check "$name --help prints its usage" exits 0 "$script" --help
  check "$name --help names --root" grep -q -- '--root DIR' "$work/out"
  check "$name rejects an unknown argument with 64" exits 64 "$script" --bogus
done

# Twice: a second run replaces the first, as an update does.
for run in first second; do
  check "install-system --root ($run run)" exits 0 "$install_system" --root "$root" --bundle "$bundle"
done
check "install-system does not warn without a resolv.conf link" \
  not grep -q "warning" "$work/err"
mkdir -p "$root/etc"
ln -s ../run/systemd/resolve/stub-resolv.conf "$root/etc/resolv.conf"
check "install-system over a linked resolv.conf" exits 0 "$install_system" --root "$root" \
  --bundle "$bundle"
check "install-system warns that the daemon cannot take a linked resolv.conf" \
  grep -q 'resolv.conf is a symbolic link' "$work/err"
rm "$root/etc/resolv.conf"
check "the bundle is a protected installation" \
  test "$(stat -c %u "$app/Contents/Library/LaunchServices/Guardel")" = 0
for unit in "${system_units[@]}"; do
  check "$unit installed" test -f "$root/etc/systemd/system/$unit"
  check "$unit enabled" links_to "$root/etc/systemd/system/multi-user.target.wants/$unit" \
    "/etc/systemd/system/$unit"
done
check "zavel-family-sentrel.service enabled for graphical sessions" links_to \
  "$root/etc/systemd/user/graphical-session.target.wants/zavel-family-sentrel.service" \
  /etc/systemd/user/zavel-family-sentrel.service

mkdir -p "$root/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
verify_system() {
  systemd-analyze verify --man=no --root="$root" "${system_units[@]/#//etc/systemd/system/}"
}
check "systemd-analyze verify: the system units" quiet verify_system
sed 's#^ExecStart="#ExecStart="'"$root"'#' "$root/etc/systemd/user/zavel-family-sentrel.service" \
  >"$work/user/zavel-family-sentrel.service"
check "the rendered user unit names the installed agent" \
  grep -qF "ExecStart=\"$app/Contents/Library/LaunchServices/Sentrel\"" \
  "$work/user/zavel-family-sentrel.service"
check "systemd-analyze verify: the user unit" quiet env XDG_RUNTIME_DIR="$work/run" \
  systemd-analyze --user verify --man=no "$work/user/zavel-family-sentrel.service"
# The programs are looked up inside the root: without the daemon, verify fails.
mv "$app/Contents/Library/LaunchServices/Guardel" "$work/Guardel"
verify_system >"$work/out" 2>&1
missing=$?
check "verify fails without the daemon's program" test "$missing" -ne 0
check "verify names the daemon's program" grep -q 'Guardel' "$work/out"
mv "$work/Guardel" "$app/Contents/Library/LaunchServices/Guardel"

# The daemon holds the system DNS while its state keeps the servers it took over.
mkdir -p -m 0700 "$state_dir"
printf '{\n  "dnsBackup": {\n    "resolv.conf": "bmFtZXNlcnZlcg=="\n  },\n  "timeZone": "UTC"\n}\n' \
  >"$state_dir/service.json"
check "uninstall-system refuses while the daemon holds the DNS" \
  exits 1 "$uninstall_system" --root "$root"
check "the refusal says why" grep -q 'holds the system DNS' "$work/err"
check "nothing was removed by the refusal" test -f "$root/etc/systemd/system/zavel-family-guardel.service"
printf '{"dnsBackup":{},"timeZone":"UTC"}\n' >"$state_dir/service.json"
check "uninstall-system --root after the release" exits 0 "$uninstall_system" --root "$root"
for unit in "${system_units[@]}"; do
  check "$unit removed" test ! -e "$root/etc/systemd/system/$unit"
  check "$unit disabled" test ! -L "$root/etc/systemd/system/multi-user.target.wants/$unit"
done
check "zavel-family-sentrel.service removed" test ! -e "$root/etc/systemd/user/zavel-family-sentrel.service"
check "zavel-family-sentrel.service disabled" \
  test ! -L "$root/etc/systemd/user/graphical-session.target.wants/zavel-family-sentrel.service"
check "the bundle removed" test ! -e "$app"
check "the daemon's state kept" test -f "$state_dir/service.json"

# --force takes a paired installation away all the same.
"$install_system" --root "$root" --bundle "$bundle" >"$work/out" 2>&1
printf '{"dnsBackup":{"resolv.conf":"bmFtZXNlcnZlcg=="}}' >"$state_dir/service.json"
check "uninstall-system --force while the daemon holds the DNS" \
  exits 0 "$uninstall_system" --root "$root" --force
check "--force removed the bundle" test ! -e "$app"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "every check held"
