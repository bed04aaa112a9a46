#!/bin/sh
# Prepares, from the Linux side, symbolic links inside the Wine prefix; Wine
# shows them to Windows programs as reparse points.
#   <root>/seldorn-link/Seldorn     -> <root>/seldorn-target
#   <root>/logs-link/Seldorn/Logs   -> <root>/logs-target (holds a full Linked.log)
set -eu
root=$1
rm -rf "$root"
mkdir -p "$root/seldorn-target" "$root/logs-target" "$root/seldorn-link" "$root/logs-link/Seldorn"
ln -s ../seldorn-target "$root/seldorn-link/Seldorn"
ln -s ../../logs-target "$root/logs-link/Seldorn/Logs"
head -c 1048576 /dev/zero > "$root/logs-target/Linked.log"
