#!/usr/bin/env bash
# Runs tray-menu-dump on every snapshot fixture and compares with its golden tree.
set -euo pipefail
tool=$1
dir=$2
n=0
for snap in "$dir"/*.json; do
  want=${snap%.json}.menu
  if ! diff -u "$want" <("$tool" "$snap"); then
    echo "tray-menu-dump: $snap differs from $want"
    exit 1
  fi
  n=$((n + 1))
done
[[ $n -gt 0 ]] || { echo "no fixtures in $dir"; exit 1; }
echo "tray-menu-dump: $n fixtures match"
