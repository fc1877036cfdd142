//! A minimal application that lets the Brisvane update agent update it, in Rust. It behaves as
//! the C example of docs/integration.md: its start-up is one check, that its data file
//! data/app.dat can be opened; a new version whose start fails that check refuses its start,
//! and the agent puts the previous version back.
use std::fs::File;
use std::path::Path;
use std::process::exit;

use brisvane_app::Waiting;

/// None when the application works, else the reason.
fn start_application(app_root: &str) -> Option<String> {
    match File::open(Path::new(app_root).join("data").join("app.dat")) {
        Ok(_) => None,
        Err(_) => Some("cannot open data/app.dat".to_string()),
    }
}

fn show_last_update() {
    if let Ok(last) = brisvane_app::read_last_result() {
        println!("last update: {} {}: {}", last.status, last.version.as_deref().unwrap_or("-"), last.message);
    }
    if let Ok(outcome) = brisvane_app::read_last_outcome() {
        println!("outcome: {}: {}", outcome.reason.name(), outcome.detail);
    }
    if let Ok(build) = brisvane_app::read_installed_build() {
        println!("installed build: {}", build.version);
    }
}

fn main() {
    let app_root = match brisvane_app::find_app_root() {
        Ok(root) => root,
        Err(error) => {
            eprintln!("no app root: {}", error);
            exit(1);
        }
    };

    if brisvane_app::confirmation_pending() {
        if let Some(problem) = start_application(&app_root) {
            let _ = brisvane_app::report_failed(Some(&problem));
            exit(1);
        }
        if let Err(error) = brisvane_app::report_healthy(None) {
            eprintln!("cannot confirm the start: {}", error);
        }
        println!("running the new version");
        show_last_update();
        return;
    }

    let skip_update = std::env::args().nth(1).as_deref() == Some("--skip-update-once");
    if !skip_update && matches!(brisvane_app::update_waiting(&app_root), Ok(w) if w != Waiting::Nothing) {
        match brisvane_app::start_agent(&app_root, None) {
            Ok(pid) => {
                println!("started the update agent (pid {}); exiting", pid);
                return;
            }
            Err(error) => eprintln!("cannot start the update agent: {}", error),
        }
    }

    if let Some(problem) = start_application(&app_root) {
        eprintln!("{}", problem);
        exit(1);
    }
    println!("running");
    show_last_update();
}
