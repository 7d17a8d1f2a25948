#!/usr/bin/env bash
# Every tool the README's tools section lists under build/ is there, executable, after the build the
# section names (the test command's, which also builds the benchmarks).
set -uo pipefail
source_dir="${1:?usage: readme-tools.sh SOURCE_DIR BINARY_DIR}"
binary_dir="${2:?usage: readme-tools.sh SOURCE_DIR BINARY_DIR}"
section=$(sed -n '/^## Tools built/,/^## [^T]/p' "$source_dir/README.md")
[ -n "$section" ] || { echo "README.md has no tools section"; exit 1; }
grep -qF '`bash scripts/test.sh` builds these' <<<"$section" || { echo "the tools section does not say which command builds them"; exit 1; }
mapfile -t tools < <(grep -o '`build/[^` ]*' <<<"$section" | tr -d '`' | grep -v '/$' | sort -u)
[ ${#tools[@]} -gt 0 ] || { echo "the tools section lists no tool"; exit 1; }
status=0
for tool in "${tools[@]}"; do
  if [ -x "$binary_dir/${tool#build/}" ]; then
    echo "ok   $tool"
  else
    echo "FAIL $tool is not in $binary_dir"
    status=1
  fi
done
exit $status
