#!/bin/bash
# fetch_source of scripts/windows/common.sh against a small archive on disk: a main archive
# and a security one whose index names a newer revision than it serves, as Debian's does.
# The newest revision whose files can be had is unpacked with its patches; a file that is
# not what the index says is refused; a source of which no revision can be had fails, or
# gives its original tarball alone when the caller allows it; the list says which.
set -u
common=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
main=$t/archive/debian sec=$t/archive/debian-security
mkdir -p "$main" "$sec" "$t/make"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Source package NAME, revision REV (upstream 1.0) in format FORMAT, whose one patch makes
# file.txt read TEXT; its files go to folder POOL (relative to the archive).
make_source() {
  local name=$1 rev=$2 format=$3 text=$4 pool=$5 d=$t/make/$1-$2
  rm -rf "$d"
  mkdir -p "$d/$name-1.0"
  if [ ! -f "$t/make/${name}_1.0.orig.tar.gz" ]; then
    echo upstream >"$d/$name-1.0/file.txt"
    tar -czf "$t/make/${name}_1.0.orig.tar.gz" -C "$d" "$name-1.0"
  fi
  tar -xzf "$t/make/${name}_1.0.orig.tar.gz" -C "$d"
  cp "$t/make/${name}_1.0.orig.tar.gz" "$d/"
  local deb=$d/$name-1.0/debian
  mkdir -p "$deb/source" "$deb/patches"
  echo "$format" >"$deb/source/format"
  printf 'Source: %s\nMaintainer: A <a@example.org>\n\nPackage: %s\nArchitecture: all\nDescription: x\n x\n' \
    "$name" "$name" >"$deb/control"
  printf '%s (1.0-%s) bookworm; urgency=low\n\n  * x\n\n -- A <a@example.org>  Mon, 01 Jan 2024 00:00:00 +0000\n' \
    "$name" "$rev" >"$deb/changelog"
  printf -- '--- a/file.txt\n+++ b/file.txt\n@@ -1 +1 @@\n-upstream\n+%s\n' "$text" >"$deb/patches/fix.patch"
  echo fix.patch >"$deb/patches/series"
  (cd "$d" && dpkg-source -b "$name-1.0" >/dev/null 2>&1) || { echo "cannot build $name $rev"; exit 1; }
  mkdir -p "$t/archive/$pool"
  cp "$d"/"${name}"_1.0* "$t/archive/$pool/"
}
index() {
  (cd "$1" && dpkg-scansources pool /dev/null 2>/dev/null >Sources)
}

# tst: the main archive holds 1.0-1 and 1.0-2; the security index names 1.0-3, whose files
# it lacks.
make_source tst 1 "3.0 (quilt)" one debian/pool/main/t/tst
make_source tst 2 "3.0 (quilt)" two debian/pool/main/t/tst
make_source tst 3 "3.0 (quilt)" three debian-security/pool/updates/main/t/tst
# twin: the security index's revision, whose files the main archive's pool holds.
make_source twin 1 "3.0 (quilt)" one debian/pool/main/t/twin
make_source twin 2 "3.0 (quilt)" two debian-security/pool/updates/main/t/twin
# old: the old format, whose diff adds a quilt series that Debian's build applies.
make_source old 1 "1.0" patched debian/pool/main/o/old
# forged: the newest revision's Debian part is not what the index says.
make_source forged 1 "3.0 (quilt)" one debian/pool/main/f/forged
make_source forged 2 "3.0 (quilt)" two debian/pool/main/f/forged
# bare: the Debian part of its one revision is missing.
make_source bare 1 "3.0 (quilt)" one debian/pool/main/b/bare
index "$main"
index "$sec"
rm "$sec"/pool/updates/main/t/tst/*
mv "$sec"/pool/updates/main/t/twin/* "$main/pool/main/t/twin/"
echo forged >>"$main/pool/main/f/forged/forged_1.0-2.debian.tar.xz"
rm "$main/pool/main/b/bare/bare_1.0-1.debian.tar.xz"

apt=$t/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/etc/preferences.d" "$apt/etc/sources.list.d"
printf 'deb-src [trusted=yes] file:%s ./\ndeb-src [trusted=yes] file:%s ./\n' "$main" "$sec" >"$apt/etc/sources.list"
cat >"$apt/apt.conf" <<EOF
Dir::Etc::SourceList "$apt/etc/sources.list";
Dir::Etc::SourceParts "$apt/etc/sources.list.d";
Dir::Etc::Preferences "$apt/etc/preferences";
Dir::Etc::PreferencesParts "$apt/etc/preferences.d";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt/cache";
Debug::NoLocking "true";
Acquire::Languages "none";
EOF
APT_CONFIG=$apt/apt.conf apt-get update -q >"$t/update.log" 2>&1 || { cat "$t/update.log"; exit 1; }

# source (with fetch_source's third argument after a colon) | exit code | file.txt | line's end
check() {
  local spec=$1 want_rc=$2 want_text=$3 want_note=$4 pkg=${1%%:*} allow="" rc out line
  [ "$spec" = "$pkg" ] || allow=${spec#*:}
  work=$t/work-$pkg
  mkdir -p "$work"
  out=$(source "$common"; work=$work apt=$apt; fetch_source "$pkg" "$work/src" "$allow" 2>&1)
  rc=$?
  if [ "$rc" != "$want_rc" ]; then
    fail "$spec: exit $rc, wanted $want_rc: $out"
    return
  fi
  [ "$rc" = 0 ] || return 0
  [ "$(cat "$work/src/file.txt" 2>/dev/null)" = "$want_text" ] ||
    fail "$spec: file.txt reads '$(cat "$work/src/file.txt" 2>/dev/null)', wanted '$want_text'"
  line=$(cat "$work/versions" 2>/dev/null)
  [[ $line == *"$want_note" ]] || fail "$spec: the list says '$line', wanted it to end '$want_note'"
  grep -qF "test-windows: $line" <<<"$out" || fail "$spec: the line '$line' was not printed: $out"
  [ -z "$(find "$work" -maxdepth 1 -name '*.tar.*')" ] || fail "$spec: tarballs left in the work folder"
}
check tst 0 two "tst 1.0-2 for Debian's binaries 1.0-3: an earlier revision, the archive has no source of 1.0-3"
check twin 0 two "twin 1.0-2 for Debian's binaries 1.0-2: the same revision"
check old 0 patched "old 1.0-1 for Debian's binaries 1.0-1: the same revision"
check forged 0 one "forged 1.0-1 for Debian's binaries 1.0-2: an earlier revision, the archive has no source of 1.0-2"
check bare 1 "" ""
check bare:upstream 0 upstream \
  "bare 1.0-1 for Debian's binaries 1.0-1: upstream tarball alone, the archive has Debian's part of no revision"
check nosuch 1 "" ""
[ "$failures" = 0 ] && echo "fetch_source: all cases pass"
exit $((failures > 0))
