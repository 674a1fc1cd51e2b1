#!/bin/sh
# Claude Code SessionStart hook: print the rules of the Wendry project linked to the
# session's directory, so that Claude Code adds them to the model's context.
#
# Claude Code sends the hook's JSON on standard input; its "cwd" is the session's
# directory. This hook must never hold up or break a session: it prints nothing and exits
# 0 when wendry is missing, nobody is logged in, no project is linked, or the service is
# slow or out of reach, and wendry never gets a terminal to ask questions on.

# Seconds the service gets to answer before the session starts without rules
# (WENDRY_HOOK_TIMEOUT, whole seconds, replaces the default).
wait_seconds=${WENDRY_HOOK_TIMEOUT:-10}
case $wait_seconds in
  '' | *[!0-9]*) wait_seconds=10 ;;
esac

# The JSON reading shared by both hooks; without it, do nothing.
hook_lib="${0%/*}/lib/hook-json.sh"
[ -r "$hook_lib" ] || exit 0
# shellcheck source-path=SCRIPTDIR source=lib/hook-json.sh
. "$hook_lib"

# Run "$@", killing it when it is still running after $1 seconds; return its status.
bounded() {
  secs=$1
  shift
  if command -v timeout >/dev/null 2>&1; then
    timeout "$secs" "$@"
    return
  fi
  "$@" &
  pid=$!
  # The watchdog holds none of the caller's output open, so a command substitution around
  # this ends when the command does.
  (
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "$secs" &
    sleeper=$!
    wait "$sleeper" && kill "$pid" 2>/dev/null
  ) >/dev/null 2>&1 &
  watchdog=$!
  wait "$pid"
  status=$?
  kill "$watchdog" 2>/dev/null
  return "$status"
}

main() {
  command -v wendry >/dev/null 2>&1 || return 0

  dir=""
  if [ ! -t 0 ]; then
    dir=$(json_field cwd)
  fi
  if [ -n "$dir" ]; then
    unset CDPATH
    cd -- "$dir" 2>/dev/null || return 0
  fi

  # Standard input from /dev/null: without a stored key wendry asks on stdout whether to
  # log in, reads end of input and fails, and its question is dropped with the rest.
  rules=$(bounded "$wait_seconds" wendry rules </dev/null 2>/dev/null) || return 0
  [ -n "$rules" ] || return 0

  printf '%s\n' "Coding rules of this directory's Wendry project (follow them in this session):"
  printf '%s\n' "$rules"
}

main "$@"
exit 0
