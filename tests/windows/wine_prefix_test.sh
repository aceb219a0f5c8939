#!/bin/bash
# wine_prefix_own of scripts/windows/prefix.sh on a prefix laid out as wineboot leaves it: the
# user's folders that link out of the prefix (to the Linux home) become folders of the
# prefix's own, empty; a link inside the prefix and a real folder stay as they are, and what
# the linked-to folders hold is not touched. A second run changes nothing.
set -u
source "$(dirname "$0")/script_test.sh"
source "$1"

home=$t/home
mkdir -p "$home/Downloads" "$t/real/prefix/drive_c/users/someone/Music" "$t/real/prefix/drive_c/shared"
echo mine >"$home/Downloads/kept.txt"
echo music >"$t/real/prefix/drive_c/users/someone/Music/song.txt"
# Reached through a link of its own, as a prefix inside a linked build folder is.
ln -s "$t/real/prefix" "$t/prefix"
u=$t/real/prefix/drive_c/users/someone
ln -s "$home/Downloads" "$u/Downloads"
ln -s "$home" "$u/Desktop"
ln -s ../../../../../home "$u/Documents"
ln -s ../../shared "$u/Pictures"

for round in 1 2; do
  WINEPREFIX=$t/prefix wine_prefix_own || fail "round $round: wine_prefix_own failed"
  for d in Downloads Desktop Documents; do
    [ -d "$u/$d" ] && [ ! -L "$u/$d" ] || fail "round $round: $d is not a folder of the prefix's own"
    [ -z "$(ls -A "$u/$d" 2>/dev/null)" ] || fail "round $round: $d is not empty"
  done
  [ "$(readlink "$u/Pictures")" = ../../shared ] || fail "round $round: the link inside the prefix was changed"
  [ "$(cat "$u/Music/song.txt" 2>/dev/null)" = music ] || fail "round $round: a real folder was changed"
  [ "$(cat "$home/Downloads/kept.txt" 2>/dev/null)" = mine ] || fail "round $round: the home's Downloads lost its file"
done

finish "wine prefix"
