/* The application's side of the Brisvane update agent, as a small C library.
 *
 * An application links this library to honour the agent's contract: at start-up it asks
 * whether an update waits and, if so, starts the agent and exits; started by the agent as a new
 * version, it confirms (or refuses) its start; at any time it may read how the last update
 * went and which build is installed.
 *
 * Every call returns a brisvane_result and, when `error` is not NULL, fills it with the same
 * code and one English sentence (empty on success). No call throws, aborts or keeps state
 * between calls; all are safe in an application that the agent did not start. Texts are
 * UTF-8 and NUL-terminated. Strings in the record structs are allocated by the library and
 * released only by the matching _free call, a single returned text by brisvane_text_free;
 * nothing else needs to be freed.
 */
#ifndef BRISVANE_APP_H
#define BRISVANE_APP_H

#include <stdint.h>

/* BRISVANE_APP_DLL is defined by Windows programs that use brisvane-app.dll. */
#if defined(BRISVANE_APP_DLL)
#if defined(BRISVANE_APP_BUILDING)
#define BRISVANE_APP_API __declspec(dllexport)
#else
#define BRISVANE_APP_API __declspec(dllimport)
#endif
#else
#define BRISVANE_APP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum brisvane_result {
  BRISVANE_OK = 0,
  /* A file or folder the call needs is not there (app-product.json, a record). */
  BRISVANE_NOT_FOUND = 1,
  /* A file is there but does not hold what the contract says (broken JSON, a wrong type). */
  BRISVANE_MALFORMED = 2,
  /* The system refused: a file could not be read or written, a program not started. */
  BRISVANE_SYSTEM_ERROR = 3,
  /* A required pointer is NULL, or a text is not valid UTF-8. */
  BRISVANE_INVALID_ARGUMENT = 4,
  /* A report call in a process the agent did not start as a new version (no
   * BRISVANE_UPDATE_HEALTH_FILE in its environment). */
  BRISVANE_NOT_UNDER_UPDATE = 5,
  /* The release feed offers nothing newer for this installation; the message says why. */
  BRISVANE_NO_UPDATE = 6,
  /* The feed or the package could not be fetched: no connection, a timeout, a transfer slower
   * than the floor, an HTTP error status, a failed TLS handshake. A partial download stays and
   * the next call resumes it; try again later. */
  BRISVANE_NETWORK_ERROR = 7,
  /* What was fetched is not what the publisher signed or declared: an unsigned feed or package
   * where the app root trusts keys, one by another key, a feed for another product, a package
   * of another size or SHA-256, more bytes than declared, or a refused URL or redirect (plain
   * http). Nothing entered the inbox. */
  BRISVANE_REFUSED = 8,
  /* The feed's expiry has passed: the publisher's server may be frozen at an old feed. */
  BRISVANE_FEED_EXPIRED = 9,
  /* The feed is older (a lower sequence) than one this app root has already accepted. */
  BRISVANE_FEED_ROLLED_BACK = 10,
  /* The progress callback asked to stop; a partial download stays for the next call. */
  BRISVANE_CANCELLED = 11
} brisvane_result;

#define BRISVANE_MESSAGE_SIZE 1024

typedef struct brisvane_error {
  brisvane_result code;
  /* One English sentence, cut at a character boundary to fit. */
  char message[BRISVANE_MESSAGE_SIZE];
} brisvane_error;

typedef enum brisvane_waiting {
  BRISVANE_NOTHING_WAITS = 0,
  /* A package the agent would install waits in the inbox "updata". */
  BRISVANE_PACKAGE_WAITS = 1,
  /* The journal of an interrupted update waits: the agent must finish or undo it. */
  BRISVANE_INTERRUPTED_UPDATE_WAITS = 2
} brisvane_waiting;

/* Whether the agent should run for the application in `app_root` (a folder path): sets
 * *waiting. A package counts when the agent would choose it: its manifest is valid for the
 * app-product.json in `app_root` (same product, channel and architecture, a version not older
 * than the installed one, safe paths and a complete inventory) — the agent's own rules, applied
 * without writing anything. With a brisvane-update.pub in `app_root`, an older build of the
 * installed version does not count either; the package's signature is not checked here (that
 * reads the whole package), the agent checks it. An interrupted update's journal counts before
 * any package. A missing inbox means that nothing waits. Fails when app-product.json is missing
 * or malformed, or brisvane-update.pub cannot be read. */
