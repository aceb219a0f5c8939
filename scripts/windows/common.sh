# Steps shared by the library groups of scripts/test-windows (sourced, not run). They read
# $jobs, $toolchain, $work (the group's scratch folder), $apt (its private apt state), $stage
# (where the group installs) and $deps (the prefixes of the groups it needs, space-separated).
# The C and C++ steps optimise with $opt (-O2 unless set): -O1 compiles in less time where
# the code's speed is not the product's.

# A private apt state whose sources are the deb-src twins of the system's Debian sources.
apt_private() {
  local dir=$1
  mkdir -p "$dir"/lists/partial "$dir"/cache/archives/partial "$dir"/etc/sources.list.d "$dir"/etc/preferences.d
  : >"$dir/etc/sources.list"
  local found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    grep -q "debian" "$f" || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$dir/etc/sources.list.d/$(basename "$f")"
    found=1
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    grep -E '^deb .*debian' "$f" | sed 's/^deb /deb-src /' >>"$dir/etc/sources.list" || true
  done
  [ -s "$dir/etc/sources.list" ] && found=1
  [ "$found" = 1 ] || { echo "test-windows: no Debian source in /etc/apt" >&2; exit 1; }
  cat >"$dir/apt.conf" <<EOF
Dir::Etc::SourceList "$dir/etc/sources.list";
Dir::Etc::SourceParts "$dir/etc/sources.list.d";
Dir::Etc::Preferences "$dir/etc/preferences";
Dir::Etc::PreferencesParts "$dir/etc/preferences.d";
Dir::State::Lists "$dir/lists";
Dir::Cache "$dir/cache";
Debug::NoLocking "true";
Acquire::Languages "none";
EOF
  APT_CONFIG=$dir/apt.conf apt-get update -q
}

# Fetches $1 to $2; with $3 (SHA256:...), a file of other content is not kept.
download() { /usr/lib/apt/apt-helper download-file "$1" "$2" ${3:+"$3"} >/dev/null 2>&1; }

