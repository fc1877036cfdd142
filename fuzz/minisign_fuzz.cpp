// Fuzz target: the signature and key file readers on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signature/minisign_format.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisvane;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // A signature file that reads back writes itself again in minisign's form, which reads
  // back to the same signature.
  if (auto signature = parse_signature_file(bytes)) {
    require(signature->trusted_comment.size() <= MAX_TRUSTED_COMMENT_BYTES);
    auto again = parse_signature_file(format_signature_file(*signature));
    require(again && *again == *signature);
  }
  if (auto keys = parse_public_keys(bytes)) {
    require(!keys->empty());
    for (const PublicKey& key : *keys) {
      auto again = parse_public_keys(format_public_key(key));
      require(again && again->size() == 1 && (*again)[0] == key);
    }
  }
  return 0;
}
