"""The application library of the Brisvane update agent for Python 3, over ctypes.

The calls of brisvane_app.h with Python values: texts as str, absent values as None. A failed
call raises BrisvaneError with the library's code and English message; nothing else is raised
by the library's calls.

The shared library (libbrisvane-app.so, brisvane-app.dll) is found, in this order: the path
given to load(), the environment variable BRISVANE_APP_LIBRARY, the module's own folder, then
the system's search (ctypes.util.find_library).
"""

import ctypes
import ctypes.util
import os
import sys

LIBRARY_VARIABLE = "BRISVANE_APP_LIBRARY"

# brisvane_result
OK = 0
NOT_FOUND = 1
MALFORMED = 2
SYSTEM_ERROR = 3
INVALID_ARGUMENT = 4
NOT_UNDER_UPDATE = 5
NO_UPDATE = 6
NETWORK_ERROR = 7
REFUSED = 8
FEED_EXPIRED = 9
FEED_ROLLED_BACK = 10
CANCELLED = 11

# brisvane_waiting
NOTHING_WAITS = 0
PACKAGE_WAITS = 1
INTERRUPTED_UPDATE_WAITS = 2

# brisvane_reason: fixed numbers, as in brisvane_app.h.
REASON_UNKNOWN = 0
REASON_IN_PROGRESS = 1
REASON_SUCCESS = 2
REASON_HANDING_OFF = 3
REASON_APP_ROOT_UNUSABLE = 4
REASON_NO_PACKAGE = 5
REASON_PACKAGE_REFUSED = 6
REASON_SIGNATURE_REFUSED = 7
REASON_FULL_PACKAGE_NEEDED = 8
REASON_PACKAGE_BUSY = 9
REASON_DISK_FULL = 10
REASON_WORKSPACE_FAILED = 11
REASON_LOCK_FAILED = 12
REASON_FOLDER_NOT_WRITABLE = 13
REASON_JOURNAL_FAILED = 14
REASON_BACKUP_FAILED = 15
REASON_HANDOFF_FAILED = 16
REASON_ROLLED_BACK_APPLY_FAILED = 17
REASON_FILE_HELD = 18
REASON_ROLLED_BACK_START_FAILED = 19
REASON_ROLLED_BACK_NEW_VERSION_FAILED = 20
REASON_ROLLED_BACK_NEW_VERSION_EXITED = 21
REASON_ROLLED_BACK_NOT_CONFIRMED = 22
REASON_RESTORE_FAILED = 23
REASON_INTERRUPTED_UNDONE = 24
REASON_INTERRUPTED_UNDONE_ADDED_FILES_KEPT = 25
REASON_INTERRUPTED_CANNOT_RESTORE = 26
REASON_INTERRUPTED_RESTORE_FAILED = 27
REASON_INTERNAL_ERROR = 28

MESSAGE_SIZE = 1024