# Debian's revisions of source package $1 in the private apt state, newest first.
source_versions() {
  local v sorted=() i
  for v in $(APT_CONFIG=$apt/apt.conf apt-cache showsrc -q "$1" 2>/dev/null |
    awk -v p="$1" '/^Package: /{n=$2} /^Version: /&&n==p{print $2}' | sort -u); do
    i=${#sorted[@]}
    while [ "$i" -gt 0 ] && dpkg --compare-versions "$v" gt "${sorted[i - 1]}"; do
      sorted[i]=${sorted[i - 1]}
      i=$((i - 1))
    done
    sorted[i]=$v
  done
  printf '%s\n' ${sorted[@]+"${sorted[@]}"}
}

# Fetches every file of revision $2 of source $1 into folder $3, each checked against the
# index's SHA-256; a security update's file missing there is taken from the main archive's
# pool. Prints the .dsc's path; fails when a file cannot be had.
fetch_revision() {
  local pkg=$1 ver=$2 dl=$3 uri name size hash dsc=""
  while read -r uri name size hash; do
    uri=${uri//\'/}
    # A security update's files may be missing there: the same file of the main archive.
    local twin=${uri/\/debian-security\/pool\/updates\//\/debian\/pool\/}
    if ! download "$uri" "$dl/$name" "$hash" && { [ "$twin" = "$uri" ] || ! download "$twin" "$dl/$name" "$hash"; }; then
      echo "test-windows: $pkg $ver: $name is not on the archive" >&2
      return 1
    fi
    case $name in *.dsc) dsc=$dl/$name ;; esac
  done < <(APT_CONFIG=$apt/apt.conf apt-get source --print-uris -q "$pkg=$ver" 2>/dev/null | grep "^'")
  [ -n "$dsc" ] || { echo "test-windows: $pkg $ver: no .dsc listed" >&2; return 1; }
  echo "$dsc"
}

# A source in the old format gets its diff from dpkg-source, but the quilt series that diff
# adds is applied by Debian's build: here, in the series' order, with its -p options.
apply_series() {
  local src=$1 log=$2/series.log patch opts
  [ -f "$src/debian/patches/series" ] || return 0
  grep -q '^3\.0 (quilt)' "$src/debian/source/format" 2>/dev/null && return 0
  while read -r patch opts; do
    case $patch in '' | '#'*) continue ;; esac
    logged "$log" patch -d "$src" --batch --forward ${opts:--p1} -i "debian/patches/$patch"
  done <"$src/debian/patches/series"
}

# Unpacks Debian's source of $1 into $2 (the folder is the source tree), with Debian's
# patches applied: the newest revision whose files the archive serves. With $3 = upstream,
# a source none of whose revisions can be had there is the original tarball of the newest
# alone; without it, that fails. Adds a line to $work/versions: the version built and
# the one of Debian's binaries (and of those installed here) it stands for.
fetch_source() {
  local pkg=$1 dest=$2 allow=${3:-} dl versions ver built="" note=""
  versions=$(source_versions "$pkg")
  [ -n "$versions" ] || { echo "test-windows: no source for $pkg" >&2; exit 1; }
  local newest=${versions%%$'\n'*}
  dl=$(mktemp -d "$work/dl-XXXX")
  rm -rf "$dest"
  for ver in $versions; do
    local dsc
    if dsc=$(fetch_revision "$pkg" "$ver" "$dl"); then
      logged "$dl/unpack.log" dpkg-source --no-copy -x "$dsc" "$dest"
      apply_series "$dest" "$dl"
      built=$ver
      break
    fi
    rm -f "$dl"/*
  done
  if [ -z "$built" ]; then
    if [ "$allow" != upstream ]; then
      echo "test-windows: no revision of $pkg ($(echo $versions)) has its Debian part on the archive" >&2
      exit 1
    fi
    local uri name size hash
    while read -r uri name size hash; do
      case $name in *.orig.tar.*) ;; *) continue ;; esac
      download "${uri//\'/}" "$dl/$name" "$hash" || { echo "test-windows: cannot fetch ${uri//\'/}" >&2; exit 1; }
      mkdir -p "$dest"
      tar -xf "$dl/$name" -C "$dest" --strip-components=1
      built=$newest
    done < <(APT_CONFIG=$apt/apt.conf apt-get source --print-uris -q "$pkg=$newest" 2>/dev/null | grep "^'")
    [ -d "$dest" ] || { echo "test-windows: no original tarball of $pkg $newest" >&2; exit 1; }
    note="upstream tarball alone, the archive has Debian's part of no revision"
  elif [ "$built" = "$newest" ]; then
    note="the same revision"
  else
    note="an earlier revision, the archive has no source of $newest"
  fi
  rm -rf "$dl"
  local line installed
  installed=$(dpkg-query -W -f='${source:Package} ${Version}\n' 2>/dev/null | awk -v p="$pkg" '$1==p{print $2}' | sort -u | tr '\n' ' ')
  line="$pkg $built for Debian's binaries $newest: $note${installed:+; installed here: ${installed% }}"
  echo "test-windows: $line"
  echo "$line" >>"$work/versions"
}

# Runs a step with its output in a log; on failure the log's end is shown.
logged() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "test-windows: failed: $*" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

# The group's own stage and the prefixes of its needs, joined by $1.
dep_list() {
  local sep=$1 out=$stage d
  for d in ${deps:-}; do out+=$sep$d; done
  printf '%s' "$out"
}
# $1 followed by the folder $2 of the stage and of every prefix of the needs, as flags.
dep_flags() {
  local d
  for d in "$stage" ${deps:-}; do printf '%s%s/%s ' "$1" "$d" "$2"; done
}

# A CMake build of the source folder $1 with the options $2..., static, installed into the
# stage; with $targets, those alone are built and nothing is installed (the caller copies).
cmake_lib() {
  local src=$1
  shift
  logged "$src/_configure.log" cmake -S "$src" -B "$src/_build" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="${opt:--O2} -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="${opt:--O2} -DNDEBUG" -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_PREFIX_PATH="$(dep_list ';')" \
    -DTANDRIL_WIN_PREFIX="$(dep_list ';')" -DBUILD_SHARED_LIBS=OFF "$@"
  if [ -n "${targets:-}" ]; then
    # shellcheck disable=SC2086
    logged "$src/_build.log" cmake --build "$src/_build" -j "$jobs" --target $targets
  else
    logged "$src/_build.log" cmake --build "$src/_build" -j "$jobs"
    logged "$src/_install.log" cmake --install "$src/_build"
  fi
}

# A static library lib$2.a of the C files $3... in folder $1, compiled $jobs at a time with
# $opt and the extra flags in $cflags.
c_lib() {
  local src=$1 name=$2
  shift 2
  # shellcheck disable=SC2086
  printf '%s\n' "$@" | logged "$src/_build.log" xargs -P "$jobs" -I{} \
    x86_64-w64-mingw32-gcc-posix ${opt:--O2} ${cflags:-} -I"$src" $(dep_flags -I include) -c "$src/{}.c" -o "$src/{}.o"
  local objs=("${@/#/$src/}")
  x86_64-w64-mingw32-ar rcs "$stage/lib/lib$name.a" "${objs[@]/%/.o}"
}


# pkg-config for the builds of a group: the .pc files of its stage and of its needs, each
# prefix taken from where its file lies (a stage is moved into the cache once built), with
# the static libraries' own needs. zlib, which has no .pc file in the base group, gets one.
pc_setup() {
  local d path=""
  mkdir -p "$work/bin" "$work/pc/lib/pkgconfig"
  for d in "$stage" ${deps:-}; do
    path+=${path:+:}$d/lib/pkgconfig
    if [ -f "$d/lib/libz.a" ] && [ ! -f "$work/pc/lib/pkgconfig/zlib.pc" ]; then
      printf 'Name: zlib\nDescription: zlib\nVersion: 1.2.13\nLibs: -L%s/lib -lz\nCflags: -I%s/include\n' \
        "$d" "$d" >"$work/pc/lib/pkgconfig/zlib.pc"
    fi
  done
  printf '#!/bin/sh\nPKG_CONFIG_LIBDIR=%s:%s exec pkgconf --define-prefix --static "$@"\n' \
    "$path" "$work/pc/lib/pkgconfig" >"$work/bin/pkg-config"
  chmod +x "$work/bin/pkg-config"
}

# Words as a meson list.
meson_list() {
  local f out=""
  for f in "$@"; do out+="${out:+, }'$f'"; done
  printf '%s' "$out"
}

# A meson build of the source folder $1 with the options $2..., static, through a cross
# file; compiled with the flags in $cflags (default -O1), the stage's and the needs' headers
# and libraries seen. With $targets, those alone are built, and only the files for building
# on them (headers, libraries, .pc files) installed.
meson_lib() {
  local src=$1
  shift
  [ -x "$work/bin/pkg-config" ] || pc_setup
  # shellcheck disable=SC2086
  cat >"$src/_cross.ini" <<EOF
[binaries]
c = 'x86_64-w64-mingw32-gcc-posix'
cpp = 'x86_64-w64-mingw32-g++-posix'
ar = 'x86_64-w64-mingw32-ar'
strip = 'x86_64-w64-mingw32-strip'
windres = 'x86_64-w64-mingw32-windres'
pkgconfig = '$work/bin/pkg-config'

[properties]
needs_exe_wrapper = true

[built-in options]
c_args = [$(meson_list ${cflags:--O1} $(dep_flags -I include))]
cpp_args = [$(meson_list ${cflags:--O1} $(dep_flags -I include))]
c_link_args = [$(meson_list $(dep_flags -L lib))]
cpp_link_args = [$(meson_list $(dep_flags -L lib))]

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
  logged "$src/_configure.log" meson setup "$src/_build" "$src" --cross-file "$src/_cross.ini" \
    --prefix "$stage" --libdir lib --buildtype plain -Ddefault_library=static \
    -Db_ndebug=true -Dwrap_mode=nodownload "$@"
  if [ -n "${targets:-}" ]; then
    # shellcheck disable=SC2086
    logged "$src/_build.log" ninja -C "$src/_build" -j "$jobs" $targets
    logged "$src/_install.log" meson install -C "$src/_build" --no-rebuild --tags devel
  else
    logged "$src/_build.log" ninja -C "$src/_build" -j "$jobs"
    logged "$src/_install.log" meson install -C "$src/_build" --no-rebuild
  fi
}

# Leaves out the meson subfolders $2... of source folder $1: each ends at once, its
# dependency objects declared as not found, so that the files that name them still read.
meson_skip() {
  local src=$1 d f v
  shift
  for d in "$@"; do
    f=$src/$d/meson.build
    [ -f "$f" ] || { echo "test-windows: no $f to leave out" >&2; exit 1; }
    {
      for v in $(grep -oE '^[A-Za-z0-9_]+_dep[[:space:]]*=' "$f" | tr -d ' =' | sort -u); do
        echo "$v = dependency('', required : false)"
      done
      echo "subdir_done()"
      cat "$f"
    } >"$f.new"
    mv "$f.new" "$f"
  done
}

# Fetches the sources PKG:DIR[:upstream]... side by side, each into $work/DIR (upstream as
# fetch_source's third argument).
fetch_sources() {
  local p pid pids=() f
  for p in "$@"; do
    IFS=: read -r -a f <<<"$p"
    fetch_source "${f[0]}" "$work/${f[1]}" "${f[2]:-}" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || exit 1; done
}

# lib_start NAME ... lib_done: prints the wall and CPU seconds (this shell's and its
# finished children's) of the steps between them.
cpu_ticks() {
  local st
  read -r -a st <"/proc/$1/stat"
  echo $((st[13] + st[14] + st[15] + st[16]))
}
lib_start() {
  lib_name=$1 lib_pid=$BASHPID lib_t0=$(date +%s%N)
  lib_c0=$(cpu_ticks "$lib_pid")
}
lib_done() {
  local wall=$((($(date +%s%N) - lib_t0) / 1000000)) cpu=$(($(cpu_ticks "$lib_pid") - lib_c0)) hz
  hz=$(getconf CLK_TCK)
  printf 'test-windows: %s built in %d.%d s (%d.%d CPU-s, %s jobs)\n' "$lib_name" $((wall / 1000)) \
    $((wall % 1000 / 100)) $((cpu / hz)) $((cpu * 10 / hz % 10)) "$jobs"
}