BRISVANE_APP_API brisvane_result brisvane_update_waiting(const char* app_root, brisvane_waiting* waiting,
                                                         brisvane_error* error);

/* Starts the update agent named by `updaterExe` in app_root/app-product.json, detached, working
 * in `app_root`, with --app-dir `app_root` (made absolute), --wait-pid the calling process's id
 * and --launcher-exe `launcher_file_name` (NULL: the file name of the calling program). Sets
 * *agent_pid when not NULL. On success the application must exit promptly: the agent waits 8
 * seconds for it and then stops it with its process tree. */
BRISVANE_APP_API brisvane_result brisvane_start_agent(const char* app_root, const char* launcher_file_name,
                                                      uint32_t* agent_pid, brisvane_error* error);

/* Sets *pending to 1 when the agent started this process as a new version that must confirm
 * its start (BRISVANE_UPDATE_HEALTH_FILE is set), else 0. Never fails but for a NULL pointer. */
BRISVANE_APP_API brisvane_result brisvane_confirmation_pending(int* pending, brisvane_error* error);

/* Confirms a healthy start: writes {"status": "healthy", "pid": <this process>, "version":
 * `version`, "message": null} to the health file, through a temporary file moved over it in one step. `version`
 * NULL means BRISVANE_UPDATE_VERSION, the version the agent expects; the agent accepts the
 * confirmation only when the two are equal. Call it within 240 seconds of the start, once the
 * application really works. Several threads may report at once (each write has its own
 * temporary file): the health file then holds the whole record of the last one. */
BRISVANE_APP_API brisvane_result brisvane_report_healthy(const char* version, brisvane_error* error);

/* Refuses the start: writes {"status": "failed", "pid": <this process>, "version":
 * BRISVANE_UPDATE_VERSION, "message": `message`} (NULL: no message) the same way. The agent then restores the previous version and starts it. */
BRISVANE_APP_API brisvane_result brisvane_report_failed(const char* message, brisvane_error* error);

/* last-result.json of the agent's state folder (found by the BRISVANE_STATE_DIR rules). */
typedef struct brisvane_last_result {
  char* transaction_id;
  /* "preparing", "backing-up", "applying", "starting", "success", "handing-off", "failed" or
   * "rolled-back". */
  char* status;
  char* message; /* for the user, mostly Chinese */
  char* version; /* NULL before a package was chosen */
  char* package_path; /* NULL before a package was chosen */
  uint32_t progress; /* 0 to 100 */
  uint64_t updated_at; /* seconds since 1970-01-01 00:00:00 UTC */
} brisvane_last_result;

/* Reads last-result.json into *result (every field zero or NULL on failure). Fails with
 * BRISVANE_NOT_FOUND when no update ever ran, BRISVANE_MALFORMED for a broken record. */
BRISVANE_APP_API brisvane_result brisvane_read_last_result(brisvane_last_result* result, brisvane_error* error);
/* Frees the strings of *result and sets them to NULL; NULL and zeroed structs are fine. */
BRISVANE_APP_API void brisvane_last_result_free(brisvane_last_result* result);

/* Why the last update attempt ended as it did (or where it stands). The values are fixed for
 * good: new outcomes get new values at the end, and a program built against an older header
 * may meet a value it does not know (treat it as BRISVANE_REASON_UNKNOWN). */
