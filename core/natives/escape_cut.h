// Where to cut escaped SQL text so that the cut never splits an escape
// sequence. Escaped text is read as units: a backslash together with the
// character it escapes, or one plain character.
//
// Threads: pure function, any thread.
#ifndef ORB_CORE_NATIVES_ESCAPE_CUT_H_
#define ORB_CORE_NATIVES_ESCAPE_CUT_H_

#include <cstddef>

#include "orb_export.h"

// The number of leading characters of the zero-terminated text escaped to
// keep when at most limit fit: the whole text when it fits, else the longest
// prefix of whole units not longer than limit.
ORB_HIDDEN size_t EscapedCutLength(const char *escaped, size_t limit);

#endif  // ORB_CORE_NATIVES_ESCAPE_CUT_H_
