//! The application library of the Brisvane update agent: its C calls (brisvane_app.h) as safe
//! Rust functions. Texts are `String`s, absent values `None`, failures `Err(Error)` with the
//! library's code and English message. The library's strings are copied and freed at once.
//!
//! Linked by build.rs: through pkg-config, or from the folder in `BRISVANE_APP_LIB_DIR`.

use std::any::Any;
use std::ffi::{CStr, CString};
use std::fmt;
use std::os::raw::{c_char, c_int, c_void};
use std::panic::{self, AssertUnwindSafe};
use std::ptr;

const MESSAGE_SIZE: usize = 1024;

/// The raw declarations of brisvane_app.h.
pub mod ffi {
    use super::*;

    #[repr(C)]
    pub struct BrisvaneError {
        pub code: c_int,
        pub message: [c_char; MESSAGE_SIZE],
    }

    #[repr(C)]
    pub struct BrisvaneLastResult {
        pub transaction_id: *mut c_char,
        pub status: *mut c_char,
        pub message: *mut c_char,
        pub version: *mut c_char,
        pub package_path: *mut c_char,
        pub progress: u32,
        pub updated_at: u64,
    }

    #[repr(C)]
    pub struct BrisvaneOutcome {
        pub reason: c_int,
        pub transaction_id: *mut c_char,
        pub status: *mut c_char,
        pub detail: *mut c_char,
        pub message: *mut c_char,
    }

    #[repr(C)]
    pub struct BrisvaneInstalledBuild {
        pub version: *mut c_char,
        pub has_build_id: c_int,
        pub build_id: u64,
        pub created_at: *mut c_char,
        pub updated_at_millis: u64,
    }

    #[repr(C)]
    pub struct BrisvaneAppMarker {
        pub product: *mut c_char,
        pub channel: *mut c_char,
        pub arch: *mut c_char,
        pub version: *mut c_char,
        pub entry_exe: *mut c_char,
        pub launcher_exe: *mut c_char,
        pub updater_exe: *mut c_char,
    }

    #[repr(C)]
    pub struct BrisvaneFetchOptions {
        pub ca_bundle: *const c_char,
        pub allow_plain_http: c_int,
        pub bypass_rollout: c_int,
        pub connect_timeout_seconds: u32,
        pub low_speed_bytes_per_second: u32,
        pub low_speed_seconds: u32,
    }

    #[repr(C)]
    pub struct BrisvaneOffer {
        pub version: *mut c_char,
        pub has_build_id: c_int,
        pub build_id: u64,
        pub notes: *mut c_char,
        pub published_at: u64,
        pub rollout_percent: u32,
        pub is_delta: c_int,
        pub package_url: *mut c_char,
        pub file_name: *mut c_char,
        pub size: u64,
        pub sha256: *mut c_char,
        pub signature_url: *mut c_char,
        pub feed_sequence: u64,
        pub feed_signed: c_int,
    }

    pub type BrisvaneProgressCallback =
        Option<unsafe extern "C" fn(held: u64, size: u64, context: *mut c_void) -> c_int>;

