//! Fetches an update from a release feed with the Brisvane application library, in Rust.
//!
//! Usage: feed_example FEED_URL APP_ROOT OTHER_APP_ROOT
//!
//! Checks the feed for APP_ROOT, expects it to offer 2.0.0, starts a download that its progress
//! callback cancels at once, downloads the package for good and expects it to wait in APP_ROOT's
//! inbox. Then OTHER_APP_ROOT, an installation that fetches with its own HTTP stack, checks the
//! feed and takes that package and its signature with accept_download; it must wait there too. Prints one line a step;
//! exits 1 on the first surprise.
use std::path::Path;
use std::process::exit;

use brisvane_app::Waiting;

fn fail(text: &str) -> ! {
    eprintln!("feed example (rust): FAILED: {}", text);
    exit(1);
}

fn or_fail<T>(result: brisvane_app::Result<T>, what: &str) -> T {
    result.unwrap_or_else(|error| fail(&format!("{}: code {}: {}", what, error.code, error.message)))
}

fn expect_waiting(app_root: &str, expected: Waiting) {
    let waiting = or_fail(brisvane_app::update_waiting(app_root), "update_waiting");
    if waiting != expected {
        fail(&format!("{}: update_waiting is {:?}, expected {:?}", app_root, waiting, expected));
    }
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    if args.len() != 4 {
        fail("usage: feed_example FEED_URL APP_ROOT OTHER_APP_ROOT");
    }
    let (feed_url, app_root, other_root) = (&args[1], &args[2], &args[3]);

    let offer = or_fail(brisvane_app::check_feed(app_root, feed_url, None), "check_feed");
    if offer.version != "2.0.0" || offer.build_id != Some(200) || offer.is_delta || !offer.feed_signed {
        fail(&format!("unexpected offer {:?}", offer));
    }
    if offer.signature_url.is_none() || offer.sha256.len() != 64 || offer.size == 0 {
        fail(&format!("an offer without a signature, digest or size: {:?}", offer));
    }
    println!("feed example (rust): the feed offers {} ({} bytes)", offer.version, offer.size);

    match brisvane_app::download_offer(app_root, &offer, None, Some(&mut |_, _| false)) {
        Ok(()) => fail("a download whose progress callback cancels succeeded"),
        Err(error) if error.code == brisvane_app::CANCELLED => {}
        Err(error) => fail(&format!("the cancelled download failed with code {}: {}", error.code, error.message)),
    }
    expect_waiting(app_root, Waiting::Nothing);
    println!("feed example (rust): a cancelled download leaves nothing waiting");

    let mut seen: Vec<(u64, u64)> = Vec::new();
    let mut record = |held, size| {
        seen.push((held, size));
        true
    };
    or_fail(brisvane_app::download_offer(app_root, &offer, None, Some(&mut record)), "download_offer");
    if seen.last() != Some(&(offer.size, offer.size)) || seen.iter().any(|&(_, size)| size != offer.size) {
        fail(&format!("progress reported {:?} for a package of {} bytes", seen.last(), offer.size));
    }
    expect_waiting(app_root, Waiting::Package);
    println!("feed example (rust): downloaded; the package waits");

    // An application with its own HTTP stack checks the feed too, and fetches what it offers.
    let other_offer = or_fail(brisvane_app::check_feed(other_root, feed_url, None), "check_feed");
    let package = Path::new(app_root).join("updata").join(&other_offer.file_name);
    let package = package.to_str().unwrap_or_else(|| fail("the package's path is no UTF-8"));
    let signature = format!("{}.minisig", package);
    or_fail(brisvane_app::accept_download(other_root, &other_offer, package, Some(&signature)), "accept_download");
    expect_waiting(other_root, Waiting::Package);
    println!("feed example (rust): a package taken with accept_download waits");
}
