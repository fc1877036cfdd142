// The sample app's release feed check and download.
#include "sample_app/feed_update.h"

#include <cstdint>

#include "app_kit/brisvane_app.h"
#include "platform/path_text.h"

namespace brisvane {

namespace {

// Writes "downloading {name}: {percent}% ({held} of {size} bytes)" each time the whole percent
// grows, and a line feed at the end.
struct ProgressLine {
  std::ostream* out = nullptr;
  std::string name;
  // No percent has this value, so the first report is printed even at 0%.
  int shown = -1;

  // Static, so it can be passed as a plain function pointer; the line to update comes back through
  // the context.
  static int report(std::uint64_t held, std::uint64_t size, void* context) {
    auto* line = static_cast<ProgressLine*>(context);
    // An empty package counts as complete, which avoids dividing by zero. Division rounds down:
    // 999 of 1000 bytes shows 99%, and 100% waits for the last byte.
    const int percent = size == 0 ? 100 : static_cast<int>(held * 100 / size);
    if (percent == line->shown) return 0;
    line->shown = percent;
    *line->out << "\rdownloading " << line->name << ": " << percent << "% (" << held << " of " << size << " bytes)"
               << (held == size ? "\n" : "") << std::flush;
    return 0;
  }
};

}  // namespace

bool fetch_offered_update(const std::filesystem::path& app_root, const std::string& feed_url, std::ostream& out,
                          std::ostream& err) {
  const std::string root = path_to_text(app_root);
  brisvane_offer offer{};
  brisvane_error error;
  const brisvane_result checked = brisvane_check_feed(root.c_str(), feed_url.c_str(), nullptr, &offer, &error);
  if (checked == BRISVANE_NO_UPDATE) {
    out << "release feed: " << error.message << "\n";
    return false;
  }
  if (checked != BRISVANE_OK) {
    err << "brisvane-sample-app: cannot check the release feed " << feed_url << ": " << error.message << "\n";
    return false;
  }
  out << "release feed: version " << offer.version << " offered, " << (offer.is_delta ? "delta" : "full")
      << " package " << offer.file_name << " (" << offer.size << " bytes)\n";
  ProgressLine line{&out, offer.file_name};
  const brisvane_result downloaded =
      brisvane_download_offer(root.c_str(), &offer, nullptr, &ProgressLine::report, &line, &error);
  // Ends a progress line that was cut short. At 100 the line feed is already written, and at -1
  // nothing was printed.
  if (line.shown >= 0 && line.shown < 100) out << "\n";
  // Freed before the result is examined, so the three returns below need no cleanup of their own.
  // The progress line holds its own copy of the file name.
  brisvane_offer_free(&offer);
  // These two results get a message of their own because the next start continues the download;
  // for the caller they are failures like the rest.
  if (downloaded == BRISVANE_NETWORK_ERROR || downloaded == BRISVANE_CANCELLED) {
    err << "brisvane-sample-app: the download stopped and goes on at the next start: " << error.message << "\n";
    return false;
  }
  if (downloaded != BRISVANE_OK) {
    err << "brisvane-sample-app: the download failed: " << error.message << "\n";
    return false;
  }
  return true;
}

}  // namespace brisvane
