//! The application library of the Brisvane update agent: its C calls (brisvane_app.h) as safe
//! Rust functions. Texts are `String`s, absent values `None`, failures `Err(Error)` with the
//! library's code and English message. The library's strings are copied and freed at once.
//!
//! Linked by build.rs: through pkg-config, or from the folder in `BRISVANE_APP_LIB_DIR`.

use std::ffi::{CStr, CString};
use std::fmt;
use std::os::raw::{c_char, c_int};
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
    }
}

/// brisvane_result codes.
pub const OK: i32 = 0;
pub const NOT_FOUND: i32 = 1;
pub const MALFORMED: i32 = 2;
pub const SYSTEM_ERROR: i32 = 3;
pub const INVALID_ARGUMENT: i32 = 4;
pub const NOT_UNDER_UPDATE: i32 = 5;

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
