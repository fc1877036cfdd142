#!/usr/bin/env python3
"""A minimal application that lets the Brisvane update agent update it, in Python.

It behaves as the C example of docs/integration.md: its start-up is one check, that its data
file data/app.dat can be opened; a new version whose start fails that check refuses its start,
and the agent puts the previous version back. brisvane_app.py and the shared library lie beside
it (or the library is named by BRISVANE_APP_LIBRARY).
"""

import os
import sys

import brisvane_app


def start_application(app_root):
    """None when the application works, else the reason."""
    try:
        with open(os.path.join(app_root, "data", "app.dat"), "rb"):
            return None
    except OSError:
        return "cannot open data/app.dat"


def show_last_update():
    try:
        last = brisvane_app.read_last_result()
        print("last update: %s %s: %s" % (last.status, last.version or "-", last.message))
        outcome = brisvane_app.read_last_outcome()
        print("outcome: %s: %s" % (outcome.reason_name, outcome.detail))
    except brisvane_app.BrisvaneError:
        pass
    try:
        print("installed build: %s" % brisvane_app.read_installed_build().version)
    except brisvane_app.BrisvaneError:
        pass


def main():
    # The running program is the interpreter: the app root is that of this script.
    app_root = brisvane_app.app_root_of(os.path.abspath(__file__))

    if brisvane_app.confirmation_pending():
        problem = start_application(app_root)
        if problem:
            brisvane_app.report_failed(problem)
            return 1
        brisvane_app.report_healthy()
        print("running the new version", flush=True)
        show_last_update()
        return 0

    skip_update = len(sys.argv) > 1 and sys.argv[1] == "--skip-update-once"
    if not skip_update and brisvane_app.update_waiting(app_root) != brisvane_app.NOTHING_WAITS:
        # The launcher the agent starts again should the marker be unreadable then.
        launcher = brisvane_app.read_app_marker(app_root).launcher_exe
        try:
            pid = brisvane_app.start_agent(app_root, launcher)
            print("started the update agent (pid %d); exiting" % pid, flush=True)
            return 0
        except brisvane_app.BrisvaneError as error:
            print("cannot start the update agent: %s" % error.message, file=sys.stderr)

    problem = start_application(app_root)
    if problem:
        print(problem, file=sys.stderr)
        return 1
    print("running", flush=True)
    show_last_update()
    return 0


if __name__ == "__main__":
    sys.exit(main())
