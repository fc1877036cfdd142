// Links the application library: from the folder in BRISVANE_APP_LIB_DIR when it is set, else
// as the pkg-config program reports the package brisvane-app.
//
// BRISVANE_APP_LINK chooses "dylib" (the shared library, the default) or "static" (the
// archive, which needs the C++ runtime and the libraries of BRISVANE_APP_STATIC_LIBS, by
// default those of a Linux build). With a shared library from BRISVANE_APP_LIB_DIR, the examples
// also look for it in their own folder ($ORIGIN), as a portable app ships it.
use std::env;
use std::process::Command;

const LINUX_STATIC_LIBS: &str = "stdc++ crypto z bz2 zstd sodium pthread";

fn main() {
    println!("cargo:rerun-if-env-changed=BRISVANE_APP_LIB_DIR");
    println!("cargo:rerun-if-env-changed=BRISVANE_APP_LINK");
    println!("cargo:rerun-if-env-changed=BRISVANE_APP_STATIC_LIBS");
    println!("cargo:rerun-if-env-changed=PKG_CONFIG_PATH");
    let link = env::var("BRISVANE_APP_LINK").unwrap_or_else(|_| "dylib".to_string());
    if link != "dylib" && link != "static" {
        panic!("BRISVANE_APP_LINK is {:?}; use dylib or static", link);
    }
    match env::var("BRISVANE_APP_LIB_DIR") {
        Ok(folder) if !folder.is_empty() => link_from_folder(&folder, &link),
        _ => link_through_pkg_config(&link),
    }
}

fn link_from_folder(folder: &str, link: &str) {
    println!("cargo:rustc-link-search=native={}", folder);
    println!("cargo:rustc-link-lib={}=brisvane-app", link);
    if link == "static" {
        let libs = env::var("BRISVANE_APP_STATIC_LIBS").unwrap_or_else(|_| LINUX_STATIC_LIBS.to_string());
        for lib in libs.split_whitespace() {
            println!("cargo:rustc-link-lib={}", lib);
        }
    } else if env::var("CARGO_CFG_TARGET_OS").map(|os| os == "linux").unwrap_or(false) {
        println!("cargo:rustc-link-arg-examples=-Wl,-rpath,$ORIGIN");
    }
}

fn link_through_pkg_config(link: &str) {
    let mut command = Command::new(env::var("PKG_CONFIG").unwrap_or_else(|_| "pkg-config".to_string()));
    command.arg("--libs");
    if link == "static" {
        command.arg("--static");
    }
    command.arg("brisvane-app");
    let output = match command.output() {
        Ok(output) => output,
        Err(error) => panic!(
            "cannot run pkg-config for brisvane-app ({}); install it or set BRISVANE_APP_LIB_DIR",
            error
        ),
    };
    if !output.status.success() {
        panic!(
            "pkg-config does not know brisvane-app: {}; set PKG_CONFIG_PATH or BRISVANE_APP_LIB_DIR",
            String::from_utf8_lossy(&output.stderr).trim()
        );
    }
    for flag in String::from_utf8_lossy(&output.stdout).split_whitespace() {
        if let Some(folder) = flag.strip_prefix("-L") {
            println!("cargo:rustc-link-search=native={}", folder);
        } else if let Some(lib) = flag.strip_prefix("-l") {
            if lib == "brisvane-app" {
                println!("cargo:rustc-link-lib={}=brisvane-app", link);
            } else {
                println!("cargo:rustc-link-lib={}", lib);
            }
        } else {
            println!("cargo:rustc-link-arg={}", flag);
        }
    }
}
