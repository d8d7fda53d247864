#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the README and the pages of docs/ against the tree they describe.
#   check_docs.sh snippets SOURCE_DIR
#       every C++ code block is marked, on the line before it, with
#       <!-- excerpt of PATH --> and its lines stand, in order and unchanged,
#       in PATH (a file of the tree): the snippets are excerpts of programs
#       that build and run
#   check_docs.sh toc SOURCE_DIR
#       every page of docs/ opens with a table of contents that lists each
#       of its ## and ### headings, in order, as "- [Heading](#anchor)"
#   check_docs.sh links SOURCE_DIR
#       every relative link leads to a file of the tree, and its #anchor, if
#       any, to a heading of that page
# Each failure is one line naming the page; the exit status is 1 if any.
set -eu
mode=$1
src=$2
cd "$src"
pages="README.md $(ls docs/*.md)"

# The GitHub anchor of each heading of a page (outside code blocks), one a
# line, prefixed by its level: "2 the-header".
headings() {
  awk '
    /^```/ { code = !code; next }
    code { next }
    /^##+ / {
      level = index($0, " ") - 1
      a = tolower(substr($0, level + 2))
      gsub(/[^a-z0-9 _-]/, "", a)
      gsub(/ /, "-", a)
      print level, a, substr($0, level + 2)
    }' "$1"
}

status=0
case $mode in
snippets)
  for page in $pages; do
    awk -v page="$page" '
      function check(   i, j, k, n, line, found) {
        n = 0
        while ((getline line < path) > 0) file[++n] = line
        close(path)
        if (n == 0) { printf "%s:%d: %s is not a file of the tree\n", page, start, path; bad = 1; return }
        for (i = 1; i + count - 1 <= n && !found; i++) {
          for (k = 1; k <= count && file[i + k - 1] == block[k]; k++) {}
          found = k > count
        }
        if (!found) { printf "%s:%d: the snippet is not an excerpt of %s (any more)\n", page, start, path; bad = 1 }
        for (j in file) delete file[j]
      }
      inblock && /^```/ { inblock = 0; prev = ""; if (marked) check(); next }
      inblock { block[++count] = $0; next }
      /^```/ {
        inblock = 1; count = 0; start = NR
        marked = prev ~ /^<!-- excerpt of [^ ]+ -->$/
        if (marked) { split(prev, w, " "); path = w[4] }
        else if ($0 ~ /^```(cpp|c\+\+|c)$/) { printf "%s:%d: a C++ snippet without <!-- excerpt of PATH -->\n", page, NR; bad = 1 }
        next
      }
      { prev = $0 }
      END { exit bad }' "$page" || status=1
  done ;;
toc)
  for page in docs/*.md; do
    expected=$(headings "$page" | awk '$1 <= 3 {
      indent = ""; for (i = 2; i < $1; i++) indent = indent "  "
      title = $0; sub(/^[0-9]+ [^ ]+ /, "", title)
      printf "%s- [%s](#%s)\n", indent, title, $2 }')
    actual=$(awk '/^## / { exit } /^ *- \[.*\]\(#[^)]*\)$/' "$page")
    if [ "$expected" != "$actual" ]; then
      echo "$page: the table of contents differs from the headings"
      echo "--- expected"; echo "$expected"
      echo "--- actual"; echo "$actual"
      status=1
    fi
  done ;;
links)
  for page in $pages; do
    dir=$(dirname "$page")
    # Every link target that is not a URL: (path), (path#anchor), (#anchor).
    for target in $(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*:'); do
      path=${target%%#*}
      anchor=
      case $target in *'#'*) anchor=${target#*#} ;; esac
      file=$page
      [ -z "$path" ] || file=$dir/$path
      if [ ! -e "$file" ]; then
        echo "$page: link to $target: no such file"
        status=1
      elif [ -n "$anchor" ] && ! headings "$file" | awk -v a="$anchor" '$2 == a { found = 1 } END { exit !found }'; then
        echo "$page: link to $target: no such heading"
        status=1
      fi
    done
  done ;;
*)
  echo "check_docs.sh: unknown mode $mode" >&2
  exit 2 ;;
esac
[ "$status" -eq 0 ] && echo "check_docs.sh $mode: every page passes"
exit "$status"
