// Making the files a run wrote survive a power cut: one volume flush where the system offers it.
#include "transaction/durability.h"

#include <string>

#include "platform/file_system.h"
#include "platform/path_text.h"

namespace brisvane {

Status flush_written_files(const std::filesystem::path& folder) {
  if (Result<bool> flushed = flush_volume(folder); !flushed) {
    return prefix_error("cannot flush the volume of " + path_to_text(folder) + ": ", flushed.error());
  }
  return {};
}

}  // namespace brisvane
