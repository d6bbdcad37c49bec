#!/usr/bin/env bash
# The README's first command, run as a person runs it, in a private network
# namespace: scripts/serve.sh makes a fresh installation, starts both
# servers, and prints a command that sends a first message (swaks) and one
# that fetches it again (curl); both are run exactly as printed. Ctrl-C
# (SIGINT to the script's process group) stops both servers cleanly; a
# second run keeps the installation, and when one server dies the other is
# stopped and the script ends with the dead one's status.
#   quickstart_test.sh SOURCE_DIR BUILD_DIR
set -u
src="$1"
build="$2"
fail() { echo "FAIL: $*"; exit 1; }
for c in swaks curl; do
  command -v "$c" > /dev/null || { echo "no $c: skipped"; exit 77; }
done
if [ "${WS_IN_NETNS:-}" != 1 ]; then
  exec bash "$src/tests/support/netns.sh" --private-tmp -- bash "$0" "$@"
fi
tmp=$(mktemp -d)
serve=""
# On a failure, nothing started here outlives the test: the script, then
# the servers by the process numbers of their start lines.
cleanup() {
  if [ -n "$serve" ] && kill -0 "$serve" 2> /dev/null; then
    kill -TERM -- "-$serve" 2> /dev/null
    kill -TERM $(sed -n 's/^ws_ox[nr]: WS_OX[NR] .* started, process \([0-9]*\)$/\1/p' "$out") 2> /dev/null
    sleep 1
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
export WS_RUN_DIR="$tmp/run" WS_BUILD_DIR="$build"
export HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
out="$tmp/serve.out"

# Starts the script in a process group of its own, with SIGINT taken as in
# a foreground job (job control on: a background job would ignore it);
# waits until both servers listen.
start() {
  : > "$out"
  set -m
  bash "$src/scripts/serve.sh" > "$out" 2>&1 &
  serve=$!
  set +m
  for _ in $(seq 300); do
    grep -q 'ws_oxn: .*smtp listener started' "$out" && grep -q 'ws_oxr: POP3 listener' "$out" && return 0
    kill -0 "$serve" 2> /dev/null || break
    sleep 0.1
  done
  fail "the servers did not start: $(cat "$out")"
}
# Waits for the script to end; its status in $rc.
finish() {
  for _ in $(seq 300); do
    kill -0 "$serve" 2> /dev/null || break
    sleep 0.1
  done
  kill -0 "$serve" 2> /dev/null && fail "the script did not end: $(cat "$out")"
  wait "$serve"
  rc=$?
}

# ---- the first run: a fresh installation, send and fetch as printed ----
start
[ -f "$WS_RUN_DIR/WS_ORVEX.INI" ] || fail "no installation in $WS_RUN_DIR"
[ "$(stat -c %a "$WS_RUN_DIR")" = 700 ] || fail "the installation is open to others: $(stat -c %a "$WS_RUN_DIR")"
[ "$(stat -c %a "$WS_RUN_DIR/netrc")" = 600 ] || fail "the password file is open to others"
# Root in the namespace: the standard ports.
grep -q 'SMTP listener on port 25, POP3 server on port 110' "$out" || fail "ports: $(head -20 "$out")"
send=$(sed -n 's/^     \(swaks .*\)$/\1/p' "$out")
fetch=$(sed -n 's/^     \(curl .*\)$/\1/p' "$out")
[ -n "$send" ] && [ -n "$fetch" ] || fail "no commands printed: $(cat "$out")"
password=$(sed -n 's/.* password //p' "$WS_RUN_DIR/netrc")
[ ${#password} -ge 12 ] || fail "the password is short: ${#password} characters"
grep -qF -- "$password" "$out" && fail "the password was shown on the terminal"
grep -q "$password" "$WS_RUN_DIR/WS_ORVEX.INI" && fail "the password is stored in the clear"
(cd "$tmp" && eval "$send") > "$tmp/swaks.out" 2>&1 || fail "sending: $(cat "$tmp/swaks.out")"
got=""
for _ in $(seq 50); do
  got=$(cd "$tmp" && eval "$fetch" 2>&1) && [ -n "$got" ] && break
  sleep 0.1
done
printf '%s\n' "$got" | grep -q '^Subject: first' && printf '%s\n' "$got" | grep -q '^Hello\.' ||
  fail "the first message was not fetched: $got"
kill -INT -- "-$serve"
finish
[ "$rc" -eq 0 ] || fail "Ctrl-C: status $rc: $(tail "$out")"
grep -q 'ws_oxn: WS_OXN .* stopped, exit status 0' "$out" && grep -q 'ws_oxr: WS_OXR .* stopped, exit status 0' "$out" ||
  fail "no clean stop: $(tail "$out")"
[ "$(tail -n 1 "$out")" = "== both servers have stopped (status 0)" ] || fail "last line: $(tail -n 3 "$out")"
[ -e "$WS_RUN_DIR/mail/$(cat "$WS_RUN_DIR/USER").POP" ] && fail "a POP3 working copy was left"

# ---- a second run keeps the installation; one server dies ----
ini_before=$(cat "$WS_RUN_DIR/WS_ORVEX.INI")
start
[ "$(cat "$WS_RUN_DIR/WS_ORVEX.INI")" = "$ini_before" ] || fail "the second run changed the installation"
grep -q "password is in $WS_RUN_DIR/netrc" "$out" || fail "the second run does not say where the password is"
pid=$(sed -n 's/^ws_oxr: WS_OXR .* started, process \([0-9]*\)$/\1/p' "$out")
[ -n "$pid" ] || fail "no start line with the POP3 server's process"
kill -KILL "$pid"
finish
[ "$rc" -eq 137 ] || fail "status $rc after the POP3 server was killed: $(tail "$out")"
grep -q '== ws_oxr ended with status 137; stopping the other server' "$out" || fail "$(tail "$out")"
grep -q 'ws_oxn: WS_OXN .* stopped, exit status 0' "$out" || fail "the listener was not stopped: $(tail "$out")"
echo "quick start: all checks passed"
