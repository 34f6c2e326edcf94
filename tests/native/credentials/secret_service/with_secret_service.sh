#!/bin/sh
# Runs a test program on the private session bus of dbus-run-session, in private home, config,
# data and runtime folders, with a Secret Service ("running": gnome-keyring-daemon with a test
# keyring unlocked by a test password; "no-login-keyring": the same daemon without any keyring) or
# without one ("absent").
# Usage: dbus-run-session --config-file=session.conf -- with_secret_service.sh running|no-login-keyring|absent PROGRAM [ARGS...]
set -eu
mode=$1
shift
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "run me inside dbus-run-session" >&2; exit 2; }

root=$(mktemp -d "${TMPDIR:-/tmp}/qel-secret-service.XXXXXX")
keyring_pid=
cleanup() {
  if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT INT TERM
mkdir -m 700 "$root/run" "$root/data" "$root/config" "$root/home"
export XDG_RUNTIME_DIR="$root/run" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" HOME="$root/home"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

has_secret_service() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

case "$mode" in
  running|no-login-keyring)
    # Without --unlock no login keyring is made: the service answers but has no default
    # collection, and with no prompter on the bus nobody could create one.
    if [ "$mode" = running ]; then
      printf '%s' 'qel-test-keyring-password' |
        gnome-keyring-daemon --foreground --unlock --components=secrets >"$root/keyring.log" 2>&1 &
    else
      gnome-keyring-daemon --foreground --components=secrets >"$root/keyring.log" 2>&1 </dev/null &
    fi
    keyring_pid=$!
    tries=0
    until has_secret_service; do
      tries=$((tries + 1))
      if [ "$tries" -gt 300 ]; then
        echo "gnome-keyring-daemon did not take the Secret Service name:" >&2
        cat "$root/keyring.log" >&2
        exit 1
      fi
      sleep 0.1
    done
    export QEL_TEST_KEYRING_PID="$keyring_pid"
    ;;
  absent) ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

export QEL_TEST_SECRET_SERVICE="$mode"
"$@"
