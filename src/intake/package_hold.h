// Holding the chosen package from its proof to its extraction, so that what is proved is what
// is installed.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "intake/package_candidate.h"
#include "intake/package_check.h"

namespace brisvane {

// The private copy of a package that others may still change, in the holding agent's workspace.
inline constexpr std::string_view PACKAGE_COPY_NAME = "package.zip";

// Opens the candidate's package anew and holds it (File::open_read_held), proves it in that
// one read as prove_open_package does, reads its manifest again from the held bytes and makes
// them the candidate's `bytes`: the manifest that drives the transaction, the extraction and a
// packaged agent are all read from the bytes that were proved. Where others may still change
// the file (File::may_be_changed_by_others), the read that proves it also copies it to
// `private_folder`/PACKAGE_COPY_NAME (a folder of this user's alone), and the copy is held
// instead.
//
// The signature's BLAKE2b is not waited for: it runs on a thread of its own over the held
// bytes (over the finished copy, where there is one), beside the sidecar's SHA-256 and after
// this returns, and its verdict is the candidate's pending proof (await_package_proof). What
// is read before the package (the signature file, its key, the sidecar) fails here, as
// prove_package fails. The returned proof never names a signer: the signature is not proved
// yet.
//
// Fails as prove_package does, with "the package changed while it was being checked" (kind
// Untrusted) when the held manifest is not the one the candidate was chosen by, or with the
// system's error text (kind NoSpace when the copy finds no room). On failure the candidate
// holds nothing and checks nothing, so the package can be quarantined.
Result<PackageProof> hold_package(PackageCandidate& candidate, const std::vector<PublicKey>* keys,
                                  const std::filesystem::path& private_folder,
                                  const std::function<void(std::string_view)>& note);

// Waits for the signature check that hold_package left running, if any (calling heartbeat()
// while it waits), and returns its verdict: "signature does not match" (kind Untrusted) or the
// package's read error, as the proof in hold_package would have failed; success when nothing
// was pending or the signature matched, which is then noted. Every later call gives the same
// verdict at once. Nothing may change the app root, and no packaged agent may start, before
// this has passed; a failure tells against the package (quarantine it).
Status await_package_proof(const PackageCandidate& candidate);

// Lets go of the candidate's bytes once nothing more is read from them. Until then the package
// file cannot be renamed or deleted on Windows, by this agent either. A signature check still
// running over them is finished first (await_package_proof then returns its verdict at once),
// so that nothing holds the file any more when this returns.
void release_package(PackageCandidate& candidate);

}  // namespace brisvane
