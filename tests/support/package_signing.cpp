// Signing test packages the way a publisher does: a key pair, and "{zip}.minisig" beside a ZIP.
#include "support/package_signing.h"

#include <cstdio>
#include <cstdlib>

#include "base/path_ops.h"
#include "intake/package_check.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "signature/file_hash.h"
#include "support/test_support.h"

namespace brisvane::testing {

// Makes key pairs for tests, writes a ZIP's signature beside it and lists public keys in a folder.
// A package is hashed first and that hash is what gets signed, so a ZIP whose bytes change must be
// signed again. An installed minisign can be run too, through a shell, and only its exit code
// comes back.
KeyPair make_key_pair() {
  auto pair = generate_key_pair();
  if (!pair) {
    std::fprintf(stderr, "cannot make a key pair: %s\n", pair.error().message.c_str());
    std::abort();
  }
  return *pair;
}

FileHash hash_of_file(const std::filesystem::path& path) {
  FileHasher hasher;
  hasher.update(read_text(path));
  return hasher.finish();
}

void sign_package(const std::filesystem::path& zip, const KeyPair& pair, const std::string& trusted_comment) {
  const SignatureFile signature =
      sign_file_hash(pair, hash_of_file(zip), "signature from a test key", trusted_comment);
  write_text(with_suffix(zip, SIGNATURE_SUFFIX), format_signature_file(signature));
}

void trust_keys(const std::filesystem::path& folder, std::initializer_list<const KeyPair*> pairs) {
  std::string text;
  // Nothing is put between the entries, so each formatted key has to bring its own line end.
  for (const KeyPair* pair : pairs) text += format_public_key(pair->public_key);
  write_text(folder / std::string(TRUSTED_KEYS_FILE_NAME), text);
}

std::optional<std::filesystem::path> find_minisign() { return find_system_tool("minisign"); }

int run_minisign(const std::filesystem::path& tool, const std::filesystem::path& folder,
                 const std::vector<std::string>& args, const std::string& input) {
  // printf '%s' passes `input` on with no newline added and no meaning given to % or backslashes.
  // The pipeline's exit code is that of its last command, the tool.
  std::string command = "printf '%s' '" + input + "' | '" + path_to_text(tool) + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  auto ran = run_and_capture(ProcessSpec{"/bin/sh", {"-c", command + " >/dev/null 2>&1"}, folder, {}});
  return ran ? ran->exit_code : -1;
}

}  // namespace brisvane::testing