    extern "C" {
        pub fn brisvane_update_waiting(app_root: *const c_char, waiting: *mut c_int, error: *mut BrisvaneError) -> c_int;
        pub fn brisvane_start_agent(
            app_root: *const c_char,
            launcher_file_name: *const c_char,
            agent_pid: *mut u32,
            error: *mut BrisvaneError,
        ) -> c_int;
        pub fn brisvane_confirmation_pending(pending: *mut c_int, error: *mut BrisvaneError) -> c_int;
        pub fn brisvane_report_healthy(version: *const c_char, error: *mut BrisvaneError) -> c_int;
        pub fn brisvane_report_failed(message: *const c_char, error: *mut BrisvaneError) -> c_int;
        pub fn brisvane_read_last_result(result: *mut BrisvaneLastResult, error: *mut BrisvaneError) -> c_int;
        pub fn brisvane_last_result_free(result: *mut BrisvaneLastResult);
        pub fn brisvane_read_last_outcome(outcome: *mut BrisvaneOutcome, error: *mut BrisvaneError) -> c_int;
        pub fn brisvane_outcome_free(outcome: *mut BrisvaneOutcome);
        pub fn brisvane_reason_name(reason: c_int) -> *const c_char;
        pub fn brisvane_read_installed_build(build: *mut BrisvaneInstalledBuild, error: *mut BrisvaneError) -> c_int;
        pub fn brisvane_installed_build_free(build: *mut BrisvaneInstalledBuild);
        pub fn brisvane_read_app_marker(
            app_root: *const c_char,
            marker: *mut BrisvaneAppMarker,
            error: *mut BrisvaneError,
        ) -> c_int;
        pub fn brisvane_app_marker_free(marker: *mut BrisvaneAppMarker);
        pub fn brisvane_find_app_root(app_root: *mut *mut c_char, error: *mut BrisvaneError) -> c_int;
        pub fn brisvane_app_root_of(
            program: *const c_char,
            app_root: *mut *mut c_char,
            error: *mut BrisvaneError,
        ) -> c_int;
        pub fn brisvane_text_free(text: *mut c_char);
        pub fn brisvane_check_feed(
            app_root: *const c_char,
            feed_url: *const c_char,
            options: *const BrisvaneFetchOptions,
            offer: *mut BrisvaneOffer,
            error: *mut BrisvaneError,
        ) -> c_int;
        pub fn brisvane_offer_free(offer: *mut BrisvaneOffer);
        pub fn brisvane_download_offer(
            app_root: *const c_char,
            offer: *const BrisvaneOffer,
            options: *const BrisvaneFetchOptions,
            progress: BrisvaneProgressCallback,
            context: *mut c_void,
            error: *mut BrisvaneError,
        ) -> c_int;
        pub fn brisvane_accept_download(
            app_root: *const c_char,
            offer: *const BrisvaneOffer,
            file: *const c_char,
            signature_file: *const c_char,
            error: *mut BrisvaneError,
        ) -> c_int;
    }
}

/// brisvane_result codes.
pub const OK: i32 = 0;
pub const NOT_FOUND: i32 = 1;
pub const MALFORMED: i32 = 2;
pub const SYSTEM_ERROR: i32 = 3;
pub const INVALID_ARGUMENT: i32 = 4;
pub const NOT_UNDER_UPDATE: i32 = 5;
pub const NO_UPDATE: i32 = 6;
pub const NETWORK_ERROR: i32 = 7;
pub const REFUSED: i32 = 8;
pub const FEED_EXPIRED: i32 = 9;
pub const FEED_ROLLED_BACK: i32 = 10;
pub const CANCELLED: i32 = 11;

/// A failed call: the library's code (`NOT_FOUND`, ...) and its English sentence.
#[derive(Debug, Clone, PartialEq, Eq)]
pub struct Error {
    pub code: i32,
    pub message: String,
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str(&self.message)
    }
}

impl std::error::Error for Error {}

pub type Result<T> = std::result::Result<T, Error>;

/// What waits for the agent in an app root.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum Waiting {
    Nothing,
    Package,
    InterruptedUpdate,
}

/// The outcome's reason: a number fixed for good (brisvane_reason); `name` gives its word.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub struct Reason(pub i32);

