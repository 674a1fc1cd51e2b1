#!/bin/sh
# Claude Code SessionEnd hook: upload the session that just ended to Wendry.
#
# Claude Code sends the hook's JSON on standard input; its "transcript_path" names the
# session's log. `wendry sync` runs detached in the background, so Claude Code exits at
# once; this hook itself always exits 0 and prints nothing.

# Print the string value of the top-level key $1 of the JSON object on standard input,
# with the escapes \" \\ \/ decoded; print nothing when the key is missing.
json_field() {
  if command -v jq >/dev/null 2>&1; then
    jq -r --arg key "$1" 'if type == "object" then (.[$key] // empty) else empty end' \
      2>/dev/null
    return 0
  fi
  # Without jq: \\ and \" become control characters that JSON text never holds raw, so
  # every remaining quote delimits a string; the value is cut out and they are put back.
  bs=$(printf '\001')
  qt=$(printf '\002')
  tr '\n\r' '  ' | LC_ALL=C sed -n \
    -e "s/\\\\\\\\/$bs/g" -e "s/\\\\\"/$qt/g" -e 's/\\\//\//g' \
    -e "s/.*\"$1\"[[:space:]]*:[[:space:]]*\"\\([^\"]*\\)\".*/\\1/p" |
    LC_ALL=C sed -e "s/$qt/\"/g" -e "s/$bs/\\\\/g"
}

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
