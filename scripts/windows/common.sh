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

download() { /usr/lib/apt/apt-helper download-file "$1" "$2" >/dev/null 2>&1; }

# Unpacks Debian's source of $1 into $2 (the folder is the source tree). Where the .dsc is
# missing (or its Debian part), the original tarball alone.
fetch_source() {
  local pkg=$1 dest=$2 dl
  dl=$(mktemp -d "$work/dl-XXXX")
  local uris
  uris=$(APT_CONFIG=$apt/apt.conf apt-get source --print-uris -q "$pkg" | grep "^'" | awk '{print $1}' | tr -d "'")
  [ -n "$uris" ] || { echo "test-windows: no source for $pkg" >&2; exit 1; }
  local dsc="" orig=""
  for u in $uris; do
    local name
    name=$(basename "$u" | sed 's/%2b/+/g; s/%2B/+/g; s/%7e/~/g; s/%7E/~/g')
    case $name in *.asc) continue ;; esac
    # A security update's files may be missing there: the same file of the main archive.
    local twin=${u/\/debian-security\/pool\/updates\//\/debian\/pool\/}
    if download "$u" "$dl/$name" || { [ "$twin" != "$u" ] && download "$twin" "$dl/$name"; }; then
      case $name in
        *.dsc) dsc=$dl/$name ;;
        *.orig.tar.*) orig=$dl/$name ;;
      esac
    else
      case $name in
        *.orig.tar.*) echo "test-windows: cannot fetch $u" >&2; exit 1 ;;
        *) echo "test-windows: $name missing on the archive" ;;
      esac
    fi
  done
  rm -rf "$dest"
  if [ -n "$dsc" ] && dpkg-source --no-check -x "$dsc" "$dest" >/dev/null 2>&1; then
    :
  else
    echo "test-windows: $pkg from its original tarball"
    rm -rf "$dest"
    mkdir -p "$dest"
    tar -xf "$orig" -C "$dest" --strip-components=1
  fi
  rm -rf "$dl"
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

cmake_lib() {
  local src=$1
  shift
  logged "$src/_configure.log" cmake -S "$src" -B "$src/_build" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="${opt:--O2} -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="${opt:--O2} -DNDEBUG" -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_PREFIX_PATH="$(dep_list ';')" \
    -DTANDRIL_WIN_PREFIX="$(dep_list ';')" -DBUILD_SHARED_LIBS=OFF "$@"
  logged "$src/_build.log" cmake --build "$src/_build" -j "$jobs"
  logged "$src/_install.log" cmake --install "$src/_build"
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

# Fetches the sources PKG:DIR... side by side, each into $work/DIR.
fetch_sources() {
  local p pid pids=()
  for p in "$@"; do
    fetch_source "${p%%:*}" "$work/${p#*:}" &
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