typedef enum brisvane_reason {
  /* last-result.json has no matching detail record (an older agent wrote it), or names an
   * outcome this library does not know: only the message tells. */
  BRISVANE_REASON_UNKNOWN = 0,
  /* The attempt is under way ("preparing", "backing-up", "applying", "starting"). */
  BRISVANE_REASON_IN_PROGRESS = 1,
  /* The new version confirmed its start (also an update that was confirmed just before the
   * agent was interrupted, and that its next start completed). */
  BRISVANE_REASON_SUCCESS = 2,
  /* A newer agent carried by the package has taken over; its records follow. */
  BRISVANE_REASON_HANDING_OFF = 3,
  /* Status "failed", nothing was changed: */
  /* The app root, its app-product.json, its inbox or its brisvane-update.pub cannot be used. */
  BRISVANE_REASON_APP_ROOT_UNUSABLE = 4,
  /* updata holds no ZIP package. */
  BRISVANE_REASON_NO_PACKAGE = 5,
  /* Every package was refused (manifest, checksum sidecar, content), each quarantined. */
  BRISVANE_REASON_PACKAGE_REFUSED = 6,
  /* The package's signature was missing, by an unknown key or did not match. */
  BRISVANE_REASON_SIGNATURE_REFUSED = 7,
  /* A delta package for another installed build: download the full package. */
  BRISVANE_REASON_FULL_PACKAGE_NEEDED = 8,
  /* Another program still had the package open for writing (an unfinished download); it
   * stays for the next run. */
  BRISVANE_REASON_PACKAGE_BUSY = 9,
  /* A volume was full. Status "failed": nothing was changed; "rolled-back": the previous
   * version was restored. The package stays for another try. */
  BRISVANE_REASON_DISK_FULL = 10,
  /* The agent's workspace in updata could not be made. */
  BRISVANE_REASON_WORKSPACE_FAILED = 11,
  /* The update lock could not be taken. */
  BRISVANE_REASON_LOCK_FAILED = 12,
  /* A folder the update writes into cannot be written (the package stays). */
  BRISVANE_REASON_FOLDER_NOT_WRITABLE = 13,
  /* The transaction's journal could not be written. */
  BRISVANE_REASON_JOURNAL_FAILED = 14,
  /* The backup of the installed version failed. */
  BRISVANE_REASON_BACKUP_FAILED = 15,
  /* The newer agent carried by the package could not be started. */
  BRISVANE_REASON_HANDOFF_FAILED = 16,
  /* Status "rolled-back", the previous version was restored: */
  /* Replacing or verifying the files failed. */
  BRISVANE_REASON_ROLLED_BACK_APPLY_FAILED = 17,
  /* Another program held a file of the app root open while it was replaced (the package
   * was quarantined as for any failed apply). */
  BRISVANE_REASON_FILE_HELD = 18,
  /* The new version could not be started. */
  BRISVANE_REASON_ROLLED_BACK_START_FAILED = 19,
  /* The new version refused its start (brisvane_report_failed; the detail is its message). */
  BRISVANE_REASON_ROLLED_BACK_NEW_VERSION_FAILED = 20,
  /* The new version ended before it confirmed its start. */
  BRISVANE_REASON_ROLLED_BACK_NEW_VERSION_EXITED = 21,
  /* The new version did not confirm its start in time (240 seconds). */
  BRISVANE_REASON_ROLLED_BACK_NOT_CONFIRMED = 22,
  /* Status "failed": the update failed and the restore failed too; the backup is kept and the
   * agent's next start tries again. */
  BRISVANE_REASON_RESTORE_FAILED = 23,
  /* An update interrupted by a crash or a kill, found at the agent's next start: */
  /* undone, the previous version restored ("rolled-back"); */
  BRISVANE_REASON_INTERRUPTED_UNDONE = 24,
  /* undone, but the files the update added could not be told apart and stay ("rolled-back"); */
  BRISVANE_REASON_INTERRUPTED_UNDONE_ADDED_FILES_KEPT = 25,
  /* not undone: no usable backup or journal was found ("failed"); */
  BRISVANE_REASON_INTERRUPTED_CANNOT_RESTORE = 26,
  /* its restore failed; the backup is kept ("failed"). */
  BRISVANE_REASON_INTERRUPTED_RESTORE_FAILED = 27,
  /* Something the agent did not foresee ended its run ("failed"). */
  BRISVANE_REASON_INTERNAL_ERROR = 28
} brisvane_reason;

/* The last update attempt as a program reads it: last-result.json with the detail record the
 * agent writes beside it (last-result-detail.json) for the same write. */
typedef struct brisvane_outcome {
  brisvane_reason reason;
  char* transaction_id;
  char* status; /* as in brisvane_last_result */
  /* English, without the Chinese start of the message (for a rollback the cause, such as the
   * new version's own message); the whole message when reason is BRISVANE_REASON_UNKNOWN. */
  char* detail;
  char* message; /* for the user, mostly Chinese, as in brisvane_last_result */
} brisvane_outcome;

/* Reads the last outcome into *outcome (every field zero or NULL on failure). Fails as
 * brisvane_read_last_result; a missing, broken or unrelated detail record is no failure but
 * BRISVANE_REASON_UNKNOWN. */
