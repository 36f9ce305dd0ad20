#!/bin/sh
# Installs the build into a fresh prefix, checks what landed there, verifies the
# systemd unit of one account with systemd-analyze, applies the screenshot rule to a
# stand-in root, and runs the container's entry script on a state directory.
#   check_install.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d /tmp/ostrelle-install-check-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/bid_worker bin/bid_worker_tool libexec/ostrelle/bid-worker-start libexec/ostrelle/bid-worker-alive; do
    [ -x "$prefix/$file" ] || { echo "not installed or not executable: $file"; exit 1; }
done
for file in lib/systemd/system/bid-worker@.service lib/tmpfiles.d/ostrelle.conf share/ostrelle/bid-worker.env.example; do
    [ -f "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
unit=$prefix/lib/systemd/system/bid-worker@.service
grep -q "^ExecStart=$prefix/bin/bid_worker\$" "$unit" \
    || { echo "the unit does not start the installed worker:"; grep ExecStart "$unit"; exit 1; }
grep -q "^Environment=OSTRELLE_STATE_DIR=%S/ostrelle/%i\$" "$unit" \
    || { echo "the unit does not point the worker at its state directory"; exit 1; }

# One instance of the template, as systemd would load bid-worker@alice.service.
units=$prefix/verify
mkdir -p "$units"
cp "$unit" "$units/bid-worker@alice.service"
# verify only warns about settings it cannot parse, so any word from it is a failure.
complaints=$(systemd-analyze verify --man=no "$units/bid-worker@alice.service" 2>&1) \
    || { echo "$complaints"; exit 1; }
[ -z "$complaints" ] || { echo "systemd-analyze verify: $complaints"; exit 1; }
systemd-analyze security --offline=yes --no-pager "$units/bid-worker@alice.service" 2>/dev/null \
    | grep 'Overall exposure level' || true

# The screenshot rule as systemd-tmpfiles-clean applies it: screenshots older than
# 14 days go, younger ones and everything else of the instance stay.
root=$prefix/root
for account in alice bob; do mkdir -p "$root/var/lib/private/ostrelle/$account/screenshots"; done
shots=$root/var/lib/private/ostrelle/alice/screenshots
touch -d '15 days ago' "$shots/old.png" "$root/var/lib/private/ostrelle/bob/screenshots/old.png"
touch -d '13 days ago' "$shots/recent.png" "$root/var/lib/private/ostrelle/alice/browser_data"
systemd-tmpfiles --clean --root="$root" "$prefix/lib/tmpfiles.d/ostrelle.conf"
kept=$(cd "$root" && find . -type f | sort | tr '\n' ' ')
[ "$kept" = "./var/lib/private/ostrelle/alice/browser_data ./var/lib/private/ostrelle/alice/screenshots/recent.png " ] \
    || { echo "the screenshot rule kept: $kept"; exit 1; }

# The container's entry script prunes the same way, leaves the mode of the volume's
# root alone (it belongs to whoever mounted it) and becomes the installed worker,
# which refuses the bad POLL_INTERVAL, naming it, so nothing else starts.
state=$prefix/volume
mkdir -p "$state/screenshots"
chmod 2770 "$state"
touch -d '15 days ago' "$state/screenshots/old.png"
touch -d '13 days ago' "$state/screenshots/recent.png"
status=0
OSTRELLE_STATE_DIR=$state POLL_INTERVAL=soon "$prefix/libexec/ostrelle/bid-worker-start" 2>"$prefix/err.txt" || status=$?
[ "$status" -ne 0 ] || { echo "the worker should have refused POLL_INTERVAL=soon"; exit 1; }
grep -q POLL_INTERVAL "$prefix/err.txt" || { echo "unexpected error:"; cat "$prefix/err.txt"; exit 1; }
[ ! -e "$state/screenshots/old.png" ] && [ -e "$state/screenshots/recent.png" ] \
    || { echo "the entry script did not prune the screenshots by age:"; ls "$state/screenshots"; exit 1; }
[ "$(stat -c %a "$state")" = 2770 ] || { echo "the entry script changed the volume's mode"; exit 1; }
status=0
OSTRELLE_STATE_DIR=$state SCREENSHOT_MAX_AGE_DAYS=two "$prefix/libexec/ostrelle/bid-worker-start" 2>"$prefix/err.txt" || status=$?
[ "$status" -eq 2 ] && grep -q SCREENSHOT_MAX_AGE_DAYS "$prefix/err.txt" \
    || { echo "SCREENSHOT_MAX_AGE_DAYS=two should be refused by name:"; cat "$prefix/err.txt"; exit 1; }
echo "install, unit, screenshot rule and entry script: ok"
