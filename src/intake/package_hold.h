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
// one read (prove_open_package), reads its manifest again from the held bytes and makes them
// the candidate's `bytes`: the manifest that drives the transaction, the extraction and a
// packaged agent are all read from the bytes that were proved. Where others may still change
// the file (File::may_be_changed_by_others), the read that proves it also copies it to
// `private_folder`/PACKAGE_COPY_NAME (a folder of this user's alone), and the copy is held
// instead. Fails as prove_package does, with "the package changed while it was being checked"
// (kind Untrusted) when the held manifest is not the one the candidate was chosen by, or with
// the system's error text (kind NoSpace when the copy finds no room). On failure the candidate
// holds nothing, so the package can be quarantined.
Result<PackageProof> hold_package(PackageCandidate& candidate, const std::vector<PublicKey>* keys,
                                  const std::filesystem::path& private_folder,
                                  const std::function<void(std::string_view)>& note);

// Lets go of the candidate's bytes once nothing more is read from them. Until then the package
// file cannot be renamed or deleted on Windows, by this agent either.
void release_package(PackageCandidate& candidate);

}  // namespace brisvane
