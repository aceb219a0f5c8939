# The list of the libraries in the Windows programs (sourced by scripts/windows/libraries.sh,
# not run):
#   library_list FOLDER   prints a line for each library built or compiled into them, from
#                         the groups' versions-*.txt in FOLDER (the source packages each group
#                         fetched, with the revision built) and the Debian packages installed
#                         here whose headers or objects go in as they are
# Each line: the library's name and upstream version, the Debian source and revision it was
# built from, and Debian's binary package it stands for.

# SOURCE|NAME|VERSION|BINARY|NOTE: a library from a source that a group fetches; the version
# is the upstream one of the revision built unless given. A source that carries another
# library's copy names that library.
library_sources=(
  "zlib|zlib||zlib1g|"
  "libpng1.6|libpng||libpng16-16|"
  "libjpeg-turbo|libjpeg-turbo||libjpeg62-turbo|"
  "giflib|giflib||libgif7|"
  "libwebp|libwebp||libwebp7|"
  "tiff|libtiff||libtiff6|"
  "googletest|GoogleTest and GoogleMock||libgtest-dev, libgmock-dev|linked into the test programs alone"
  "openssl|OpenSSL (libcrypto, libssl)||libssl3|"
  "libsodium|libsodium||libsodium23|without its Argon2"
  # cryptsetup's copy of the reference Argon2 is that of upstream's 20190702 release; the
  # archive lacks the original tarball of Debian's own argon2 source.
  "cryptsetup|Argon2 (the reference library)|20190702|libargon2-1|its copy in lib/crypto_backend/argon2"
  "curl|libcurl||libcurl4|HTTP and HTTPS alone"
  "minizip|minizip||libminizip1|"
  "libffi|libffi||libffi8|"
  "pcre2|PCRE2||libpcre2-8-0|"
  "glib2.0|GLib (GLib, GObject, GIO, GModule, GThread)||libglib2.0-0|"
  "pixman|pixman||libpixman-1-0|"
  "fribidi|GNU FriBidi||libfribidi0|"
  "harfbuzz|HarfBuzz||libharfbuzz0b|"
  "cairo|Cairo||libcairo2|"
  "pango1.0|Pango (with PangoCairo and PangoWin32)||libpango-1.0-0, libpangocairo-1.0-0|"
  "glfw3|GLFW||libglfw3|"
  "libsrtp2|libsrtp2||libsrtp2-1|"
  "gstreamer1.0|GStreamer||libgstreamer1.0-0|"
  "gst-plugins-base1.0|gst-plugins-base (GStreamer's base libraries, the app plugin)||libgstreamer-plugins-base1.0-0, gstreamer1.0-plugins-base|"
  "gst-plugins-good1.0|gst-plugins-good (GStreamer's rtp and rtpmanager plugins)||gstreamer1.0-plugins-good|"
  "gst-plugins-bad1.0|gst-plugins-bad (GStreamer's webrtc, dtls and srtp plugins)||gstreamer1.0-plugins-bad, libgstreamer-plugins-bad1.0-0|"
  "libnice|libnice (with its GStreamer elements)||libnice10, gstreamer1.0-nice|"
  "libsdl2|SDL2 (its audio)||libsdl2-2.0-0|"
)

# PACKAGE|NAME|BINARY|NOTE: a library that goes in from a Debian package installed here, its
# headers compiled into the programs or its static libraries linked.
library_installed=(
  "libstb-dev|stb (stb_image_resize)|libstb0|its implementation compiled in the base group"
  "libboost-url1.81-dev|Boost.URL|libboost-url1.81.0|its compiled part built in the base group"
  "libboost1.81-dev|Boost (headers: Asio, Beast and what they use)|libboost1.81-dev|headers alone"
  "nlohmann-json3-dev|JSON for Modern C++|nlohmann-json3-dev|headers alone"
  "gcc-mingw-w64-x86-64-posix-runtime|libstdc++ and libgcc of GCC|gcc-mingw-w64-x86-64-posix-runtime|linked statically"
  "mingw-w64-x86-64-dev|the mingw-w64 runtime and winpthreads|mingw-w64-x86-64-dev|linked statically"
)

# The upstream version in Debian's version $1: without its epoch, its Debian revision and the
# marks of a repacked tarball.
upstream_version() {
  local v=${1#*:}
  v=${v%-*}
  v=${v%[.+~]dfsg*}
  v=${v%[.+~]ds*}
  printf '%s' "$v"
}

# "binary X" or "binaries X, Y".
binaries() { if [[ $1 == *,* ]]; then printf 'binaries %s' "$1"; else printf 'binary %s' "$1"; fi; }

library_list() {
  local dir=$1 entry src name ver bin note pkg built rest line f
  local -A built_of note_of listed
  for f in "$dir"/versions-*.txt; do
    [ -e "$f" ] || continue
    # "SOURCE REVISION for Debian's binaries NEWEST: NOTE[; installed here: ...]"
    while read -r src built rest; do
      built_of[$src]=$built
      rest=${rest#*: }
      note_of[$src]=${rest%%; installed here:*}
    done <"$f"
  done
  for entry in "${library_sources[@]}"; do
    IFS='|' read -r src name ver bin note <<<"$entry"
    [ -n "${built_of[$src]:-}" ] || continue
    listed[$src]=1
    built=${built_of[$src]} rest=${note_of[$src]/#the same revision/the newest revision}
    printf '%s %s: built from Debian'\''s source %s %s%s, for Debian'\''s %s (%s)\n' "$name" \
      "${ver:-$(upstream_version "$built")}" "$src" "$built" "${note:+ ($note)}" "$(binaries "$bin")" \
      "${rest/revision/revision of $src}"
  done
  for src in "${!built_of[@]}"; do
    [ -n "${listed[$src]:-}" ] ||
      printf '%s %s: built from Debian'\''s source %s %s, for a binary that scripts/windows/versions.sh does not name\n' \
        "$src" "$(upstream_version "${built_of[$src]}")" "$src" "${built_of[$src]}"
  done
  # A source of this build's own, not Debian's.
  echo "libintl: a stand-in of the glib group's own (messages come back untranslated), from no Debian source"
  for entry in "${library_installed[@]}"; do
    IFS='|' read -r pkg name bin note <<<"$entry"
    line=$(dpkg-query -W -f='${source:Package} ${source:Version} ${Version}' "$pkg" 2>/dev/null) || line=
    if [ -z "$line" ]; then
      echo "$name: $pkg is not installed here"
      continue
    fi
    read -r src built ver <<<"$line"
    printf '%s %s: from Debian'\''s source %s %s, installed here as %s %s (%s), for Debian'\''s %s\n' "$name" \
      "$(upstream_version "$ver")" "$src" "$built" "$pkg" "$ver" "$note" "$(binaries "$bin")"
  done
}