BRISVANE_APP_API brisvane_result brisvane_read_last_outcome(brisvane_outcome* outcome, brisvane_error* error);
BRISVANE_APP_API void brisvane_outcome_free(brisvane_outcome* outcome);

/* The name of reason (a brisvane_reason value) as the detail record spells it ("success",
 * "rolled-back-not-confirmed", ...), a static text; "unknown" for BRISVANE_REASON_UNKNOWN and
 * for any number it does not know. Taken as an int, so that any number may be asked. */
BRISVANE_APP_API const char* brisvane_reason_name(int reason);

/* app-product.json of an app root: what is installed there. */
typedef struct brisvane_app_marker {
  char* product;
  char* channel;
  char* arch; /* as written, e.g. "x64" */
  char* version;
  char* entry_exe; /* paths relative to the app root, as written */
  char* launcher_exe;
  char* updater_exe;
} brisvane_app_marker;

/* Reads app_root/app-product.json with the agent's own checks (format 1, safe relative paths
 * naming existing files, the agent's architecture). Fails with BRISVANE_NOT_FOUND when it is
 * missing and BRISVANE_MALFORMED when it is broken or fails a check, with the agent's message. */
BRISVANE_APP_API brisvane_result brisvane_read_app_marker(const char* app_root, brisvane_app_marker* marker,
                                                          brisvane_error* error);
BRISVANE_APP_API void brisvane_app_marker_free(brisvane_app_marker* marker);

/* Sets *app_root to the app root of the running program: the nearest folder, from the
 * program's own folder upwards, that holds app-product.json (the agent counts every program
 * below the app root as the application's), as an absolute path. Fails with
 * BRISVANE_NOT_FOUND when no folder up to the volume's root holds one, and as
 * brisvane_read_app_marker when the one found is broken. Free *app_root with brisvane_text_free. */
BRISVANE_APP_API brisvane_result brisvane_find_app_root(char** app_root, brisvane_error* error);
/* The same for the program or script file `program` (made absolute): for an application run by
 * an interpreter (Python, Mono), whose running program is the interpreter, give its own file. */
BRISVANE_APP_API brisvane_result brisvane_app_root_of(const char* program, char** app_root, brisvane_error* error);
/* Frees a text that the library returned; NULL is fine. */
BRISVANE_APP_API void brisvane_text_free(char* text);

/* installed-build.json of the agent's state folder, written after each confirmed update. */
typedef struct brisvane_installed_build {
  char* version;
  int has_build_id; /* 0 when the package named no build */
  uint64_t build_id;
  char* created_at; /* NULL when the package named none */
  uint64_t updated_at_millis; /* when the update was confirmed, in milliseconds since 1970 */
} brisvane_installed_build;

/* Reads installed-build.json into *build, as brisvane_read_last_result does. */
BRISVANE_APP_API brisvane_result brisvane_read_installed_build(brisvane_installed_build* build,
                                                               brisvane_error* error);
BRISVANE_APP_API void brisvane_installed_build_free(brisvane_installed_build* build);

/* How the release feed and packages are fetched. A zeroed struct, or NULL for the whole
 * struct, asks for the defaults; the struct only ever grows at its end, with zero meaning the
 * earlier behaviour. */
typedef struct brisvane_fetch_options {
  /* A PEM file of the certificates to trust instead of the system's (a company's TLS proxy,
   * tests); NULL: the system's. */
  const char* ca_bundle;
  /* 1: plain http:// to any host. Otherwise only https://, and http:// to a loopback host;
   * a redirect to plain http is refused either way unless this is 1. */
  int allow_plain_http;
  /* 1: a check the user asked for: a release in a staged rollout is offered even when this
   * installation's turn has not come. */
  int bypass_rollout;
  /* Seconds to connect; 0: 30. */
  uint32_t connect_timeout_seconds;
  /* A transfer that brings fewer than low_speed_bytes_per_second for low_speed_seconds is
   * abandoned (BRISVANE_NETWORK_ERROR, resumable); 0: 1024 bytes for 30 seconds. */
  uint32_t low_speed_bytes_per_second;
  uint32_t low_speed_seconds;
} brisvane_fetch_options;

/* What the release feed offers this installation: one release and the one package to fetch
 * for the installed build. Filled by brisvane_check_feed, freed by brisvane_offer_free; given
 * back to brisvane_download_offer or brisvane_accept_download as it is. */
