// Bounds of a script's own memory, for the natives that copy cells out of it
// or write text into it.
//
// The host's GetAmxAddr checks nothing, and the host's string read stops at
// 16383 characters; a native that trusts a script's sizes could read or
// write outside the script, or act on a text cut short. These helpers
// describe the script's memory from its record (AMX: hea, stk, stp) and the
// file header at base (dat): a block belongs to the script when it lies
// whole in [0, hea) (globals and heap in use) or whole in [stk, stp) (the
// stack); the gap [hea, stk) is not the script's.
//
// Threads: server thread only, in the script's call (the record is the
// running script's and changes with every call into it).
#ifndef ORB_CORE_NATIVES_SCRIPT_MEMORY_H_
#define ORB_CORE_NATIVES_SCRIPT_MEMORY_H_

#include <cstdint>
#include <string>

#include "core/host/host_abi.h"
#include "orb_export.h"

// Whether count cells starting at script address addr are the script's.
// False when the record does not describe usable memory. count 0 is true
// for any address inside the script's memory.
ORB_HIDDEN bool ScriptMemoryHoldsCells(AMX *amx, cell addr, uint32_t count);

// Number of cells from addr up to the end of the part of the script's memory
// that holds addr; 0 when addr is not the script's.
ORB_HIDDEN uint32_t ScriptMemoryCellsFrom(AMX *amx, cell addr);

// Copies count cells at addr into out after checking that they are the
// script's; false (out untouched) when they are not.
ORB_HIDDEN bool ScriptMemoryCopyCells(AMX *amx, cell addr, uint32_t count, cell *out);

// Reads the whole zero-terminated string at addr (one character per cell,
// as the host's string read), with no length limit but the script's memory.
// False when the string runs off the part of the memory it starts in, or
// does not start in the script's memory; out is then left empty.
ORB_HIDDEN bool ScriptMemoryReadString(AMX *amx, cell addr, std::string &out);

// The largest maxlen for SetAmxString at addr that keeps the text and its
// terminating cell inside the script's memory: maxlen itself when it fits,
// lower when not, and -1 when addr is not the script's (write nothing).
ORB_HIDDEN cell ScriptMemoryClampMaxlen(AMX *amx, cell addr, cell maxlen);

// SetAmxString with maxlen clamped as above; writes nothing when addr is not
// the script's. Returns what the host returned (0 when nothing was written).
ORB_HIDDEN int ScriptMemorySetString(AMX *amx, cell addr, const char *text, cell maxlen);

#endif  // ORB_CORE_NATIVES_SCRIPT_MEMORY_H_
