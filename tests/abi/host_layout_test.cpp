// Field offsets of the host records as the real 32-bit hosts lay them out.
// The core reads these records directly (the script record's memory bounds,
// Metamod's result field, the engine and game tables by slot), so a shifted
// field would read the wrong value in a real server while the emulator,
// built from the same declarations, would not notice.
#include <cstddef>

#include <gtest/gtest.h>

#include "core/host/host_abi.h"
#include "driver_interface.h"

namespace {

// One row of a layout table: the compiler's own offset beside the literal the host uses. The field
// text serves only to name the field in a failure message.
struct FieldOffset {
  const char *field;
  size_t actual;
  size_t expected;
};

// EXPECT rather than ASSERT keeps the loop going, so one run lists each shifted field; a field
// inserted in the middle shows up as a run of failures from that point on. The pointer carries no
// length, so count has to be the element count the caller takes from its array.
void ExpectOffsets(const char *record, const FieldOffset *fields, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(fields[i].actual, fields[i].expected) << record << "::" << fields[i].field;
  }
}

// ORB_FIELD(AMX, cip, 16) becomes {"cip", offsetof(AMX, cip), 16}. A renamed or removed field
// therefore stops the build instead of failing at run time.
#define ORB_FIELD(type, field, offset) {#field, offsetof(type, field), offset}

// The script file header is made of fixed-width integers: the same on
// every build.
TEST(HostLayout, ScriptFileHeader) {
  // The offsets leave no room for padding: magic has 2 bytes at 4, the two versions one byte each
  // at 6 and 7, flags and defsize 2 each, so cod starts at 12.
  const FieldOffset fields[] = {
      ORB_FIELD(AMX_HEADER, size, 0),   ORB_FIELD(AMX_HEADER, magic, 4),
      ORB_FIELD(AMX_HEADER, file_version, 6), ORB_FIELD(AMX_HEADER, amx_version, 7),
      ORB_FIELD(AMX_HEADER, flags, 8),  ORB_FIELD(AMX_HEADER, defsize, 10),
      ORB_FIELD(AMX_HEADER, cod, 12),   ORB_FIELD(AMX_HEADER, dat, 16),
      ORB_FIELD(AMX_HEADER, hea, 20),   ORB_FIELD(AMX_HEADER, stp, 24),
  };
  ExpectOffsets("AMX_HEADER", fields, sizeof(fields) / sizeof(fields[0]));
  // A script passes a float through a cell bit for bit, so both types need the same width, on
  // 64-bit builds too.
  EXPECT_EQ(sizeof(cell), 4u);
  EXPECT_EQ(sizeof(REAL), 4u);
}

// The connection parameters cross the two libraries by value.
TEST(HostLayout, ConnectionInfo) {
  // The texts lie inline in the record, not behind pointers, so these offsets hold for every
  // pointer size. Their distances are the buffer sizes: 64 bytes each for host, user and password,
  // and 448 - 192 = 256 for database.
  const FieldOffset fields[] = {
      ORB_FIELD(DBConnectionInfo_t, host, 0),
      ORB_FIELD(DBConnectionInfo_t, user, 64),
      ORB_FIELD(DBConnectionInfo_t, password, 128),
      ORB_FIELD(DBConnectionInfo_t, database, 192),
      ORB_FIELD(DBConnectionInfo_t, port, 448),
  };
  ExpectOffsets("DBConnectionInfo_t", fields, sizeof(fields) / sizeof(fields[0]));
  // Port ends at 448 + 4 = 452. A field appended after it would leave the offsets above unchanged
  // and show only here.
  EXPECT_EQ(sizeof(DBConnectionInfo_t), 452u);
}

#if defined(__i386__)

// Guarded because the record holds pointers: with 8-byte pointers, data could not start at 4.
TEST(HostLayout, ScriptRecordOn32Bit) {
  // Two entries span more than 4 bytes: usertags runs from 44 to 60 and userdata from 60 to 76, 16
  // bytes each.
  const FieldOffset fields[] = {
      ORB_FIELD(AMX, base, 0),        ORB_FIELD(AMX, data, 4),
      ORB_FIELD(AMX, callback, 8),    ORB_FIELD(AMX, debug, 12),
      ORB_FIELD(AMX, cip, 16),        ORB_FIELD(AMX, frm, 20),
      ORB_FIELD(AMX, hea, 24),        ORB_FIELD(AMX, hlw, 28),
      ORB_FIELD(AMX, stk, 32),        ORB_FIELD(AMX, stp, 36),
      ORB_FIELD(AMX, flags, 40),      ORB_FIELD(AMX, usertags, 44),
      ORB_FIELD(AMX, userdata, 60),   ORB_FIELD(AMX, error, 76),
      ORB_FIELD(AMX, paramcount, 80), ORB_FIELD(AMX, pri, 84),
      ORB_FIELD(AMX, alt, 88),        ORB_FIELD(AMX, reset_stk, 92),
      ORB_FIELD(AMX, reset_hea, 96),  ORB_FIELD(AMX, sysreq_d, 100),
      ORB_FIELD(AMX, reloc_size, 104), ORB_FIELD(AMX, code_size, 108),
  };
  ExpectOffsets("AMX", fields, sizeof(fields) / sizeof(fields[0]));
  EXPECT_EQ(sizeof(AMX), 112u);
}

