#!/bin/sh
# The tables a boot of the default board installs, as the operating system's tools see them: boardsim acpi
# writes them out, iasl disassembles each and acpiexec loads the whole set.
set -eu
boardsim=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/gfx-acpi-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$boardsim" acpi --state "$work/state" --out "$work/tables" >"$work/report.txt"
set -- "$work"/tables/*.aml
[ -e "$1" ] || { echo "no tables written"; cat "$work/report.txt"; exit 1; }
for table in "$@"; do
  iasl -d "$table" >"$work/iasl.log" 2>&1 || { echo "iasl -d $table failed"; cat "$work/iasl.log"; exit 1; }
  [ -s "${table%.aml}.dsl" ] || { echo "iasl -d $table wrote no source"; exit 1; }
done
acpiexec -b "quit" "$@" >"$work/acpiexec.log" 2>&1 || { echo "acpiexec failed"; cat "$work/acpiexec.log"; exit 1; }
if grep -q "ACPI Error\|ACPI Exception\|Could not" "$work/acpiexec.log"; then
  echo "acpiexec reported errors"
  cat "$work/acpiexec.log"
  exit 1
fi
echo "$# table(s) disassembled and loaded"
