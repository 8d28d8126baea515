#include "core/natives/escape_cut.h"

size_t EscapedCutLength(const char *escaped, size_t limit) {
  size_t kept = 0;
  while (escaped[kept] != '\0') {
    // A trailing lone backslash (no character after it) counts as one unit.
    const size_t unit = (escaped[kept] == '\\' && escaped[kept + 1] != '\0') ? 2 : 1;
    if (kept + unit > limit) break;
    kept += unit;
  }
  return kept;
}