TEST(HostLayout, ModuleAndPluginRecordsOn32Bit) {
  const FieldOffset module[] = {
      ORB_FIELD(amxx_module_info_s, name, 0),     ORB_FIELD(amxx_module_info_s, author, 4),
      ORB_FIELD(amxx_module_info_s, version, 8),  ORB_FIELD(amxx_module_info_s, reload, 12),
      ORB_FIELD(amxx_module_info_s, logtag, 16),  ORB_FIELD(amxx_module_info_s, library, 20),
      ORB_FIELD(amxx_module_info_s, libclass, 24),
  };
  ExpectOffsets("amxx_module_info_s", module, sizeof(module) / sizeof(module[0]));

  const FieldOffset plugin[] = {
      ORB_FIELD(plugin_info_t, ifvers, 0),      ORB_FIELD(plugin_info_t, name, 4),
      ORB_FIELD(plugin_info_t, version, 8),     ORB_FIELD(plugin_info_t, date, 12),
      ORB_FIELD(plugin_info_t, author, 16),     ORB_FIELD(plugin_info_t, url, 20),
      ORB_FIELD(plugin_info_t, logtag, 24),     ORB_FIELD(plugin_info_t, loadable, 28),
      ORB_FIELD(plugin_info_t, unloadable, 32),
  };
  ExpectOffsets("plugin_info_t", plugin, sizeof(plugin) / sizeof(plugin[0]));

  const FieldOffset globals[] = {
      ORB_FIELD(meta_globals_t, mres, 0),      ORB_FIELD(meta_globals_t, prev_mres, 4),
      ORB_FIELD(meta_globals_t, status, 8),    ORB_FIELD(meta_globals_t, orig_ret, 12),
      ORB_FIELD(meta_globals_t, override_ret, 16),
  };
  ExpectOffsets("meta_globals_t", globals, sizeof(globals) / sizeof(globals[0]));

  const FieldOffset variable[] = {
      ORB_FIELD(cvar_t, name, 0),  ORB_FIELD(cvar_t, string, 4), ORB_FIELD(cvar_t, flags, 8),
      ORB_FIELD(cvar_t, value, 12), ORB_FIELD(cvar_t, next, 16),
  };
  ExpectOffsets("cvar_t", variable, sizeof(variable) / sizeof(variable[0]));
}

TEST(HostLayout, FunctionTablesOn32Bit) {
  // Offset divided by 4 gives the slot, so pfnGetEngineFunctions_Post is slot 7. A step of 8 means
  // that one pointer not listed here lies between. Both records share this array, so a failure
  // names the field but not its record.
  const FieldOffset tables[] = {
      ORB_FIELD(META_FUNCTIONS, pfnGetEntityAPI, 0),
      ORB_FIELD(META_FUNCTIONS, pfnGetEntityAPI2, 8),
      ORB_FIELD(META_FUNCTIONS, pfnGetNewDLLFunctions, 16),
      ORB_FIELD(META_FUNCTIONS, pfnGetEngineFunctions, 24),
      ORB_FIELD(META_FUNCTIONS, pfnGetEngineFunctions_Post, 28),
      ORB_FIELD(gamedll_funcs_t, dllapi_table, 0),
      ORB_FIELD(gamedll_funcs_t, newapi_table, 4),
  };
  ExpectOffsets("Metamod tables", tables, sizeof(tables) / sizeof(tables[0]));
  EXPECT_EQ(sizeof(META_FUNCTIONS), 32u);
  // These tables are checked by size, which changes when an entry is added or lost: 200 / 4 = 50
  // function pointers here, 5 and 159 in the next two.
  EXPECT_EQ(sizeof(DLL_FUNCTIONS), 200u);
  EXPECT_EQ(sizeof(NEW_DLL_FUNCTIONS), 20u);
  EXPECT_EQ(sizeof(enginefuncs_t), 636u);
}

#endif  // __i386__

}  // namespace
