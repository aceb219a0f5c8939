# The GUI group of the Windows libraries (sourced by scripts/test-windows): pixman, FriBidi,
# HarfBuzz, Cairo (win32 surface and fonts, PNG), Pango (pangowin32, pangocairo) and GLFW,
# which toolkit/ draws and lays out text with. It needs zlib and libpng of base, GLib of glib.
gui_needs="base glib"
gui_key_files=""
gui_steps="fetch_sources pc_setup meson_list meson_lib cpu_ticks lib_start lib_done"

build_gui() {
  # Debian's part of pixman's one revision is missing on the archive: its original tarball alone.
  fetch_sources pixman:pixman:upstream fribidi:fribidi harfbuzz:hb cairo:cairo pango1.0:pango glfw3:glfw
  pc_setup
  local pc=$stage/lib/pkgconfig
  mkdir -p "$pc"

  lib_start pixman
  cflags=-O2 meson_lib "$work/pixman" -Dtests=disabled -Dgtk=disabled -Dlibpng=disabled -Dopenmp=disabled \
    -Dloongson-mmi=disabled -Dvmx=disabled -Darm-simd=disabled -Dneon=disabled -Da64-neon=disabled \
    -Diwmmxt=disabled -Dmips-dspr2=disabled -Dtimers=false -Dgnuplot=false
  lib_done

  # Cairo's configure (one process) runs beside the builds that do not need it, which take
  # one job fewer; with one job, before them. Debian's patches leave
  # configure.ac newer than configure (which they do not change): the generated files get
  # later times than their sources, so that make does not run the autotools again.
  local ca=$work/cairo
  find "$ca" -exec touch -h -d '2000-01-01 00:00:00' {} +
  touch -d '2000-01-01 00:00:01' "$ca/aclocal.m4"
  find "$ca" \( -name configure -o -name Makefile.in -o -name config.h.in \) -exec touch -d '2000-01-01 00:00:02' {} +
  cairo_configure() (
    lib_start cairo-configure
    cd "$ca" &&
      logged _configure.log env PKG_CONFIG="$work/bin/pkg-config" CPPFLAGS="-DCAIRO_WIN32_STATIC_BUILD $(dep_flags -I include)" \
        LDFLAGS="$(dep_flags -L lib)" CFLAGS=-O1 ./configure --host=x86_64-w64-mingw32 \
        CC=x86_64-w64-mingw32-gcc-posix --prefix="$stage" --enable-static --disable-shared \
        --enable-win32 --enable-win32-font --enable-png --disable-ft --disable-fc --disable-xlib --disable-xcb \
        --disable-gobject --disable-script --disable-ps --disable-pdf --disable-svg --disable-interpreter \
        --disable-trace --disable-symbol-lookup --disable-valgrind --disable-gtk-doc --disable-dependency-tracking
    lib_done
  )
  local all_jobs=$jobs configure_pid=
  if [ "$jobs" -gt 1 ]; then
    cairo_configure &
    configure_pid=$!
    jobs=$((jobs - 1))
  else
    cairo_configure
  fi

  lib_start fribidi
  # FriBidi without its configure: its tables come generated in the source.
  local fb=$work/fribidi/lib
  sed -e 's/@PACKAGE@/fribidi/; s/@PACKAGE_NAME@/GNU FriBidi/; s/@PACKAGE_BUGREPORT@//; s/@FRIBIDI_VERSION@/1.0.8/' \
    -e 's/@FRIBIDI_MAJOR_VERSION@/1/; s/@FRIBIDI_MINOR_VERSION@/0/; s/@FRIBIDI_MICRO_VERSION@/8/' \
    -e 's/@FRIBIDI_INTERFACE_VERSION@/4/g; s/@SIZEOF_INT@/4/; s/@FRIBIDI_MSVC_BUILD_PLACEHOLDER@//; s/@configure_input@//' \
    "$fb/fribidi-config.h.in" >"$fb/fribidi-config.h"
  printf '#define %s 1\n' HAVE_MEMMOVE HAVE_MEMSET HAVE_STRDUP HAVE_STDLIB_H HAVE_STRING_H HAVE_MEMORY_H \
    HAVE_STRINGS_H STDC_HEADERS HAVE_STRINGIZE FRIBIDI_NO_DEPRECATED >"$fb/config.h"
  cflags="-O1 -DHAVE_CONFIG_H -DFRIBIDI_ENTRY=extern" c_lib "$fb" fribidi fribidi fribidi-arabic fribidi-bidi \
    fribidi-bidi-types fribidi-char-sets fribidi-char-sets-cap-rtl fribidi-char-sets-cp1255 fribidi-char-sets-cp1256 \
    fribidi-char-sets-iso8859-6 fribidi-char-sets-iso8859-8 fribidi-char-sets-utf8 fribidi-deprecated fribidi-joining \
    fribidi-joining-types fribidi-mirroring fribidi-brackets fribidi-run fribidi-shape
  mkdir -p "$stage/include/fribidi"
  cp "$fb"/fribidi*.h "$stage/include/fribidi/"
  printf 'prefix=%s\nName: GNU FriBidi\nDescription: fribidi\nVersion: 1.0.8\nLibs: -L${prefix}/lib -lfribidi\nCflags: -I${prefix}/include/fribidi\n' \
    "$stage" >"$pc/fribidi.pc"
  lib_done

  lib_start harfbuzz
  # HarfBuzz through its one-file build, with its own shaper alone (no subset library), at
  # -O1: a line's shaping takes no time one would notice.
  local hb=$work/hb/src
  sed 's/#mesondefine \(.*\)/#undef \1/' "$hb/hb-features.h.in" >"$hb/hb-features.h"
  logged "$hb/_build.log" x86_64-w64-mingw32-g++-posix -O1 -std=c++11 -fno-exceptions -fno-rtti \
    -fno-threadsafe-statics -fvisibility-inlines-hidden -Wa,-mbig-obj -DHAVE_ATEXIT -c "$hb/harfbuzz.cc" \
    -o "$hb/harfbuzz.o"
  x86_64-w64-mingw32-ar rcs "$stage/lib/libharfbuzz.a" "$hb/harfbuzz.o"
  mkdir -p "$stage/include/harfbuzz"
  (cd "$hb" && cp hb.h hb-aat*.h hb-blob.h hb-buffer.h hb-common.h hb-deprecated.h hb-draw.h hb-face.h \
    hb-features.h hb-font.h hb-map.h hb-ot*.h hb-set.h hb-shape*.h hb-style.h hb-unicode.h hb-version.h \
    "$stage/include/harfbuzz/")
  printf 'prefix=%s\nName: harfbuzz\nDescription: HarfBuzz\nVersion: 6.0.0\nLibs: -L${prefix}/lib -lharfbuzz\nLibs.private: -lstdc++\nCflags: -I${prefix}/include/harfbuzz\n' \
    "$stage" >"$pc/harfbuzz.pc"
  lib_done

  lib_start glfw
  # GLFW's Win32 form without its CMake step.
  local gl=$work/glfw/src
  cflags="-O1 -D_GLFW_WIN32 -DUNICODE -D_UNICODE -DWINVER=0x0501 -I$work/glfw/include" c_lib "$gl" glfw3 \
    context init input monitor vulkan window win32_init win32_joystick win32_monitor win32_time win32_thread \
    win32_window wgl_context egl_context osmesa_context
  mkdir -p "$stage/include/GLFW"
  cp "$work/glfw/include/GLFW/"glfw3*.h "$stage/include/GLFW/"
  lib_done

  [ -z "$configure_pid" ] || wait "$configure_pid" || exit 1
  jobs=$all_jobs
  lib_start cairo-make
  # The rasteriser and compositors at -O2, the rest at -O1; libcairo alone.
  (cd "$ca/src" &&
    logged _build-fast.log make -j "$jobs" CFLAGS=-O2 cairo-tor-scan-converter.lo cairo-tor22-scan-converter.lo \
      cairo-mono-scan-converter.lo cairo-clip-tor-scan-converter.lo cairo-image-compositor.lo \
      cairo-spans-compositor.lo cairo-image-surface.lo cairo-bentley-ottmann.lo cairo-path-stroke.lo &&
    logged _build.log make -j "$jobs" libcairo.la &&
    logged _install.log make install-libLTLIBRARIES install-cairoincludeHEADERS install-nodist_cairoincludeHEADERS \
      install-pkgconfigDATA)
  lib_done

  lib_start pango
  # Pango over Cairo's win32 fonts; its programs, examples and tests are left out.
  sed -i "/^subdir('utils')/d; /^subdir('examples')/d; /^subdir('tests')/d" "$work/pango/meson.build"
  # A font whose name DirectWrite cannot give is passed over without a critical warning.
  sed -i 's/  if (!pango_font_description_get_family (description))$/  if (!description || !pango_font_description_get_family (description))/' \
    "$work/pango/pango/pangowin32-fontmap.c"
  cflags=-O1 meson_lib "$work/pango" -Dintrospection=disabled -Dfontconfig=disabled -Dfreetype=disabled \
    -Dcairo=enabled -Dlibthai=disabled -Dsysprof=disabled -Dxft=disabled -Dgtk_doc=false -Dinstall-tests=false
  lib_done
}
