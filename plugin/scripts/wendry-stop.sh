#!/bin/sh
# Claude Code SessionEnd hook: upload the session that just ended to Wendry.
#
# Claude Code sends the hook's JSON on standard input; its "transcript_path" names the
# session's log. `wendry sync` runs detached in the background, so Claude Code exits at
# once; this hook itself always exits 0 and prints nothing.

# The JSON reading shared by both hooks; without it, do nothing.
hook_lib="${0%/*}/lib/hook-json.sh"
[ -r "$hook_lib" ] || exit 0
# shellcheck source-path=SCRIPTDIR source=lib/hook-json.sh
. "$hook_lib"

main() {
  command -v wendry >/dev/null 2>&1 || return 0
  # Not logged in: nothing to upload to, so nothing is started.
  [ -n "${HOME:-}" ] && [ -f "$HOME/.config/wendry/config.json" ] || return 0
  [ ! -t 0 ] || return 0

  transcript=$(json_field transcript_path)
  case $transcript in
    *.jsonl) ;;
    *) return 0 ;;
  esac
  [ -f "$transcript" ] || return 0

  # A new session (when setsid exists) keeps the upload alive after Claude Code and its
  # terminal are gone; wendry gets no terminal to ask questions on and nothing to print to.
  if command -v setsid >/dev/null 2>&1; then
    setsid wendry sync -- "$transcript" </dev/null >/dev/null 2>&1 &
  else
    nohup wendry sync -- "$transcript" </dev/null >/dev/null 2>&1 &
  fi
}

main "$@"
exit 0