impl Reason {
    pub const UNKNOWN: Reason = Reason(0);
    pub const IN_PROGRESS: Reason = Reason(1);
    pub const SUCCESS: Reason = Reason(2);
    pub const HANDING_OFF: Reason = Reason(3);
    pub const APP_ROOT_UNUSABLE: Reason = Reason(4);
    pub const NO_PACKAGE: Reason = Reason(5);
    pub const PACKAGE_REFUSED: Reason = Reason(6);
    pub const SIGNATURE_REFUSED: Reason = Reason(7);
    pub const FULL_PACKAGE_NEEDED: Reason = Reason(8);
    pub const PACKAGE_BUSY: Reason = Reason(9);
    pub const DISK_FULL: Reason = Reason(10);
    pub const WORKSPACE_FAILED: Reason = Reason(11);
    pub const LOCK_FAILED: Reason = Reason(12);
    pub const FOLDER_NOT_WRITABLE: Reason = Reason(13);
    pub const JOURNAL_FAILED: Reason = Reason(14);
    pub const BACKUP_FAILED: Reason = Reason(15);
    pub const HANDOFF_FAILED: Reason = Reason(16);
    pub const ROLLED_BACK_APPLY_FAILED: Reason = Reason(17);
    pub const FILE_HELD: Reason = Reason(18);
    pub const ROLLED_BACK_START_FAILED: Reason = Reason(19);
    pub const ROLLED_BACK_NEW_VERSION_FAILED: Reason = Reason(20);
    pub const ROLLED_BACK_NEW_VERSION_EXITED: Reason = Reason(21);
    pub const ROLLED_BACK_NOT_CONFIRMED: Reason = Reason(22);
    pub const RESTORE_FAILED: Reason = Reason(23);
    pub const INTERRUPTED_UNDONE: Reason = Reason(24);
    pub const INTERRUPTED_UNDONE_ADDED_FILES_KEPT: Reason = Reason(25);
    pub const INTERRUPTED_CANNOT_RESTORE: Reason = Reason(26);
    pub const INTERRUPTED_RESTORE_FAILED: Reason = Reason(27);
    pub const INTERNAL_ERROR: Reason = Reason(28);

    /// The reason's word as the agent's detail record spells it ("unknown" for unknown numbers).
    pub fn name(self) -> String {
        // SAFETY: the library returns a static NUL-terminated text for every number.
        unsafe { text(ffi::brisvane_reason_name(self.0)).unwrap_or_default() }
    }
}

#[derive(Debug, Clone, PartialEq, Eq)]
pub struct LastResult {
    pub transaction_id: String,
    pub status: String,
    pub message: String,
    pub version: Option<String>,
    pub package_path: Option<String>,
    pub progress: u32,
    pub updated_at: u64,
}

#[derive(Debug, Clone, PartialEq, Eq)]
pub struct Outcome {
    pub reason: Reason,
    pub transaction_id: String,
    pub status: String,
    pub detail: String,
    pub message: String,
}

#[derive(Debug, Clone, PartialEq, Eq)]
pub struct InstalledBuild {
    pub version: String,
    pub build_id: Option<u64>,
    pub created_at: Option<String>,
    pub updated_at_millis: u64,
}

#[derive(Debug, Clone, PartialEq, Eq)]
pub struct AppMarker {
    pub product: String,
    pub channel: String,
    pub arch: String,
    pub version: String,
    pub entry_exe: String,
    pub launcher_exe: String,
    pub updater_exe: String,
}

/// How the feed and packages are fetched (brisvane_fetch_options); `Default` is the library's
/// defaults.
#[derive(Debug, Clone, Default, PartialEq, Eq)]
pub struct FetchOptions {
    /// A PEM file of the certificates to trust instead of the system's.
    pub ca_bundle: Option<String>,
    /// Plain http:// to any host, and redirects to it.
    pub allow_plain_http: bool,
    /// A check the user asked for: offered even before this installation's turn in a rollout.
    pub bypass_rollout: bool,
    /// 0: the library's defaults.
    pub connect_timeout_seconds: u32,
    pub low_speed_bytes_per_second: u32,
    pub low_speed_seconds: u32,
}

/// What the release feed offers this installation (brisvane_offer).
#[derive(Debug, Clone, PartialEq, Eq)]
pub struct Offer {
    pub version: String,
    pub build_id: Option<u64>,
    pub notes: Option<String>,
    /// Seconds since 1970; 0 when the feed names no time.
    pub published_at: u64,
    pub rollout_percent: u32,
    pub is_delta: bool,
    pub package_url: String,
    /// The package's name in the inbox "updata".
    pub file_name: String,
    pub size: u64,
    pub sha256: String,
    /// None for an unsigned package.
    pub signature_url: Option<String>,
    pub feed_sequence: u64,
    pub feed_signed: bool,
}

