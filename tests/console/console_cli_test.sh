#!/usr/bin/env bash
# orb-console from the outside, as an operator runs it.
#
#   console_cli_test.sh MODE CONSOLE REPO MODULES
#
# Modes:
#   bad-input   every kind of bad input gives one line on stderr and its exit
#               status, never a crash, and no password shows up anywhere
#   handler     what handlers see, through the test driver (no database):
#               NULL vs empty text, control bytes, several result sets,
#               errors with their codes, a refused connection, a time-out,
#               and the dump log under an absolute --logs folder
#   demo        tools/orb-console/demo.sql against the throwaway MariaDB,
#               compared with demo.expected; the dump log under a relative
#               --logs folder; the server's password nowhere
#   sandbox     the console starts a throwaway server that was not there, or
#               was stopped, and leaves it as it found it
set -uo pipefail

mode=$1
console=$2
repo=$3
modules=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sandbox_script="$repo/scripts/mariadb-sandbox"

tmp=$(mktemp -d)
cleanup_steps=()
cleanup() {
  local s
  for s in "${cleanup_steps[@]}"; do eval "$s" || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what"
    echo "  stdout:"; sed 's/^/    /' "$tmp/out" 2>/dev/null
    echo "  stderr:"; sed 's/^/    /' "$tmp/err" 2>/dev/null
  fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

# Runs the console with standard input from $stdin_file (default /dev/null);
# sets rc, leaves the outputs in $tmp/out and $tmp/err.
stdin_file=/dev/null
run() {
  "$console" "$@" <"$stdin_file" >"$tmp/out" 2>"$tmp/err"
  rc=$?
}

lines_of() { wc -l <"$1" | tr -d ' '; }
has() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }

# Queue times and handle numbers differ from run to run.
normalize() {
  sed -E -e 's/queue time [0-9]+\.[0-9]+ s/queue time N s/' \
         -e 's/queuetime=[0-9]+\.[0-9]+/queuetime=N/' \
         -e 's/query=[0-9]+/query=N/' "$1"
}

same_as_expected() {  # expected-file
  normalize "$tmp/out" >"$tmp/out.normal"
  if ! diff -u "$1" "$tmp/out.normal" >"$tmp/diff"; then
    cat "$tmp/diff"
    return 1
  fi
}

sandbox_running() { "$sandbox_script" status >/dev/null 2>&1; }

case "$mode" in
bad-input)
  export ORB_PASSWORD="env-secret-$RANDOM$RANDOM"
  mkdir -p "$tmp/nothing"
  # name | exit status | text of the one stderr line | arguments
  cases=(
    "unknown driver|2|DB Driver 'nosuch' not found.|--driver nosuch -e SELECT_1"
    "refused connection|3|cannot connect to mysql5 at '127.0.0.1:1' as 'orb'|--host 127.0.0.1:1 --user orb -e SELECT_1"
    "missing file|2|cannot read '$tmp/missing.sql': No such file or directory|-f $tmp/missing.sql"
    "folder given as file|2|it is a folder|-f $tmp"
    "unknown option|2|unknown option '--bogus'|--bogus"
    "option without value|2|option --host needs a value|--host"
    "stray argument|2|unexpected argument 'SELECT'|SELECT"
    "port out of range|2|bad --host '127.0.0.1:99999'|--host 127.0.0.1:99999 -e SELECT_1"
    "dump level not a number|2|bad --dump 'often'|--dump often"
    "modules folder without core|3|no core module $tmp/nothing/ORB_amxx_i386.so|--modules $tmp/nothing -e SELECT_1"
    "plug-in that does not load|3|cannot load $tmp/none.so|--plugin $tmp/none.so -e SELECT_1"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name want text argline <<<"$c"
    read -r -a args <<<"$argline"
    args=("${args[@]/SELECT_1/SELECT 1}")
    run "${args[@]}"
    check "$name: exit status $want (got $rc)" [ "$rc" -eq "$want" ]
    check "$name: exactly one line on stderr" [ "$(lines_of "$tmp/err")" -eq 1 ]
    check "$name: says why" has "$tmp/err" "$text"
    check "$name: the password stays unseen" lacks "$tmp/out" "$ORB_PASSWORD"
    check "$name: the password stays unseen (stderr)" lacks "$tmp/err" "$ORB_PASSWORD"
  done

  # A password on the command line works but earns a warning; it is never
  # printed either.
  cli_secret="cli-secret-$RANDOM$RANDOM"
  run --host 127.0.0.1:1 --user orb --password "$cli_secret" -e "SELECT 1"
  check "command-line password: refused connection (got $rc)" [ "$rc" -eq 3 ]
  check "command-line password: warning and failure, two lines" [ "$(lines_of "$tmp/err")" -eq 2 ]
  check "command-line password: warning" has "$tmp/err" "warning: a password on the command line"
  check "command-line password: not in stdout" lacks "$tmp/out" "$cli_secret"
  check "command-line password: not in stderr" lacks "$tmp/err" "$cli_secret"

  run --help
  check "--help exits 0" [ "$rc" -eq 0 ]
  check "--help tells how input is cut" has "$tmp/out" "a request ends at a line whose last"
  check "--help on stdout only" [ "$(lines_of "$tmp/err")" -eq 0 ]
  finish
  ;;

handler)
  plugin=(--driver test --plugin "$modules/orb_testdriver_amxx_i386.so")
  cat >"$tmp/input.sql" <<'EOF'
