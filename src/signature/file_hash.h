// BLAKE2b-512 of a file's bytes fed in pieces: what a pre-hashed minisign signature signs.
#pragma once

#include <memory>
#include <string_view>

#include "signature/minisign_format.h"

namespace brisvane {

class FileHasher {
 public:
  FileHasher();
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  void update(std::string_view bytes);
  // The hash of everything fed so far; the object must not be updated afterwards.
  FileHash finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brisvane