fn new_error() -> ffi::BrisvaneError {
    ffi::BrisvaneError { code: 0, message: [0; MESSAGE_SIZE] }
}

fn check(code: c_int, error: &ffi::BrisvaneError) -> Result<()> {
    if code == OK {
        return Ok(());
    }
    // SAFETY: the library always NUL-terminates the message within its array.
    let message = unsafe { CStr::from_ptr(error.message.as_ptr()) }.to_string_lossy().into_owned();
    Err(Error { code, message })
}

/// A text argument; one holding a NUL cannot reach the library.
fn argument(value: &str, name: &str) -> Result<CString> {
    CString::new(value).map_err(|_| Error { code: INVALID_ARGUMENT, message: format!("{} holds a NUL character", name) })
}

/// A copy of a library text; None for NULL.
///
/// # Safety
/// `pointer` is NULL or a NUL-terminated text that lives for the call.
unsafe fn text(pointer: *const c_char) -> Option<String> {
    if pointer.is_null() {
        None
    } else {
        Some(CStr::from_ptr(pointer).to_string_lossy().into_owned())
    }
}

/// The same for a text that is never NULL on success.
unsafe fn required(pointer: *const c_char) -> String {
    text(pointer).unwrap_or_default()
}

/// What waits for the agent in `app_root` (brisvane_update_waiting).
pub fn update_waiting(app_root: &str) -> Result<Waiting> {
    let root = argument(app_root, "app_root")?;
    let mut waiting: c_int = 0;
    let mut error = new_error();
    // SAFETY: every pointer is valid for the call.
    check(unsafe { ffi::brisvane_update_waiting(root.as_ptr(), &mut waiting, &mut error) }, &error)?;
    Ok(match waiting {
        1 => Waiting::Package,
        2 => Waiting::InterruptedUpdate,
        _ => Waiting::Nothing,
    })
}

/// Starts the agent and returns its process id (brisvane_start_agent); the application must
/// then exit promptly. `launcher_file_name` None: this program's file name.
pub fn start_agent(app_root: &str, launcher_file_name: Option<&str>) -> Result<u32> {
    let root = argument(app_root, "app_root")?;
    let launcher = match launcher_file_name {
        Some(name) => Some(argument(name, "launcher_file_name")?),
        None => None,
    };
    let mut pid: u32 = 0;
    let mut error = new_error();
    // SAFETY: every pointer is valid for the call; the launcher may be NULL.
    let code = unsafe {
        ffi::brisvane_start_agent(
            root.as_ptr(),
            launcher.as_ref().map_or(ptr::null(), |name| name.as_ptr()),
            &mut pid,
            &mut error,
        )
    };
    check(code, &error)?;
    Ok(pid)
}

/// Whether the agent started this process as a new version that must confirm its start.
pub fn confirmation_pending() -> bool {
    let mut pending: c_int = 0;
    // SAFETY: a valid pointer; a NULL error is allowed.
    unsafe { ffi::brisvane_confirmation_pending(&mut pending, ptr::null_mut()) };
    pending != 0
}

/// Confirms the start; `version` None: the version the agent expects.
pub fn report_healthy(version: Option<&str>) -> Result<()> {
    let version = match version {
        Some(text) => Some(argument(text, "version")?),
        None => None,
    };
    let mut error = new_error();
    // SAFETY: the version is NULL or a valid text.
    let code = unsafe { ffi::brisvane_report_healthy(version.as_ref().map_or(ptr::null(), |v| v.as_ptr()), &mut error) };
    check(code, &error)
}

/// Refuses the start, with `message` as the reason the agent records.
pub fn report_failed(message: Option<&str>) -> Result<()> {
    let message = match message {
        Some(text) => Some(argument(text, "message")?),
        None => None,
    };
    let mut error = new_error();
    // SAFETY: the message is NULL or a valid text.
    let code = unsafe { ffi::brisvane_report_failed(message.as_ref().map_or(ptr::null(), |m| m.as_ptr()), &mut error) };
    check(code, &error)
}

