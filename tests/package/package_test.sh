#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package of the build tree with CPack and checks it:
# the files it holds, its control data, its systemd unit (systemd-analyze
# verify), its manual pages (man -l), its bash completions, and that the
# programs run from a scratch root the package is unpacked in.
set -u

CPACK=cpack
CONFIG=
while [ $# -gt 0 ]; do
    case $1 in
        --cpack) CPACK=$2; shift 2 ;;
        --config) CONFIG=$2; shift 2 ;;
        *) echo "package_test: unknown argument $1" >&2; exit 2 ;;
    esac
done

for tool in dpkg-deb systemd-analyze man; do
    command -v $tool > /dev/null || { echo "package_test: $tool is missing: skipped"; exit 77; }
done

WORK=$(mktemp -d /tmp/tarn-package-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

if ! "$CPACK" -G DEB --config "$CONFIG" -B "$WORK/out" > "$WORK/cpack.log" 2>&1; then
    cat "$WORK/cpack.log"
    echo "FAILED: cpack"
    exit 1
fi
DEB=$(ls "$WORK"/out/*.deb)
echo "package: $(basename "$DEB")"

# The files, exactly.
dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort > "$WORK/files"
sort > "$WORK/expected" <<'LIST'
/etc/default/tarn
/usr/bin/tarnsim
/usr/lib/systemd/system/tarn.service
/usr/sbin/tarnctl
/usr/sbin/tarnd
/usr/share/bash-completion/completions/tarnctl
/usr/share/bash-completion/completions/tarnd
/usr/share/bash-completion/completions/tarnsim
/usr/share/doc/tarn/copyright
/usr/share/doc/tarn/examples/lacp-from-static.scn
/usr/share/doc/tarn/examples/lacp-periodic-rate.scn
/usr/share/doc/tarn/examples/lacp-trunk-from-file.scn
/usr/share/doc/tarn/examples/member-failure.scn
/usr/share/doc/tarn/examples/static-trunk.scn
/usr/share/man/man1/tarnsim.1
/usr/share/man/man8/tarnctl.8
/usr/share/man/man8/tarnd.8
LIST
diff -u "$WORK/expected" "$WORK/files" > "$WORK/files.diff" || { cat "$WORK/files.diff"; fail "the package's file list"; }

# Control data: the defaults file is kept over upgrades, the libraries the
# programs link are named.
dpkg-deb -e "$DEB" "$WORK/control"
grep -qx /etc/default/tarn "$WORK/control/conffiles" || fail "/etc/default/tarn is not a conffile"
depends=$(dpkg-deb -f "$DEB" Depends)
for library in libc6 libpcap0.8 libsystemd0 libstdc++6; do
    [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
for script in postinst postrm; do
    sh -n "$WORK/control/$script" || fail "$script does not parse"
done

# Unpacked into a scratch root.
ROOT=$WORK/root
dpkg -x "$DEB" "$ROOT" || fail "dpkg -x"
for program in usr/sbin/tarnd usr/sbin/tarnctl usr/bin/tarnsim; do
    name=$(basename $program)
    if ! out=$("$ROOT/$program" --help 2>&1); then
        fail "$name --help exits non-zero: $out"
    elif [[ $out != "$name:"* ]]; then
        fail "$name --help does not say what it is: ${out%%$'\n'*}"
    fi
done
# The defaults: no interface named, nothing simulated.
grep -qx 'INTERFACES=""' "$ROOT/etc/default/tarn" || fail "/etc/default/tarn names interfaces"
grep -q -- '^[^#]*--sim' "$ROOT/etc/default/tarn" && fail "/etc/default/tarn simulates adapters"

# The unit, against the system's own units (it orders itself after them).
UNIT=/usr/lib/systemd/system/tarn.service
for system_units in /usr/lib/systemd/system /lib/systemd/system; do
    [ -d $system_units ] && cp -an $system_units/. "$ROOT/usr/lib/systemd/system/" && break
done
if ! out=$(systemd-analyze verify --man=no --root="$ROOT" $UNIT 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
fi
grep -qx 'ExecStart=/usr/sbin/tarnd --root /var/lib/tarn --interfaces ${INTERFACES} $TARND_OPTIONS' "$ROOT$UNIT" ||
    fail "the unit does not start tarnd on the interfaces of /etc/default/tarn"
grep -qx 'EnvironmentFile=-/etc/default/tarn' "$ROOT$UNIT" || fail "the unit does not read /etc/default/tarn"
grep -qx 'Type=notify' "$ROOT$UNIT" || fail "the unit does not wait for tarnd to be ready"
grep -qx 'ProtectSystem=strict' "$ROOT$UNIT" || fail "the unit may write the system"
grep -q '^CapabilityBoundingSet=' "$ROOT$UNIT" || fail "the unit keeps every capability"

# The manual pages render without a warning.
for page in "$ROOT"/usr/share/man/man*/*; do
    if ! out=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 > "$WORK/page.txt") || [ -n "$out" ]; then
        fail "man -l $(basename "$page"): $out"
    fi
    grep -q '^NAME' "$WORK/page.txt" || fail "$(basename "$page") has no NAME section"
done

# The completions parse and complete their program.
for completion in "$ROOT"/usr/share/bash-completion/completions/*; do
    name=$(basename "$completion")
    bash -c "source '$completion' && complete -p $name" > /dev/null 2>&1 || fail "bash completion for $name"
done

if [ $failures -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package checks passed"
