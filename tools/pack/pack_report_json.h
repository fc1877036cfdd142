// The JSON objects brisvane-pack writes on standard output with --json.
#pragma once

#include <string>
#include <string_view>

#include "pack/feed_writer.h"
#include "pack/package_builder.h"
#include "pack/package_verifier.h"

namespace brisvane {

// The object `build --json` prints, in JsonPrettyWriter's layout without a final line break:
// "package", "sidecar", "product", "channel", "arch", "version", "buildId" (or null),
// "createdAt" (or null), "fileCount", "payloadBytes", "packageBytes", "packageSha256",
// "signature" and "signatureKeyId" (both null for an unsigned package), "delete" (the
// manifest's delete list, an array of paths), and "delta" (null for
// a full package, else an object of the DeltaSummary: "baseVersion", "baseBuildId",
// "patchFolder", "unchanged", "unchangedBytes", "patched", "patchedBytes", "patchBytes",
// "whole", "wholeBytes"), in that order. Paths are in their display form. Never fails.
std::string build_report_json(const BuildSummary& summary);

// The object `verify --json` prints, laid out as build_report_json: the same keys read back
// from `request.package` ("sidecar" null when there is none, "signature" and
// "signatureKeyId" null when no key was given to check it; those named matched),
// then "manifestEntry", "entries" (an object of compression method to entry count, methods
// in name order), "appDir" and "installedVersion" (both null without --app-dir). Expects the
// summary of a check run with `digest_package`. Never fails.
std::string verify_report_json(const VerifyRequest& request, const VerifySummary& summary);

// The object `feed --json` prints, laid out as build_report_json: "feed", "feedBytes",
// "feedSha256", "signature" and "signatureKeyId" (null for an unsigned feed), "product",
// "channel", "arch", "sequence", "expiresAt", and "releases": one object per release, newest
// first, of "version", "buildId", "rollout" and "packages" (its package URLs, full first).
// Never fails.
std::string feed_report_json(const FeedSummary& summary);

// {"error": message} in the same layout, for a command that failed. Never fails.
std::string error_report_json(std::string_view message);

}  // namespace brisvane