pub fn read_last_result() -> Result<LastResult> {
    // SAFETY: a zeroed record is what the C calls expect; it is freed whatever the outcome.
    unsafe {
        let mut record: ffi::BrisvaneLastResult = std::mem::zeroed();
        let mut error = new_error();
        let code = ffi::brisvane_read_last_result(&mut record, &mut error);
        let read = check(code, &error).map(|_| LastResult {
            transaction_id: required(record.transaction_id),
            status: required(record.status),
            message: required(record.message),
            version: text(record.version),
            package_path: text(record.package_path),
            progress: record.progress,
            updated_at: record.updated_at,
        });
        ffi::brisvane_last_result_free(&mut record);
        read
    }
}

pub fn read_last_outcome() -> Result<Outcome> {
    // SAFETY: as read_last_result.
    unsafe {
        let mut record: ffi::BrisvaneOutcome = std::mem::zeroed();
        let mut error = new_error();
        let code = ffi::brisvane_read_last_outcome(&mut record, &mut error);
        let read = check(code, &error).map(|_| Outcome {
            reason: Reason(record.reason),
            transaction_id: required(record.transaction_id),
            status: required(record.status),
            detail: required(record.detail),
            message: required(record.message),
        });
        ffi::brisvane_outcome_free(&mut record);
        read
    }
}

pub fn read_installed_build() -> Result<InstalledBuild> {
    // SAFETY: as read_last_result.
    unsafe {
        let mut record: ffi::BrisvaneInstalledBuild = std::mem::zeroed();
        let mut error = new_error();
        let code = ffi::brisvane_read_installed_build(&mut record, &mut error);
        let read = check(code, &error).map(|_| InstalledBuild {
            version: required(record.version),
            build_id: if record.has_build_id != 0 { Some(record.build_id) } else { None },
            created_at: text(record.created_at),
            updated_at_millis: record.updated_at_millis,
        });
        ffi::brisvane_installed_build_free(&mut record);
        read
    }
}

/// app-product.json of `app_root`, with the agent's checks (brisvane_read_app_marker).
pub fn read_app_marker(app_root: &str) -> Result<AppMarker> {
    let root = argument(app_root, "app_root")?;
    // SAFETY: as read_last_result.
    unsafe {
        let mut record: ffi::BrisvaneAppMarker = std::mem::zeroed();
        let mut error = new_error();
        let code = ffi::brisvane_read_app_marker(root.as_ptr(), &mut record, &mut error);
        let read = check(code, &error).map(|_| AppMarker {
            product: required(record.product),
            channel: required(record.channel),
            arch: required(record.arch),
            version: required(record.version),
            entry_exe: required(record.entry_exe),
            launcher_exe: required(record.launcher_exe),
            updater_exe: required(record.updater_exe),
        });
        ffi::brisvane_app_marker_free(&mut record);
        read
    }
}

/// A text the library returned through `call`, copied and freed.
fn owned_text(call: impl FnOnce(*mut *mut c_char, *mut ffi::BrisvaneError) -> c_int) -> Result<String> {
    let mut value: *mut c_char = ptr::null_mut();
    let mut error = new_error();
    let code = call(&mut value, &mut error);
    // SAFETY: the text is NULL or the library's, freed exactly once here.
    unsafe {
        let read = check(code, &error).map(|_| required(value));
        ffi::brisvane_text_free(value);
        read
    }
}

/// The app root of the running program (brisvane_find_app_root).
pub fn find_app_root() -> Result<String> {
    // SAFETY: the pointers come from owned_text and are valid for the call.
    owned_text(|root, error| unsafe { ffi::brisvane_find_app_root(root, error) })
}

/// The app root of the program or script file `program` (brisvane_app_root_of).
pub fn app_root_of(program: &str) -> Result<String> {
    let program = argument(program, "program")?;
    // SAFETY: as find_app_root; the program text lives for the call.
    owned_text(|root, error| unsafe { ffi::brisvane_app_root_of(program.as_ptr(), root, error) })
}

