/* A program linked as MSVC links one, with lld-link and brisvane-app.lib alone (no C runtime):
 * it calls brisvane-app.dll and exits with 0 when the call answered as it should, for a folder
 * without app-product.json. */
#include "brisvane_app.h"

int start(void);
int start(void) {
  brisvane_waiting waiting = BRISVANE_NOTHING_WAITS;
  brisvane_error error;
  return brisvane_update_waiting("C:\\brisvane-no-such-app", &waiting, &error) == BRISVANE_NOT_FOUND &&
                 error.code == BRISVANE_NOT_FOUND
             ? 0
             : 1;
}
