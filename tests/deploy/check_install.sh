#!/bin/sh
# Installs the build into a fresh prefix, checks what landed there, verifies the
# systemd unit of one account with systemd-analyze, and runs the instance script.
#   check_install.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d /tmp/ostrelle-install-check-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/bid_worker bin/bid_worker_tool libexec/ostrelle/bid-worker-instance libexec/ostrelle/bid-worker-alive; do
    [ -x "$prefix/$file" ] || { echo "not installed or not executable: $file"; exit 1; }
done
for file in lib/systemd/system/bid-worker@.service lib/sysusers.d/ostrelle.conf share/ostrelle/bid-worker.env.example; do
    [ -f "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
unit=$prefix/lib/systemd/system/bid-worker@.service
grep -q "^ExecStart=$prefix/libexec/ostrelle/bid-worker-instance %S/ostrelle/%i\$" "$unit" \
    || { echo "the unit does not start the installed instance script:"; grep ExecStart "$unit"; exit 1; }

# One instance of the template, as systemd would load bid-worker@alice.service.
units=$prefix/verify
mkdir -p "$units"
cp "$unit" "$units/bid-worker@alice.service"
# verify only warns about settings it cannot parse, so any word from it is a failure.
complaints=$(systemd-analyze verify --man=no "$units/bid-worker@alice.service" 2>&1) \
    || { echo "$complaints"; exit 1; }
[ -z "$complaints" ] || { echo "systemd-analyze verify: $complaints"; exit 1; }

# The instance script links the program into the directory and runs it from there:
# the worker refuses the bad POLL_INTERVAL, naming it, so nothing else starts.
instance=$prefix/instances/alice
status=0
POLL_INTERVAL=soon "$prefix/libexec/ostrelle/bid-worker-instance" "$instance" 2>"$prefix/err.txt" || status=$?
[ "$status" -ne 0 ] || { echo "the worker should have refused POLL_INTERVAL=soon"; exit 1; }
grep -q POLL_INTERVAL "$prefix/err.txt" || { echo "unexpected error:"; cat "$prefix/err.txt"; exit 1; }
[ "$(stat -c %i "$instance/bid_worker")" = "$(stat -c %i "$prefix/bin/bid_worker")" ] \
    || { echo "bid_worker is not a hard link of the installed program"; exit 1; }
[ -x "$instance/bid_worker_tool" ] || { echo "bid_worker_tool missing in the instance directory"; exit 1; }
[ "$(stat -c %a "$instance")" = 700 ] || { echo "the instance directory is readable by others"; exit 1; }
echo "install, unit and instance script: ok"