fn optional_argument(value: Option<&str>, name: &str) -> Result<Option<CString>> {
    value.map(|text| argument(text, name)).transpose()
}

fn optional_pointer(value: &Option<CString>) -> *const c_char {
    value.as_ref().map_or(ptr::null(), |text| text.as_ptr())
}

/// brisvane_fetch_options over texts that it borrows from itself.
struct CFetchOptions {
    _ca_bundle: Option<CString>,
    raw: ffi::BrisvaneFetchOptions,
}

impl CFetchOptions {
    fn new(options: &FetchOptions) -> Result<CFetchOptions> {
        let ca_bundle = optional_argument(options.ca_bundle.as_deref(), "ca_bundle")?;
        let raw = ffi::BrisvaneFetchOptions {
            ca_bundle: optional_pointer(&ca_bundle),
            allow_plain_http: options.allow_plain_http as c_int,
            bypass_rollout: options.bypass_rollout as c_int,
            connect_timeout_seconds: options.connect_timeout_seconds,
            low_speed_bytes_per_second: options.low_speed_bytes_per_second,
            low_speed_seconds: options.low_speed_seconds,
        };
        Ok(CFetchOptions { _ca_bundle: ca_bundle, raw })
    }
}

fn c_options(options: Option<&FetchOptions>) -> Result<Option<CFetchOptions>> {
    options.map(CFetchOptions::new).transpose()
}

fn options_pointer(options: &Option<CFetchOptions>) -> *const ffi::BrisvaneFetchOptions {
    options.as_ref().map_or(ptr::null(), |options| &options.raw)
}

/// An Offer handed back to the library: brisvane_offer over copies of its texts.
struct COffer {
    _texts: Vec<CString>,
    _optional: [Option<CString>; 2],
    raw: ffi::BrisvaneOffer,
}

impl COffer {
    fn new(offer: &Offer) -> Result<COffer> {
        let texts = vec![
            argument(&offer.version, "offer.version")?,
            argument(&offer.package_url, "offer.package_url")?,
            argument(&offer.file_name, "offer.file_name")?,
            argument(&offer.sha256, "offer.sha256")?,
        ];
        let notes = optional_argument(offer.notes.as_deref(), "offer.notes")?;
        let signature_url = optional_argument(offer.signature_url.as_deref(), "offer.signature_url")?;
        // The library only reads the texts; the CStrings' buffers stay put when they move.
        let raw = ffi::BrisvaneOffer {
            version: texts[0].as_ptr() as *mut c_char,
            has_build_id: offer.build_id.is_some() as c_int,
            build_id: offer.build_id.unwrap_or(0),
            notes: optional_pointer(&notes) as *mut c_char,
            published_at: offer.published_at,
            rollout_percent: offer.rollout_percent,
            is_delta: offer.is_delta as c_int,
            package_url: texts[1].as_ptr() as *mut c_char,
            file_name: texts[2].as_ptr() as *mut c_char,
            size: offer.size,
            sha256: texts[3].as_ptr() as *mut c_char,
            signature_url: optional_pointer(&signature_url) as *mut c_char,
            feed_sequence: offer.feed_sequence,
            feed_signed: offer.feed_signed as c_int,
        };
        Ok(COffer { _texts: texts, _optional: [notes, signature_url], raw })
    }
}

