#!/bin/sh
# The deliverables folder as an administrator receives it: exactly the three
# deliverables and their debug files; each deliverable stripped (no debug
# sections, no symbol table) and carrying a debug link that a debugger
# follows to its debug file: one of its functions, looked up at its address
# in the stripped file, resolves to its name and its source line. The copies
# that the DLL tests and the road load are the delivered files, byte for byte.
#
#   check-deliverables.sh OBJDUMP NM ADDR2LINE FOLDER [COPY...]
objdump=$1 nm=$2 addr2line=$3 folder=$4
shift 4
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# deliverable, one of its functions, the source file that defines it
deliverables="
Quessant.dll DllGetClassObject provider/ClassFactory.cpp
Morvane.dll FxDriverEntryUm projects/SlotBridge/FrameworkBinding.cpp
cardbench.exe wmain projects/SlotBridge/tools/cardbench/Main.cpp"

expected=$(echo "$deliverables" | awk 'NF { print $1; print $1 ".debug" }' | LC_ALL=C sort)
found=$(ls -A "$folder" | LC_ALL=C sort)
if [ "$found" = "$expected" ]; then
  echo "ok: $folder holds exactly:" $found
else
  fail "$folder holds:" $found "- expected:" $expected
fi

check_deliverable() {  # file function source
  file=$folder/$1
  [ -f "$file" ] || { fail "$1 is missing"; return; }
  sections=$("$objdump" -h "$file" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
  debug=$(echo "$sections" | grep '^\.debug' | tr '\n' ' ')
  [ -z "$debug" ] || fail "$1 still carries debug sections: $debug"
  echo "$sections" | grep -qx '\.gnu_debuglink' || fail "$1 has no debug link"
  "$objdump" -t "$file" | grep -qx 'no symbols' || fail "$1 still carries its symbol table"

  address=$("$nm" "$file.debug" 2>/dev/null | awk -v name="$2" '$3 == name { print $1; exit }')
  if [ -z "$address" ]; then
    fail "$1.debug does not hold the symbol $2"
    return
  fi
  resolved=$("$addr2line" -f -e "$file" "0x$address" | tr '\n' ' ')
  case "$resolved" in
    "$2 "*"/$3:"[1-9]*) echo "ok: $1 is stripped; through its debug link 0x$address is $resolved" ;;
    *) fail "$1: 0x$address resolved to '$resolved' through the debug link, expected $2 in $3" ;;
  esac
  echo "   $(wc -c <"$file") bytes, debug file $(wc -c <"$file.debug") bytes"
}

while read -r name function source; do
  [ -z "$name" ] || check_deliverable "$name" "$function" "$source"
done <<LIST
$deliverables
LIST

for copy in "$@"; do
  if cmp -s "$copy" "$folder/$(basename "$copy")"; then
    echo "ok: $copy is the delivered file"
  else
    fail "$copy is not the delivered $(basename "$copy")"
  fi
done

[ "$failures" -eq 0 ] && echo "deliverables: every check passed" && exit 0
echo "deliverables: $failures check(s) FAILED"
exit 1
