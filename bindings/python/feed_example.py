#!/usr/bin/env python3
"""Fetches an update from a release feed with the Brisvane application library, in Python.

Usage: feed_example.py FEED_URL APP_ROOT OTHER_APP_ROOT

Checks the feed for APP_ROOT, expects it to offer 2.0.0, starts a download that its progress
callback cancels at once, downloads the package for good and expects it to wait in APP_ROOT's
inbox. Then OTHER_APP_ROOT, an installation that fetches with its own HTTP stack, checks the
feed and takes that package and its signature with accept_download; it must wait there too. Prints one line a step;
exits 1 on the first surprise.
"""

import os
import sys

import brisvane_app


def fail(text):
    print("feed example (python): FAILED: " + text, file=sys.stderr)
    sys.exit(1)


def expect_waiting(app_root):
    waiting = brisvane_app.update_waiting(app_root)
    if waiting != brisvane_app.PACKAGE_WAITS:
        fail("%s: update_waiting is %d, expected a package" % (app_root, waiting))


def main():
    if len(sys.argv) != 4:
        fail("usage: feed_example.py FEED_URL APP_ROOT OTHER_APP_ROOT")
    feed_url, app_root, other_root = sys.argv[1:]

    offer = brisvane_app.check_feed(app_root, feed_url)
    if (offer.version, offer.build_id, offer.is_delta, offer.feed_signed) != ("2.0.0", 200, False, True):
        fail("unexpected offer %r" % offer.__dict__)
    if not offer.signature_url or len(offer.sha256) != 64 or offer.size == 0:
        fail("an offer without a signature, digest or size: %r" % offer.__dict__)
    print("feed example (python): the feed offers %s (%d bytes)" % (offer.version, offer.size))

    try:
        brisvane_app.download_offer(app_root, offer, progress=lambda held, size: False)
        fail("a download whose progress callback cancels succeeded")
    except brisvane_app.BrisvaneError as error:
        if error.code != brisvane_app.CANCELLED:
            fail("the cancelled download failed with code %d: %s" % (error.code, error.message))
    if brisvane_app.update_waiting(app_root) != brisvane_app.NOTHING_WAITS:
        fail("a package waits after a cancelled download")
    print("feed example (python): a cancelled download leaves nothing waiting")

    seen = []
    brisvane_app.download_offer(app_root, offer, progress=lambda held, size: seen.append((held, size)))
    if not seen or seen[-1] != (offer.size, offer.size) or any(size != offer.size for _, size in seen):
        fail("progress reported %r for a package of %d bytes" % (seen[-3:], offer.size))
    expect_waiting(app_root)
    print("feed example (python): downloaded; the package waits")

    # An application with its own HTTP stack checks the feed too, and fetches what it offers.
    other_offer = brisvane_app.check_feed(other_root, feed_url)
    package = os.path.join(app_root, "updata", other_offer.file_name)
    brisvane_app.accept_download(other_root, other_offer, package, package + ".minisig")
    expect_waiting(other_root)
    print("feed example (python): a package taken with accept_download waits")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except brisvane_app.BrisvaneError as error:
        fail("code %d: %s" % (error.code, error.message))
