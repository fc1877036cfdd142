# Shared by the Wine test run and the Windows demo (sourced, not run): a throw-away Wine prefix
# ready for the agent, and the conversion of Linux paths for Windows programs.
#
# make_wine_prefix WORK_FOLDER creates "$WORK_FOLDER/prefix", exports WINEPREFIX, WINEARCH,
# WINEDEBUG and WINEDLLOVERRIDES, and sets the CJK font that stands in for the progress
# window's "Microsoft YaHei UI". Callers define fail() and remove the folder themselves.

# Wine maps drive Z: to the Unix root.
to_windows_path() {
  printf 'Z:%s' "$1" | tr / '\\'
}

make_wine_prefix() {
  export WINEPREFIX="$1/prefix"
  export WINEARCH=win64
  export WINEDEBUG=-all
  # No desktop integration (menus, file associations) for a throw-away prefix.
  export WINEDLLOVERRIDES="winemenubuilder.exe=d"
  wineboot -i >"$1/wineboot.log" 2>&1 || { cat "$1/wineboot.log" >&2; fail "wineboot could not create the prefix"; }
  wineserver -w
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Microsoft YaHei UI' /t REG_SZ \
    /d 'WenQuanYi Micro Hei' /f >/dev/null 2>&1 || fail "could not set the font substitute in the prefix"
}
