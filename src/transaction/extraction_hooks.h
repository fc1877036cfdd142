// Observers of a staging extraction, for callers that show progress or can be interrupted.
#pragma once

#include <cstdint>
#include <functional>

#include "zip/zip_entry.h"

namespace brisvane {

// Each is called on the extracting thread; an empty one is skipped.
struct ExtractionHooks {
  // Every entry as the archive reports it, before any check (manifest and folder entries too).
  std::function<void(const ZipEntry&)> entry_read;
  // Each block of decompressed bytes handed to the writer for a payload file.
  std::function<void(std::uint64_t)> bytes_written;
  // Each payload file handed to the writer whole, its content proved against its CRC-32 and
  // size. The writer may still be writing and closing it: a failure there ends the extraction
  // all the same.
  std::function<void()> file_written;
  // Polled between blocks and between files; once it answers true the extraction stops with
  // "interrupted".
  std::function<bool()> stop_requested;
};

// Whether the caller asked the extraction to stop.
inline bool stop_requested(const ExtractionHooks& hooks) { return hooks.stop_requested && hooks.stop_requested(); }

}  // namespace brisvane
