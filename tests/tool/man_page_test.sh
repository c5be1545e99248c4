#!/usr/bin/env bash
# man_page_test.sh BRISK PAGE (run by CTest): the man page renders without
# a warning, and names every command and every option that brisk's own
# help lists, so that neither drifts from the other unnoticed.
set -euo pipefail
brisk=$1 page=$2

fail() {
  echo "man page test: $*" >&2
  exit 1
}

warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[[ -z $warnings ]] || fail "groff warns about $page:"$'\n'"$warnings"

# The source with roff's escaped hyphens as plain ones.
text=$(sed 's/\\-/-/g' "$page")
for command in ssh sftp telnet raw; do
  grep -q "^\.B brisk $command\$" <<<"$text" || fail "no synopsis of brisk $command"
  help=$("$brisk" "$command" --help)
  # The options are the words in -x or --name form that start an entry
  # of the help's option list.
  options=$(grep -oE '^  (-[a-zA-Z], )?--?[a-zA-Z][a-zA-Z-]*' <<<"$help" | grep -oE -- '--?[a-zA-Z][a-zA-Z-]*')
  [[ -n $options ]] || fail "found no options in brisk $command --help"
  for option in $options; do
    grep -qF -- "$option" <<<"$text" || fail "brisk $command --help lists $option, the page does not"
  done
done
for word in BRISK_PASSWORD BRISK_PASSPHRASE SSH_AUTH_SOCK known_hosts "EXIT STATUS" EXAMPLES; do
  grep -qF -- "$word" <<<"$text" || fail "the page does not mention $word"
done
echo "man page test: $page renders without warnings and lists every option of the help"
