# Sourced by run and bench: checks the tools and starts a virtual display for this shell.
for tool in Xvfb WebKitWebDriver node dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "missing $tool (run scripts/setup)"; return 1; }
done

work=$(mktemp -d)
cleanup() {
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
if [ ! -s "$work/display" ]; then cat "$work/xvfb.log"; return 1; fi
export DISPLAY=":$(head -1 "$work/display")"
unset WAYLAND_DISPLAY
export QEL_BUILD_DIR="$build"

