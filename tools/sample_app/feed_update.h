// The sample app's own way to new versions: the release feed, and the download of what it
// offers into the inbox, through the application library.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace brisvane {

// Checks the feed at `feed_url` for `app_root` and downloads the package it offers, with a
// progress line on `out`. True when a package now waits in the inbox. A feed that offers
// nothing is said on `out`; a failure on `err`; neither stops the app, which runs on.
bool fetch_offered_update(const std::filesystem::path& app_root, const std::string& feed_url, std::ostream& out,
                          std::ostream& err);

}  // namespace brisvane