class BrisvaneError(Exception):
    """A failed call: `code` is the brisvane_result, `message` the library's sentence."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class _Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("message", ctypes.c_char * MESSAGE_SIZE)]


class _LastResult(ctypes.Structure):
    _fields_ = [
        ("transaction_id", ctypes.c_void_p),
        ("status", ctypes.c_void_p),
        ("message", ctypes.c_void_p),
        ("version", ctypes.c_void_p),
        ("package_path", ctypes.c_void_p),
        ("progress", ctypes.c_uint32),
        ("updated_at", ctypes.c_uint64),
    ]


class _Outcome(ctypes.Structure):
    _fields_ = [
        ("reason", ctypes.c_int),
        ("transaction_id", ctypes.c_void_p),
        ("status", ctypes.c_void_p),
        ("detail", ctypes.c_void_p),
        ("message", ctypes.c_void_p),
    ]


class _InstalledBuild(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_void_p),
        ("has_build_id", ctypes.c_int),
        ("build_id", ctypes.c_uint64),
        ("created_at", ctypes.c_void_p),
        ("updated_at_millis", ctypes.c_uint64),
    ]


class _AppMarker(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_void_p)
        for name in ("product", "channel", "arch", "version", "entry_exe", "launcher_exe", "updater_exe")
    ]


class _FetchOptions(ctypes.Structure):
    _fields_ = [
        ("ca_bundle", ctypes.c_char_p),
        ("allow_plain_http", ctypes.c_int),
        ("bypass_rollout", ctypes.c_int),
        ("connect_timeout_seconds", ctypes.c_uint32),
        ("low_speed_bytes_per_second", ctypes.c_uint32),
        ("low_speed_seconds", ctypes.c_uint32),
    ]


# The texts are c_char_p: reading one copies it, and the pointers stay in the struct for
# brisvane_offer_free. An offer handed back to the library holds Python's own bytes.
class _Offer(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_char_p),
        ("has_build_id", ctypes.c_int),
        ("build_id", ctypes.c_uint64),
        ("notes", ctypes.c_char_p),
        ("published_at", ctypes.c_uint64),
        ("rollout_percent", ctypes.c_uint32),
        ("is_delta", ctypes.c_int),
        ("package_url", ctypes.c_char_p),
        ("file_name", ctypes.c_char_p),
        ("size", ctypes.c_uint64),
        ("sha256", ctypes.c_char_p),
        ("signature_url", ctypes.c_char_p),
        ("feed_sequence", ctypes.c_uint64),
        ("feed_signed", ctypes.c_int),
    ]


_Progress = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_void_p)


class FetchOptions:
    """How the feed and packages are fetched (brisvane_fetch_options); the defaults are the library's."""

    def __init__(self, ca_bundle=None, allow_plain_http=False, bypass_rollout=False, connect_timeout_seconds=0,
                 low_speed_bytes_per_second=0, low_speed_seconds=0):
        self.ca_bundle = ca_bundle
        self.allow_plain_http = allow_plain_http
        self.bypass_rollout = bypass_rollout
        self.connect_timeout_seconds = connect_timeout_seconds
        self.low_speed_bytes_per_second = low_speed_bytes_per_second
        self.low_speed_seconds = low_speed_seconds