/// What the release feed at `feed_url` offers the application in `app_root`
/// (brisvane_check_feed); `Err` with code `NO_UPDATE` when nothing newer is offered.
pub fn check_feed(app_root: &str, feed_url: &str, options: Option<&FetchOptions>) -> Result<Offer> {
    let root = argument(app_root, "app_root")?;
    let url = argument(feed_url, "feed_url")?;
    let options = c_options(options)?;
    // SAFETY: as read_last_result; the texts and options live for the call.
    unsafe {
        let mut record: ffi::BrisvaneOffer = std::mem::zeroed();
        let mut error = new_error();
        let code =
            ffi::brisvane_check_feed(root.as_ptr(), url.as_ptr(), options_pointer(&options), &mut record, &mut error);
        let read = check(code, &error).map(|_| Offer {
            version: required(record.version),
            build_id: if record.has_build_id != 0 { Some(record.build_id) } else { None },
            notes: text(record.notes),
            published_at: record.published_at,
            rollout_percent: record.rollout_percent,
            is_delta: record.is_delta != 0,
            package_url: required(record.package_url),
            file_name: required(record.file_name),
            size: record.size,
            sha256: required(record.sha256),
            signature_url: text(record.signature_url),
            feed_sequence: record.feed_sequence,
            feed_signed: record.feed_signed != 0,
        });
        ffi::brisvane_offer_free(&mut record);
        read
    }
}

/// The progress closure and a panic it raised, which must not unwind through the C library.
struct ProgressContext<'a> {
    progress: &'a mut dyn FnMut(u64, u64) -> bool,
    panic: Option<Box<dyn Any + Send + 'static>>,
}

unsafe extern "C" fn call_progress(held: u64, size: u64, context: *mut c_void) -> c_int {
    // SAFETY: download_offer passes its ProgressContext, alive and not otherwise used meanwhile.
    let context = &mut *(context as *mut ProgressContext);
    if context.panic.is_some() {
        return 1;
    }
    match panic::catch_unwind(AssertUnwindSafe(|| (context.progress)(held, size))) {
        Ok(go_on) => !go_on as c_int,
        Err(payload) => {
            context.panic = Some(payload);
            1
        }
    }
}

/// Downloads the offered package into app_root/updata, resuming a partial one, proven before
/// it takes its name (brisvane_download_offer). `progress` gets the bytes held and the size as
/// they arrive; its `false` cancels (`Err` with code `CANCELLED`, the partial file stays). A
/// panic in it cancels the download and goes on once the library has returned.
pub fn download_offer(
    app_root: &str,
    offer: &Offer,
    options: Option<&FetchOptions>,
    progress: Option<&mut dyn FnMut(u64, u64) -> bool>,
) -> Result<()> {
    let root = argument(app_root, "app_root")?;
    let c_offer = COffer::new(offer)?;
    let options = c_options(options)?;
    let mut error = new_error();
    let code = match progress {
        None => {
            // SAFETY: every pointer is valid for the call; no callback.
            unsafe {
                ffi::brisvane_download_offer(
                    root.as_ptr(),
                    &c_offer.raw,
                    options_pointer(&options),
                    None,
                    ptr::null_mut(),
                    &mut error,
                )
            }
        }
        Some(progress) => {
            let mut context = ProgressContext { progress, panic: None };
            // SAFETY: as above; the context outlives the call, which is the only one to use it.
            let code = unsafe {
                ffi::brisvane_download_offer(
                    root.as_ptr(),
                    &c_offer.raw,
                    options_pointer(&options),
                    Some(call_progress),
                    &mut context as *mut ProgressContext as *mut c_void,
                    &mut error,
                )
            };
            if let Some(payload) = context.panic {
                panic::resume_unwind(payload);
            }
            code
        }
    };
    check(code, &error)
}

/// Proves and places `file`, the package of `offer` that the application downloaded itself,
/// with `signature_file`, its .minisig, where the app root trusts keys (brisvane_accept_download).
pub fn accept_download(app_root: &str, offer: &Offer, file: &str, signature_file: Option<&str>) -> Result<()> {
    let root = argument(app_root, "app_root")?;
    let c_offer = COffer::new(offer)?;
    let file = argument(file, "file")?;
    let signature = optional_argument(signature_file, "signature_file")?;
    let mut error = new_error();
    // SAFETY: every pointer is valid for the call; the signature may be NULL.
    let code = unsafe {
        ffi::brisvane_accept_download(
            root.as_ptr(),
            &c_offer.raw,
            file.as_ptr(),
            optional_pointer(&signature),
            &mut error,
        )
    };
    check(code, &error)
}
