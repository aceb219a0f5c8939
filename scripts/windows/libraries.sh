# The Windows setup and third-party libraries, for scripts/test-windows and scripts/run-windows
# (sourced, not run, after scripts/phases, with root and jobs set): installs the Debian packages
# that are missing, builds the libraries that Debian does not ship for mingw (once, into the
# cache) and sets toolchain, cache_root and prefix, the folder of links to every group.
phase "Windows setup"
bash "$root/scripts/setup" --windows

toolchain=$root/cmake/mingw64.cmake
cache_root=$(realpath -m "${TANDRIL_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tandril-windows}")

# ---- third-party libraries for Windows, from Debian's source packages ----

# The libraries are built in groups, each from its own file scripts/windows/group-NAME.sh,
# which sets NAME_needs (the groups it builds on, listed before it in $groups) and
# NAME_key_files (outside files its result depends on), may set NAME_steps (the shared steps
# of common.sh it uses beyond those below) and defines build_NAME. A group is keyed by its
# steps, the shared steps, the toolchain and the keys of the groups it needs, so that a
# change to one group rebuilds it and the groups above it alone.
groups=(base glib gui voice)
source "$root/scripts/windows/common.sh"
for g in "${groups[@]}"; do
  source "$root/scripts/windows/group-$g.sh"
done
common_steps=$(declare -f apt_private download source_versions fetch_revision apply_series fetch_source logged dep_list dep_flags cmake_lib c_lib)

declare -A group_key group_prefix
for g in "${groups[@]}"; do
  needs_var=${g}_needs files_var=${g}_key_files steps_var=${g}_steps
  group_key[$g]=$({ echo "$common_steps"; declare -f "build_$g"; cat "$toolchain"
    [ -z "${!steps_var:-}" ] || declare -f ${!steps_var}
    for n in ${!needs_var}; do echo "${group_key[$n]:?group $g needs $n, which is not before it}"; done
    for f in ${!files_var:-}; do cat "$f"; done; } | sha256sum | cut -c1-16)
  group_prefix[$g]=$cache_root/$g-${group_key[$g]}
done

# Builds group $1 into its prefix, unless a run before did.
build_group() {
  local g=$1 needs_var=${1}_needs n me t0 c0
  prefix=${group_prefix[$g]}
  [ -d "$prefix" ] && return 0
  echo "test-windows: building the $g group of the third-party libraries into $prefix"
  me=$BASHPID t0=$(date +%s) c0=$(cpu_ticks $me)
  work=$cache_root/work-$g-${group_key[$g]}
  stage=$cache_root/stage-$g-${group_key[$g]}
  apt=$work/apt
  deps=
  for n in ${!needs_var}; do deps+=" ${group_prefix[$n]}"; done
  rm -rf "$work" "$stage"
  mkdir -p "$work" "$stage/include" "$stage/lib"
  logged "$work/apt.log" apt_private "$apt"
  "build_$g"
  # The versions its sources' lines name, for the list beside the installer.
  sort "$work/versions" >"$stage/versions-$g.txt"
  rm -rf "$work"
  mv "$stage" "$prefix"
  echo "test-windows: the $g group built in $(($(date +%s) - t0)) s ($((($(cpu_ticks $me) - c0) / $(getconf CLK_TCK))) CPU-s, $jobs jobs)"
}

# One run at a time builds them; the others wait for it and use what it built.
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
if ! flock -n 9; then
  phase "Windows libraries: another run's build"
  echo "test-windows: waiting for another run to build the libraries in $cache_root"
  flock 9
fi
group_cached() { [ -d "${group_prefix[$1]}" ]; }
# Group $1 in a phase of its own.
group_phase() {
  local g=$1
  if group_cached "$g"; then phase "Windows libraries: $g (cached)"; else phase "Windows libraries: $g"; fi
  build_group "$g"
  touch "${group_prefix[$g]}/.used"
}
source "$root/scripts/windows/waves.sh"
build_waves "${groups[@]}"
# The programs see every group through one folder of links, named by the groups' keys and
# the steps of the list of libraries kept there.
source "$root/scripts/windows/versions.sh"
view_key=$({ for g in "${groups[@]}"; do echo "$g ${group_key[$g]}"; done
  declare -f library_list upstream_version; printf '%s\n' "${library_sources[@]}" "${library_installed[@]}"; } |
  sha256sum | cut -c1-16)
prefix=$cache_root/view-$view_key
if [ ! -d "$prefix" ]; then
  rm -rf "$prefix.tmp"
  mkdir -p "$prefix.tmp"
  for g in "${groups[@]}"; do
    cp -rs "${group_prefix[$g]}/." "$prefix.tmp/"
    # Each group's mark of use stays its own.
    rm -f "$prefix.tmp/.used"
  done
  library_list "$prefix.tmp" >"$prefix.tmp/versions.txt"
  mv "$prefix.tmp" "$prefix"
fi
touch "$prefix/.used"
echo "test-windows: the libraries in the programs, each with its version, the Debian source built and the binary it stands for:"
sed 's/^/test-windows:   /' "$prefix/versions.txt"
# Groups and views that no run of any copy of this script used for two days, and what a run
# that died left half-built.
for old in "$cache_root"/*/; do
  old=${old%/}
  if [ -e "$old/.used" ]; then
    [ -z "$(find "$old/.used" -mmin +2880)" ] || rm -rf "$old"
  elif [ -n "$(find "$old" -maxdepth 0 -mmin +120)" ]; then
    rm -rf "$old"
  fi
done
flock -u 9
