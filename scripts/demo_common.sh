# Shared by scripts/demo.sh and scripts/demo_windows.sh (sourced, not run): the demo app's
# layout, the 2.0.0 release, and the report of what the agent did. The sourcing script sets
# app, release, state (the agent's state folder), demo, keep, rollback, sample, plugin (the
# sample app's library) and agent, and defines app_running PID (whether that process of the
# app still runs).

step() { printf '\n== %s\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }

marker() {
  cat <<EOF_MARKER
{
  "formatVersion": 1,
  "product": "brisvane-windows",
  "channel": "stable",
  "arch": "x64",
  "version": "$1",
  "entryExe": "Brisvane Windows.exe",
  "launcherExe": "Brisvane Windows.exe",
  "updaterExe": "brisvane-updater.exe"
}
EOF_MARKER
}

# version_files FOLDER VERSION: what every version of the demo app holds in FOLDER: the
# sample app as its launcher with the plugin library it loads, the agent, the marker, a
# readme, and some bulk, so each step of the update takes a visible moment (and the progress
# window shows it).
version_files() {
  mkdir -p "$1/lib"
  cp "$sample" "$1/Brisvane Windows.exe"
  cp "$plugin" "$1/"
  cp "$agent" "$1/brisvane-updater.exe"
  marker "$2" >"$1/app-product.json"
  echo "Brisvane Windows $2" >"$1/readme.txt"
  for i in 1 2 3 4 5 6 7 8; do
    head -c 4194304 /dev/urandom >"$1/lib/library-$i.dll"
  done
}

# The installed app, version 1.0.0, with data to preserve, a plugin the update deletes, and the
# data file the running app keeps open.
lay_out_installed_app() {
  step "Laying out the installed app, version 1.0.0, in $app"
  mkdir -p "$app/data" "$app/plugins" "$app/updata"
  version_files "$app" 1.0.0
  echo '{"startup": "healthy"}' >"$app/sample-app-behavior.json"
  echo "sample app data" >"$app/sample-app.dat"
  echo '{"theme": "dark"}' >"$app/data/settings.json"
  echo "legacy plugin" >"$app/plugins/legacy.dll"
  (cd "$app" && find . -type f | sort | sed 's/^\.\//  /')
}

# The 2.0.0 release folder, whose app reports a healthy start (or, with --rollback, a failed one).
lay_out_release() {
  mkdir -p "$release/plugins"
  version_files "$release" 2.0.0
  if [ "$rollback" = yes ]; then
    echo '{"startup": "failed", "message": "the demo asked version 2.0.0 to fail"}' >"$release/sample-app-behavior.json"
  else
    echo '{"startup": "healthy"}' >"$release/sample-app-behavior.json"
  fi
  echo "new plugin" >"$release/plugins/new.dll"
}

# The agent's log and records, and what the app noted (STATE_ROOT/sample-app.log).
show_records() {
  step "The agent's log ($state/portable-updater.log)"
  cat "$state/portable-updater.log" 2>/dev/null || echo "  (no log)"

  step "last-result.json"
  cat "$state/last-result.json" 2>/dev/null || echo "  (none)"
  echo
  if [ -f "$state/installed-build.json" ]; then
    step "installed-build.json"
    cat "$state/installed-build.json"
    echo
  fi

  step "What the app noted (sample-app.log)"
  cat "$1/sample-app.log" 2>/dev/null || echo "  (nothing)"

  step "The app root now"
  (cd "$app" && find . -type f | sort | sed 's/^\.\//  /')
  installed=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$app/app-product.json")
  echo "  app-product.json names version $installed; readme.txt says: $(cat "$app/readme.txt")"
}

# What the outcome record says happened, in words.
explain_outcome() {
  step "What happened"
  status=$(sed -n 's/.*"status": *"\([^"]*\)".*/\1/p' "$state/last-result.json" 2>/dev/null || true)
  message=$(sed -n 's/.*"message": *"\([^"]*\)".*/\1/p' "$state/last-result.json" 2>/dev/null || true)
  case "$status" in
    success)
      echo "The agent installed $installed and the new version confirmed a healthy start."
      new_pid=$(sed -n 's/.*new version [^ ]* (pid \([0-9]*\)) reported healthy.*/\1/p' "$demo/state/sample-app.log" 2>/dev/null | tail -n 1)
      if [ -n "$new_pid" ] && app_running "$new_pid"; then
        echo "The new version (pid $new_pid) is still running, as an installed app does, with its plugin"
        echo "library loaded and sample-app.dat open; the demo stops it when it ends."
      else
        echo "The new version is no longer running (see sample-app.log)."
      fi
      [ -f "$package" ] && echo "The package is still in updata." || echo "The package was removed from updata."
      [ -f "$app/data/settings.json" ] && echo "data/settings.json was preserved."
      [ -f "$app/plugins/legacy.dll" ] && echo "plugins/legacy.dll is still there." || echo "plugins/legacy.dll was deleted." ;;
    rolled-back)
      echo "Version 2.0.0 reported a failed start: $message"
      echo "The agent restored $installed from its backup, set the package aside as .failed and"
      echo "started the restored app again (see sample-app.log)."
      ls "$app/updata" | sed 's/^/  updata: /' ;;
    failed)
      echo "The update failed: $message"
      echo "The agent restores the previous installation on such failures and restarts the app." ;;
    "")
      echo "The agent wrote no outcome record; its log above says why." ;;
    *)
      echo "The agent's last recorded stage is \"$status\": $message" ;;
  esac
  if [ "$keep" = yes ]; then
    echo
    echo "The demo folder stays at $demo"
  fi
}
