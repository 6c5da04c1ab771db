#!/usr/bin/env bash
# Puts the frame table of a linked executable into its .kelvane_frames section.
#   add_frame_table.sh EXE FRAME_TABLE_GEN
set -euo pipefail
exe=$1
gen=$2
objdump -d --insn-width=15 "$exe" | "$gen" "$exe" "$exe.frames"
objcopy --add-section .kelvane_frames="$exe.frames" "$exe"
rm -f "$exe.frames"
