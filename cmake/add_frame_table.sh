#!/usr/bin/env bash
# Puts the frame table of a linked executable into its .kelvane_frames section.
#   add_frame_table.sh EXE [EMULATOR] FRAME_TABLE_GEN
# OBJDUMP and OBJCOPY name the target's binutils (default: the build machine's);
# a cross build runs the generator through EMULATOR.
set -euo pipefail
exe=$1
shift
objdump=${OBJDUMP:-objdump}
objcopy=${OBJCOPY:-objcopy}
"$objdump" -d --insn-width=15 "$exe" | "$@" "$exe" "$exe.frames"
"$objcopy" --add-section .kelvane_frames="$exe.frames" "$exe"
rm -f "$exe.frames"
