#!/bin/bash
# library_list of scripts/windows/versions.sh, with every source package that the groups
# fetch and every library they build (scripts/windows/group-*.sh): each has a line with its
# upstream name and version, the Debian source and revision it was built from, and the binary
# it stands for; the libraries that go in from packages installed here (stb, Boost.URL, the
# compiler's runtime) too. A source or library added to a group without a line fails here.
set -u
scripts=$1
source "$(dirname "$0")/script_test.sh"
source "$scripts/windows/versions.sh"

# The upstream version in Debian's.
while read -r debian upstream; do
  got=$(upstream_version "$debian")
  [ "$got" = "$upstream" ] || fail "upstream_version $debian: $got, not $upstream"
done <<'CASES'
1:1.2.13.dfsg-1 1.2.13
6.0.0+dfsg-3 6.0.0
1.50.12+ds-1 1.50.12
3.0.20-1~deb12u2 3.0.20
2:2.6.1-4~deb12u2 2.6.1
0.0~git20220908.8b5f1f3+ds-1 0.0~git20220908.8b5f1f3
12.2.0-14+deb12u1+25.2+b1 12.2.0
25.2 25.2
CASES

# Each group's list as build_group writes it, for every source its fetch_sources names, at a
# made-up revision 7.1-N (N its place), one an earlier revision than Debian's binaries.
n=0
for f in "$scripts"/windows/group-*.sh; do
  g=${f##*/group-}
  g=${g%.sh}
  # (Its lines joined where they end in a backslash.)
  for src in $(sed -e ':a' -e '/\\$/{N;s/\\\n//;ba' -e '}' "$f" | sed -n 's/^ *fetch_sources //p' | tr ' ' '\n' |
    sed -n 's/^\([^:]*\):.*/\1/p'); do
    n=$((n + 1))
    if [ "$n" = 1 ]; then
      rev=1:7.1-$n
      echo "$src $rev for Debian's binaries $rev+deb12u1: an earlier revision, the archive has no source of $rev+deb12u1; installed here: $rev"
    else
      rev=7.1-$n
      echo "$src $rev for Debian's binaries $rev: the same revision"
    fi >>"$t/versions-$g.txt"
    echo "$src $rev" >>"$t/sources"
  done
done
[ "$n" -gt 20 ] || fail "only $n sources found in the groups' fetch_sources"
# The packages installed here, as dpkg-query tells them.
mkdir -p "$t/bin"
cat >"$t/bin/dpkg-query" <<'Q'
#!/bin/bash
printf 'src-of-%s 3.2-1 4.5.6-7+b1' "${!#}"
Q
chmod +x "$t/bin/dpkg-query"
PATH=$t/bin:$PATH library_list "$t" >"$t/list" || fail "library_list failed"

while read -r src rev; do
  line=$(grep -F ": built from Debian's source $src $rev" "$t/list")
  [ -n "$line" ] || { fail "no line for the source $src: $(cat "$t/list")"; continue; }
  [[ $line =~ ^[^:]+\ [0-9][^\ :]*:\ built\ from ]] || fail "no upstream name and version: $line"
  [[ $line == *"for Debian's binar"* ]] && [[ $line != *"does not name"* ]] || fail "no binary: $line"
done <"$t/sources"
grep -q "^zlib 7.1: built from Debian's source zlib 1:7.1-1, for Debian's binary zlib1g (an earlier revision of zlib, the archive has no source of 1:7.1-1+deb12u1)$" "$t/list" ||
  fail "the first source's line is not whole: $(grep '^zlib' "$t/list")"

# Argon2 as such, from cryptsetup's copy, for Debian's libargon2-1; what the base group
# compiles from installed headers; the compiler's runtime, linked statically.
for want in "^Argon2 (the reference library) 20190702: built from Debian's source cryptsetup .*for Debian's binary libargon2-1 " \
  "^Boost.URL 4.5.6: from Debian's source src-of-libboost-url1.81-dev 3.2-1, installed here as libboost-url1.81-dev 4.5.6-7+b1 .*for Debian's binary libboost-url1.81.0$" \
  "^stb (stb_image_resize) 4.5.6: .*for Debian's binary libstb0$" \
  "^libstdc++ and libgcc of GCC 4.5.6: from Debian's source src-of-gcc-mingw-w64-x86-64-posix-runtime 3.2-1" \
  "^libintl: "; do
  grep -q -- "$want" "$t/list" || fail "no line matching $want"
done

# Every library a group builds (its lib_start) is named by a line.
names=$(sed 's/:.*//' "$t/list" | tr 'A-Z' 'a-z' | tr -cd 'a-z0-9\n')
for lib in $(sed -n 's/^ *lib_start \([^ ]*\).*/\1/p' "$scripts"/windows/group-*.sh | sed 's/-configure$//; s/-make$//' | sort -u); do
  key=$(echo "$lib" | tr 'A-Z' 'a-z' | tr -cd 'a-z0-9')
  grep -q "$key" <<<"$names" || fail "the library $lib that a group builds has no line"
done

# A source the list does not know is listed all the same, saying so.
echo "newsource 2.0-1 for Debian's binaries 2.0-1: the same revision" >"$t/versions-zzz.txt"
PATH=$t/bin:$PATH library_list "$t" | grep -q "^newsource 2.0: built from Debian's source newsource 2.0-1, for a binary that scripts/windows/versions.sh does not name$" ||
  fail "an unknown source has no line"

finish "library list"
