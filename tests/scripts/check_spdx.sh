#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless every source and build file of the tree carries the line
# "SPDX-License-Identifier: MIT" in the comment form of its language, as its
# first line or right after its #! line: C++ sources and headers, CMake
# files, Makefiles, shell and Lua scripts, templates (*.in), export lists
# (*.map, *.def) and any other file that starts with #!. Data (the fuzz
# corpora, *.md, *.txt other than CMakeLists.txt) needs none. In a git
# checkout the files are those git tracks and the new ones it does not
# ignore; elsewhere every file outside the build directories.
# usage: check_spdx.sh SOURCE_DIR
set -eu
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files --cached --others --exclude-standard; }
else
  list() { find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||'; }
fi
missing=$(list | while IFS= read -r f; do
  [ -f "$f" ] || continue  # deleted but still in the index
  case $f in
    tests/fuzz/corpus/* | tests/fuzz/regressions/*) continue ;;
    *.cpp | *.h | *.cmake | */CMakeLists.txt | CMakeLists.txt | Makefile | */Makefile | *.sh | *.lua | *.in | \
      *.map | *.def | .ci/*) ;;
    *) head -c 2 "$f" | grep -q '^#!' || continue ;;
  esac
  # The first line, or the second after a #! line.
  head -n 2 "$f" | awk 'NR == 1 && /^#!/ { next } { found = /SPDX-License-Identifier: MIT/; exit } END { exit !found }' || echo "$f"
done)
if [ -n "$missing" ]; then
  echo "files without the line SPDX-License-Identifier: MIT at their top:"
  echo "$missing"
  exit 1
fi
echo "every source and build file carries SPDX-License-Identifier: MIT"
