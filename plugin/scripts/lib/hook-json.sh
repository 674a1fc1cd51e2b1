# Shared by the wendry hook scripts, which source it from the directory they are in.
# shellcheck shell=sh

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