class Offer:
    """What the release feed offers: version, build_id (None when not given), notes (or None),
    published_at, rollout_percent, is_delta, package_url, file_name, size, sha256,
    signature_url (None for an unsigned package), feed_sequence, feed_signed."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class LastResult:
    """last-result.json: transaction_id, status, message, version, package_path, progress, updated_at."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class Outcome:
    """The last outcome: reason (a REASON_ number), reason_name, transaction_id, status, detail, message."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class InstalledBuild:
    """installed-build.json: version, build_id (None when not given), created_at, updated_at_millis."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class AppMarker:
    """app-product.json: product, channel, arch, version, entry_exe, launcher_exe, updater_exe."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


_library = None


def _candidates(path):
    if path:
        yield path
    if os.environ.get(LIBRARY_VARIABLE):
        yield os.environ[LIBRARY_VARIABLE]
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("libbrisvane-app.so", "brisvane-app.dll", "libbrisvane-app.dylib"):
        beside = os.path.join(here, name)
        if os.path.exists(beside):
            yield beside
    found = ctypes.util.find_library("brisvane-app")
    if found:
        yield found


def _declare(lib):
    text = ctypes.c_char_p
    error = ctypes.POINTER(_Error)
    result = ctypes.c_int
    calls = {
        "brisvane_update_waiting": ([text, ctypes.POINTER(ctypes.c_int), error], result),
        "brisvane_start_agent": ([text, text, ctypes.POINTER(ctypes.c_uint32), error], result),
        "brisvane_confirmation_pending": ([ctypes.POINTER(ctypes.c_int), error], result),
        "brisvane_report_healthy": ([text, error], result),
        "brisvane_report_failed": ([text, error], result),
        "brisvane_read_last_result": ([ctypes.POINTER(_LastResult), error], result),
        "brisvane_last_result_free": ([ctypes.POINTER(_LastResult)], None),
        "brisvane_read_last_outcome": ([ctypes.POINTER(_Outcome), error], result),
        "brisvane_outcome_free": ([ctypes.POINTER(_Outcome)], None),
        "brisvane_reason_name": ([ctypes.c_int], ctypes.c_char_p),
        "brisvane_read_installed_build": ([ctypes.POINTER(_InstalledBuild), error], result),
        "brisvane_installed_build_free": ([ctypes.POINTER(_InstalledBuild)], None),
        "brisvane_read_app_marker": ([text, ctypes.POINTER(_AppMarker), error], result),
        "brisvane_app_marker_free": ([ctypes.POINTER(_AppMarker)], None),
        "brisvane_find_app_root": ([ctypes.POINTER(ctypes.c_void_p), error], result),
        "brisvane_app_root_of": ([text, ctypes.POINTER(ctypes.c_void_p), error], result),
        "brisvane_text_free": ([ctypes.c_void_p], None),
        "brisvane_check_feed": ([text, text, ctypes.POINTER(_FetchOptions), ctypes.POINTER(_Offer), error], result),
        "brisvane_offer_free": ([ctypes.POINTER(_Offer)], None),
        "brisvane_download_offer": ([text, ctypes.POINTER(_Offer), ctypes.POINTER(_FetchOptions), _Progress,
                                     ctypes.c_void_p, error], result),
        "brisvane_accept_download": ([text, ctypes.POINTER(_Offer), text, text, error], result),
    }
    for name, (arguments, returned) in calls.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = returned


def load(path=None):
    """Loads the library (see the module's text for where it is looked for) and returns it.
    Raises OSError naming every place tried when none holds it."""
    global _library
    if _library is not None and path is None:
        return _library
    tried = []
    for candidate in _candidates(path):
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as error:
            tried.append("%s (%s)" % (candidate, error))
            continue
        _declare(lib)
        _library = lib
        return lib
    raise OSError("the Brisvane application library was not found; tried: " + ("; ".join(tried) or "nothing") +
                  " (give its path to load() or in " + LIBRARY_VARIABLE + ")")


def _encode(value):
    return None if value is None else os.fspath(value).encode("utf-8")


def _text(pointer):
    return None if not pointer else ctypes.string_at(pointer).decode("utf-8")


def _check(code, error):
    if code != OK:
        raise BrisvaneError(code, error.message.decode("utf-8", "replace"))


def update_waiting(app_root):
    """NOTHING_WAITS, PACKAGE_WAITS or INTERRUPTED_UPDATE_WAITS for the app root `app_root`."""
    waiting = ctypes.c_int(NOTHING_WAITS)
    error = _Error()
    _check(load().brisvane_update_waiting(_encode(app_root), ctypes.byref(waiting), ctypes.byref(error)), error)
    return waiting.value


def start_agent(app_root, launcher_file_name=None):
    """Starts the update agent and returns its process id; the application must then exit."""
    pid = ctypes.c_uint32(0)
    error = _Error()
    _check(load().brisvane_start_agent(_encode(app_root), _encode(launcher_file_name), ctypes.byref(pid),
                                       ctypes.byref(error)), error)
    return pid.value


def confirmation_pending():
    """True when the agent started this process as a new version that must confirm its start."""
    pending = ctypes.c_int(0)
    load().brisvane_confirmation_pending(ctypes.byref(pending), None)
    return pending.value != 0


def report_healthy(version=None):
    """Confirms the start; `version` None means the version the agent expects."""
    error = _Error()
    _check(load().brisvane_report_healthy(_encode(version), ctypes.byref(error)), error)


def report_failed(message=None):
    """Refuses the start, with `message` as the reason the agent records."""
    error = _Error()
    _check(load().brisvane_report_failed(_encode(message), ctypes.byref(error)), error)


def read_last_result():
    lib = load()
    record = _LastResult()
    error = _Error()
    try:
        _check(lib.brisvane_read_last_result(ctypes.byref(record), ctypes.byref(error)), error)
        return LastResult(transaction_id=_text(record.transaction_id), status=_text(record.status),
                          message=_text(record.message), version=_text(record.version),
                          package_path=_text(record.package_path), progress=record.progress,
                          updated_at=record.updated_at)
    finally:
        lib.brisvane_last_result_free(ctypes.byref(record))


def reason_name(reason):
    """The reason's name as the agent's detail record spells it ("unknown" for unknown values)."""
    return load().brisvane_reason_name(reason).decode("utf-8")


def read_last_outcome():
    lib = load()
    record = _Outcome()
    error = _Error()
    try:
        _check(lib.brisvane_read_last_outcome(ctypes.byref(record), ctypes.byref(error)), error)
        return Outcome(reason=record.reason, reason_name=reason_name(record.reason),
                       transaction_id=_text(record.transaction_id), status=_text(record.status),
                       detail=_text(record.detail), message=_text(record.message))
    finally:
        lib.brisvane_outcome_free(ctypes.byref(record))


def read_installed_build():
    lib = load()
    record = _InstalledBuild()
    error = _Error()
    try:
        _check(lib.brisvane_read_installed_build(ctypes.byref(record), ctypes.byref(error)), error)
        return InstalledBuild(version=_text(record.version),
                              build_id=record.build_id if record.has_build_id else None,
                              created_at=_text(record.created_at), updated_at_millis=record.updated_at_millis)
    finally:
        lib.brisvane_installed_build_free(ctypes.byref(record))


def read_app_marker(app_root):
    lib = load()
    record = _AppMarker()
    error = _Error()
    try:
        _check(lib.brisvane_read_app_marker(_encode(app_root), ctypes.byref(record), ctypes.byref(error)), error)
        return AppMarker(**{name: _text(getattr(record, name)) for name, _ in _AppMarker._fields_})
    finally:
        lib.brisvane_app_marker_free(ctypes.byref(record))


def _owned_text(call, *arguments):
    lib = load()
    text = ctypes.c_void_p()
    error = _Error()
    try:
        _check(call(*arguments, ctypes.byref(text), ctypes.byref(error)), error)
        return _text(text.value)
    finally:
        lib.brisvane_text_free(text)


def find_app_root():
    """The app root of the running program; under Python that program is the interpreter, so a
    script asks app_root_of(__file__) instead."""
    return _owned_text(load().brisvane_find_app_root)


def app_root_of(program):
    """The app root of the program or script file `program`."""
    return _owned_text(load().brisvane_app_root_of, _encode(str(program)))


def _options(options):
    if options is None:
        return None
    return ctypes.byref(_FetchOptions(_encode(options.ca_bundle), int(bool(options.allow_plain_http)),
                                      int(bool(options.bypass_rollout)), options.connect_timeout_seconds,
                                      options.low_speed_bytes_per_second, options.low_speed_seconds))


def _decoded(value):
    return None if value is None else value.decode("utf-8")


def _c_offer(offer):
    return _Offer(_encode(offer.version), int(offer.build_id is not None), offer.build_id or 0, _encode(offer.notes),
                  offer.published_at, offer.rollout_percent, int(bool(offer.is_delta)), _encode(offer.package_url),
                  _encode(offer.file_name), offer.size, _encode(offer.sha256), _encode(offer.signature_url),
                  offer.feed_sequence, int(bool(offer.feed_signed)))


def check_feed(app_root, feed_url, options=None):
    """The Offer of the release feed at `feed_url` for the app root `app_root`; raises
    BrisvaneError with code NO_UPDATE when nothing newer is offered. `options`: a FetchOptions."""
    lib = load()
    record = _Offer()
    error = _Error()
    try:
        _check(lib.brisvane_check_feed(_encode(app_root), _encode(feed_url), _options(options), ctypes.byref(record),
                                       ctypes.byref(error)), error)
        return Offer(version=_decoded(record.version), build_id=record.build_id if record.has_build_id else None,
                     notes=_decoded(record.notes), published_at=record.published_at,
                     rollout_percent=record.rollout_percent, is_delta=record.is_delta != 0,
                     package_url=_decoded(record.package_url), file_name=_decoded(record.file_name),
                     size=record.size, sha256=_decoded(record.sha256), signature_url=_decoded(record.signature_url),
                     feed_sequence=record.feed_sequence, feed_signed=record.feed_signed != 0)
    finally:
        lib.brisvane_offer_free(ctypes.byref(record))


def download_offer(app_root, offer, options=None, progress=None):
    """Downloads the package of `offer` into the app root's inbox, resuming a partial one, and
    proves it before it takes its name. `progress(held, size)` is called as bytes arrive; its
    False cancels (code CANCELLED; None goes on). An exception it raises cancels the download
    too and is raised again here."""
    raised = []

    def call_progress(held, size, _context):
        try:
            return 1 if progress(held, size) is False else 0
        except BaseException as problem:  # raised again once the library has returned
            raised.append(problem)
            return 1

    # The callback object lives in this frame until the call returns.
    callback = _Progress(call_progress) if progress is not None else _Progress()
    error = _Error()
    code = load().brisvane_download_offer(_encode(app_root), ctypes.byref(_c_offer(offer)), _options(options),
                                          callback, None, ctypes.byref(error))
    if raised:
        raise raised[0]
    _check(code, error)


def accept_download(app_root, offer, file, signature_file=None):
    """Proves and places `file`, the package of `offer` that the application downloaded itself
    (with `signature_file`, its .minisig, where the app root trusts keys)."""
    error = _Error()
    _check(load().brisvane_accept_download(_encode(app_root), ctypes.byref(_c_offer(offer)), _encode(file),
                                           _encode(signature_file), ctypes.byref(error)), error)


if __name__ == "__main__":
    load(sys.argv[1] if len(sys.argv) > 1 else None)
    print("loaded the Brisvane application library")