typedef struct brisvane_offer {
  char* version; /* the release's */
  int has_build_id;
  uint64_t build_id;
  char* notes; /* NULL when the release has none */
  uint64_t published_at; /* seconds since 1970; 0 when the feed names no time */
  uint32_t rollout_percent; /* 100 when the release goes to every installation */
  int is_delta; /* 1: a delta for the installed build, smaller than the full package */
  char* package_url;
  char* file_name; /* the package's name in the inbox "updata" */
  uint64_t size; /* bytes */
  char* sha256; /* 64 lower-case hex digits */
  char* signature_url; /* its .minisig; NULL for an unsigned package */
  uint64_t feed_sequence; /* the sequence of the feed that made the offer */
  int feed_signed; /* 1: the feed was proven by a key of the app root's brisvane-update.pub */
} brisvane_offer;

/* Checks the release feed at `feed_url` (https://, or http:// to a loopback host) for the
 * application in `app_root` and fills *offer with what it offers. The feed is at most 1 MiB,
 * fetched in at most 120 seconds;
 * with a brisvane-update.pub in app_root it must be signed ("{feed_url}.minisig") by one of its
 * keys. It must be for the app root's product, channel and architecture, not expired, and not
 * older than a feed this app root has accepted before (its sequence is kept in updata). The
 * release is the newest one newer than the installed version whose staged rollout includes
 * this installation; the package is a delta when the installed build is its base and it is
 * smaller, else the full package. Fails with BRISVANE_NO_UPDATE when nothing newer is offered,
 * BRISVANE_NETWORK_ERROR, BRISVANE_REFUSED, BRISVANE_MALFORMED, BRISVANE_FEED_EXPIRED,
 * BRISVANE_FEED_ROLLED_BACK, or as brisvane_read_app_marker; *offer is then zeroed. Each check
 * that proves a feed records its sequence, even when it offers nothing. */
BRISVANE_APP_API brisvane_result brisvane_check_feed(const char* app_root, const char* feed_url,
                                                     const brisvane_fetch_options* options, brisvane_offer* offer,
                                                     brisvane_error* error);
BRISVANE_APP_API void brisvane_offer_free(brisvane_offer* offer);

/* Called as a download goes on, from the calling thread: bytes of the package held so far
 * (resumed bytes included) and its size. Return non-zero to cancel. */
typedef int (*brisvane_progress_callback)(uint64_t held, uint64_t size, void* context);

/* Downloads the offered package into app_root/updata, resuming a partial download left by an
 * earlier call ("{file_name}.part" in updata, with an HTTP range request that only goes on if
 * the file on the server is still the same). While the bytes arrive their SHA-256 is computed;
 * then the size, the SHA-256 and, when app_root has a brisvane-update.pub, the signature are
 * proven, the sidecar "{file_name}.sha256" and the signature are written, and only then does
 * the package take its name in updata, in one rename: the agent never sees a partial or
 * unproven package. `progress` may be NULL. Fails with BRISVANE_NETWORK_ERROR or
 * BRISVANE_CANCELLED (the partial file stays for the next call), BRISVANE_REFUSED (nothing
 * stays), BRISVANE_INVALID_ARGUMENT for an offer without a usable package, or
 * BRISVANE_SYSTEM_ERROR when updata cannot be written. On success, start the agent
 * (brisvane_start_agent) and exit. */
BRISVANE_APP_API brisvane_result brisvane_download_offer(const char* app_root, const brisvane_offer* offer,
                                                         const brisvane_fetch_options* options,
                                                         brisvane_progress_callback progress, void* context,
                                                         brisvane_error* error);

/* For an application with its own HTTP stack: takes `file`, the package it downloaded for
 * `offer` (and `signature_file`, its .minisig, which an app root with brisvane-update.pub
 * needs; NULL otherwise), into updata and proves and places it as brisvane_download_offer does.
 * On Linux the file is moved when it lies on the app root's volume; otherwise it is copied and
 * the caller's file stays. The proof reads the copy in updata, so the bytes cannot change
 * between the proof and the rename; a failed proof removes what was taken. Fails with
 * BRISVANE_REFUSED or as brisvane_download_offer. */
BRISVANE_APP_API brisvane_result brisvane_accept_download(const char* app_root, const brisvane_offer* offer,
                                                          const char* file, const char* signature_file,
                                                          brisvane_error* error);

#ifdef __cplusplus
}
#endif

#endif /* BRISVANE_APP_H */