-- values: NULL, the text NULL, an empty text, control bytes
rows:id,name,note|1,alpha,NULL|2,,tab\there|3,\NULL,line\nfeed;
rows:a|1; rows:b,c|x,y;
exec:3:17;
error:1146:Table x is missing;
rows:a|1; error:1064:the second statement fails;
EOF
  stdin_file="$tmp/input.sql"
  # Sources run in the order given: -e first, then standard input.
  (cd "$tmp" && run "${plugin[@]}" -v --null '<null>' --dump 1 --logs "$tmp/abs-logs" \
                    -e 'exec:1' -f -
   echo "$rc" >"$tmp/rc")
  rc=$(cat "$tmp/rc")
  stdin_file=/dev/null
  check "failed requests make the exit status 1 (got $rc)" [ "$rc" -eq 1 ]
  check "output as expected" same_as_expected "$here/handler.expected"
  check "no module fault reported" lacks "$tmp/err" "module fault"
  check "dump log under the absolute --logs folder" has "$tmp/abs-logs/orb.log" "Queued: Request #00000000"
  check "dump log has one Finised record per request" \
    [ "$(grep -c 'Finised: Request' "$tmp/abs-logs/orb.log")" -eq 6 ]

  # A refused connection ends the run at once: later requests are not sent.
  run "${plugin[@]}" -e refuse -e 'rows:a|1'
  check "refused connection: exit status 3 (got $rc)" [ "$rc" -eq 3 ]
  check "refused connection: one line on stderr" [ "$(lines_of "$tmp/err")" -eq 1 ]
  check "refused connection: says so" has "$tmp/err" "Connection to DB failed (code -3)"
  check "refused connection: the next request is not sent" lacks "$tmp/out" "orb> rows:a|1"

  # A handler that never comes: the console gives up after --timeout.
  run "${plugin[@]}" --timeout 0.2 -e 'block:never-released'
  check "time-out: exit status 4 (got $rc)" [ "$rc" -eq 4 ]
  check "time-out: one line on stderr" [ "$(lines_of "$tmp/err")" -eq 1 ]
  check "time-out: says so" has "$tmp/err" "no answer to request #1"
  finish
  ;;

demo)
  if ! sandbox_running; then
    "$sandbox_script" start >/dev/null 2>&1 || { echo "cannot start the throwaway server"; exit 1; }
    cleanup_steps+=("'$sandbox_script' stop >/dev/null 2>&1")
  fi
  password=$("$sandbox_script" env | sed -n 's/^ORB_DB_PASSWORD=//p')
  check "the throwaway server has a password" [ -n "$password" ]
  (cd "$tmp" && run -v -f "$repo/tools/orb-console/demo.sql" --dump 1 --logs logs
   echo "$rc" >"$tmp/rc")
  rc=$(cat "$tmp/rc")
  check "the demo's intended errors make the exit status 1 (got $rc)" [ "$rc" -eq 1 ]
  check "demo output as expected" same_as_expected "$here/demo.expected"
  check "no module fault reported" lacks "$tmp/err" "module fault"
  check "the server is left running as it was found" sandbox_running
  check "dump log under the game folder" has "$tmp/err" "dump log: $tmp/logs/orb.log"
  check "one Queued record per request" [ "$(grep -c 'Queued: Request' "$tmp/logs/orb.log")" -eq 10 ]
  check "one Finised record per request" [ "$(grep -c 'Finised: Request' "$tmp/logs/orb.log")" -eq 10 ]
  check "password not in stdout" lacks "$tmp/out" "$password"
  check "password not in stderr" lacks "$tmp/err" "$password"
  check "password not in the dump log" lacks "$tmp/logs/orb.log" "$password"
  finish
  ;;

sandbox)
  # A sandbox folder of our own: the shared server is not touched.
  export ORB_SANDBOX_DIR="$tmp/sb"
  cleanup_steps+=("'$sandbox_script' stop >/dev/null 2>&1")
  no_server_of_ours() { ! pgrep -f -- "--defaults-file=$ORB_SANDBOX_DIR/my.cnf" >/dev/null; }
  not_running() { ! sandbox_running; }

  run -e "SELECT 'fresh' AS server"
  check "no sandbox before: the request runs (got $rc)" [ "$rc" -eq 0 ]
  check "no sandbox before: its answer" has "$tmp/out" "| fresh  |"
  check "no sandbox before: the console says it starts one" has "$tmp/err" "starting the throwaway MariaDB server"
  check "no sandbox before: none after" [ ! -e "$ORB_SANDBOX_DIR" ]
  check "no sandbox before: no server left" no_server_of_ours

  "$sandbox_script" start >/dev/null 2>&1 && "$sandbox_script" stop-server >/dev/null 2>&1
  check "a stopped sandbox to start from" [ -d "$ORB_SANDBOX_DIR/data" ]
  run -e "SELECT 'again' AS server"
  check "stopped sandbox: the request runs (got $rc)" [ "$rc" -eq 0 ]
  check "stopped sandbox: its answer" has "$tmp/out" "| again  |"
  check "stopped sandbox: stopped again, data kept" [ -d "$ORB_SANDBOX_DIR/data" ]
  check "stopped sandbox: not running after" not_running
  check "stopped sandbox: no server left" no_server_of_ours

  run --keep-sandbox -e "SELECT 1"
  check "--keep-sandbox: the request runs (got $rc)" [ "$rc" -eq 0 ]
  check "--keep-sandbox: the server stays up" sandbox_running
  finish
  ;;

*)
  echo "unknown mode '$mode'" >&2
  exit 2
  ;;
esac
