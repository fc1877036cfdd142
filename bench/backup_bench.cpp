// Runs take_backup once, the way the agent prepares the backup of an app root whose files an
// update keeps: every file of APP_DIR (but its updata inbox) gets a second name in BACKUP_DIR
// (a copy where the two folders share no volume that links), and the record is written.
// Prints the time taken.
//
// Usage: backup_bench APP_DIR BACKUP_DIR
#include <cstdio>

#include "platform/clock.h"
#include "platform/path_text.h"
#include "transaction/backup.h"

using namespace brisvane;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: backup_bench APP_DIR BACKUP_DIR\n");
    return 2;
  }
  const std::uint64_t start = monotonic_millis();
  if (auto backed_up = take_backup(path_from_text(argv[1]), path_from_text(argv[2]), BackupScope{}); !backed_up) {
    std::fprintf(stderr, "%s\n", backed_up.error().message.c_str());
    return 1;
  }
  std::printf("take_backup: %llu ms\n", static_cast<unsigned long long>(monotonic_millis() - start));
  return 0;
}
