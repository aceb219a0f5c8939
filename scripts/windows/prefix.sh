# The wine prefixes of scripts/test-windows and scripts/run-windows (sourced, not run, after
# scripts/windows/common.sh, with $wine and WINEPREFIX set):
#   wine_prefix_make LOGS   makes the prefix (its logs in folder LOGS), its user's folders
#                           its own
#   wine_prefix_own         makes the user's folders that wine links to the Linux home
#                           (Desktop, Documents, Downloads, ...) folders inside the prefix,
#                           so that what a program saves there stays in it
wine_prefix_make() {
  logged "$1/wineboot.log" "$wine" wineboot -i
  # Wine draws its own menus, tips and balloons in its UI font (MS Shell Dlg, that is Tahoma),
  # which has no Chinese: linked to Noto CJK, they show it.
  logged "$1/fontlink.log" "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
    /v Tahoma /t REG_MULTI_SZ /d 'NotoSansCJK-Regular.ttc,Noto Sans CJK SC' /f
  wine_prefix_own
}

wine_prefix_own() {
  local prefix link target
  prefix=$(realpath "$WINEPREFIX")
  for link in "$prefix"/drive_c/users/*/*; do
    [ -L "$link" ] || continue
    target=$(realpath -m "$link")
    [[ $target == "$prefix"/* ]] && continue
    rm "$link"
    mkdir "$link"
  done
}
