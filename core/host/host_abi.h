// Binary interfaces of the three hosts the modules live in: the AMX Mod X
// module interface, the Metamod plug-in interface and the slots of the
// Half-Life engine table this system uses.
//
// These declarations are the system's own, written so that their binary form
// matches what the real hosts pass on 32-bit Linux (4-byte pointers, cdecl).
// Other builds use the same declarations with native pointer sizes.
//
// Shared by the core module, the driver plug-ins and the host emulator; none
// of them may rely on anything of a host that is not declared here.
#ifndef ORB_CORE_HOST_HOST_ABI_H_
#define ORB_CORE_HOST_HOST_ABI_H_

#include <cstddef>
#include <cstdint>

extern "C" {

// ---------------------------------------------------------------------------
// AMX Mod X module interface
// ---------------------------------------------------------------------------

// A script cell: signed 32 bits on every build, 64-bit included.
typedef int32_t cell;
typedef uint32_t ucell;
typedef float REAL;

#define AMXX_INTERFACE_VERSION 4

// Return codes of AMXX_Query / AMXX_Attach.
enum {
  AMXX_OK = 0,
  AMXX_IFVERS = 1,
  AMXX_PARAM = 2,
  AMXX_FUNC_NOT_PRESENT = 3
};

// Native run-time error code reported with LogError.
#define AMX_ERR_NATIVE 10

// Parameter type codes of RegisterSPForwardByName.
enum {
  FP_DONE = -1,
  FP_CELL = 0,
  FP_FLOAT = 1,
  FP_STRING = 2,
  FP_STRINGEX = 3,
  FP_ARRAY = 4,
  FP_CELL_BYREF = 5,
  FP_FLOAT_BYREF = 6
};

#pragma pack(push, 1)

// Header of a compiled script image; AMX::base points at it.
struct AMX_HEADER {
  int32_t size;
  uint16_t magic;  // 0xf1e0
  char file_version;
  char amx_version;
  int16_t flags;
  int16_t defsize;
  int32_t cod;
  int32_t dat;  // offset of the data segment from base
  int32_t hea;
  int32_t stp;
  int32_t cip;
  int32_t publics;
  int32_t natives;
  int32_t libraries;
  int32_t pubvars;
  int32_t tags;
  int32_t nametable;
};

#define AMX_MAGIC 0xf1e0

// The script record. Modules treat it as opaque except for the fields that
// describe where the script's own memory lies (see ScriptMemory in the core).
struct tagAMX {
  unsigned char *base;  // loaded image, starts with AMX_HEADER
  unsigned char *data;  // always null in AMX Mod X
  void *callback;
  void *debug;
  cell cip;
  cell frm;
  cell hea;  // top of the heap in use (byte offset in the data segment)
  cell hlw;  // bottom of the heap = end of globals
  cell stk;  // stack top (grows down)
  cell stp;  // stack bottom
  int flags;
  long usertags[4];
  void *userdata[4];
  int error;
  int paramcount;
  cell pri;
  cell alt;
  cell reset_stk;
  cell reset_hea;
  cell sysreq_d;
  int reloc_size;
  long code_size;
};

#pragma pack(pop)

typedef struct tagAMX AMX;

typedef cell (*AMX_NATIVE)(AMX *amx, cell *params);

struct AMX_NATIVE_INFO {
  const char *name;
  AMX_NATIVE func;
};

struct amxx_module_info_s {
  const char *name;
  const char *author;
  const char *version;
  int reload;  // non-zero: reload on map change
  const char *logtag;
  const char *library;
  const char *libclass;
};

// The host's function-request callback handed to AMXX_Attach.
typedef void *(*PFN_REQ_FNPTR)(const char *name);

// Host functions, by the names under which they are requested.
typedef int (*PFN_ADD_NATIVES)(const AMX_NATIVE_INFO *list);                // "AddNatives"
typedef char *(*PFN_GET_AMXSTRING)(AMX *amx, cell addr, int bufferId, int *len);  // "GetAmxString"
typedef int (*PFN_SET_AMXSTRING)(AMX *amx, cell addr, const char *text, int max);  // "SetAmxString"
typedef cell *(*PFN_GET_AMXADDR)(AMX *amx, cell addr);                     // "GetAmxAddr"
typedef char *(*PFN_FORMAT_AMXSTRING)(AMX *amx, cell *params, int startParam, int *len);  // "FormatAmxString"
typedef int (*PFN_REGISTER_SPFORWARD_BYNAME)(AMX *amx, const char *function, ...);  // "RegisterSPForwardByName"
typedef cell (*PFN_EXECUTE_FORWARD)(int id, ...);                           // "ExecuteForward"
typedef void (*PFN_UNREGISTER_SPFORWARD)(int id);                           // "UnregisterSPForward"
typedef cell (*PFN_PREPARE_CELLARRAY)(cell *ptr, unsigned int size);        // "PrepareCellArray"
typedef cell (*PFN_REAL_TO_CELL)(REAL value);                               // "RealToCell"
typedef void (*PFN_LOG_ERROR)(AMX *amx, int error, const char *format, ...);  // "LogError"
typedef const char *(*PFN_GET_LOCALINFO)(const char *key, const char *def);  // "GetLocalInfo"
typedef char *(*PFN_BUILD_PATHNAME_R)(char *buffer, size_t maxlen, const char *format, ...);  // "BuildPathnameR"

// Module entry points, as the host looks them up.
typedef int (*PFN_AMXX_QUERY)(int *interfaceVersion, amxx_module_info_s *moduleInfo);
typedef int (*PFN_AMXX_CHECKGAME)(const char *game);
typedef int (*PFN_AMXX_ATTACH)(PFN_REQ_FNPTR requestFunction);
typedef int (*PFN_AMXX_DETACH)(void);
typedef int (*PFN_AMXX_PLUGINSLOADED)(void);
typedef void (*PFN_AMXX_PLUGINSUNLOADING)(void);
typedef void (*PFN_AMXX_PLUGINSUNLOADED)(void);

// ---------------------------------------------------------------------------
// Half-Life engine
// ---------------------------------------------------------------------------

#define FCVAR_EXTDLL 8  // variable registered by an extension library

struct cvar_t {
  char *name;
  char *string;
  int flags;
  float value;
  cvar_t *next;
};

// Alert levels of pfnAlertMessage.
enum ALERT_TYPE {
  at_notice = 0,
  at_console = 1,
  at_aiconsole = 2,
  at_warning = 3,
  at_error = 4,
  at_logged = 5
};

typedef void (*ENGINE_GENERIC_FN)(void);

#define ENGINE_FUNCTION_SLOTS 159
enum {
  ENGINE_SLOT_CVAR_REGISTER = 56,
  ENGINE_SLOT_CVAR_GET_FLOAT = 57,
  ENGINE_SLOT_CVAR_GET_STRING = 58,
  ENGINE_SLOT_ALERT_MESSAGE = 61,
  ENGINE_SLOT_CVAR_GET_POINTER = 116
};

typedef void (*PFN_CVAR_REGISTER)(cvar_t *variable);
typedef float (*PFN_CVAR_GET_FLOAT)(const char *name);
typedef const char *(*PFN_CVAR_GET_STRING)(const char *name);
typedef void (*PFN_ALERT_MESSAGE)(int level, const char *format, ...);
typedef cvar_t *(*PFN_CVAR_GET_POINTER)(const char *name);

// The engine function table: slots are untyped here; the typedefs above give
// the real signature of each slot this system uses.
struct enginefuncs_t {
  ENGINE_GENERIC_FN slots[ENGINE_FUNCTION_SLOTS];
};

// Opaque to this system.
struct globalvars_t;
struct mutil_funcs_t;

typedef void (*DLL_GENERIC_FN)(void);

#define INTERFACE_VERSION 140
#define NEW_DLL_FUNCTIONS_VERSION 1
#define ENGINE_INTERFACE_VERSION 138

#define DLL_FUNCTION_SLOTS 50
#define DLL_SLOT_START_FRAME 25  // void StartFrame(void)
#define NEW_DLL_FUNCTION_SLOTS 5

struct DLL_FUNCTIONS {
  DLL_GENERIC_FN slots[DLL_FUNCTION_SLOTS];
};

struct NEW_DLL_FUNCTIONS {
  DLL_GENERIC_FN slots[NEW_DLL_FUNCTION_SLOTS];
};

// ---------------------------------------------------------------------------
// Metamod plug-in interface
// ---------------------------------------------------------------------------

#define META_INTERFACE_VERSION "5:13"

enum PLUG_LOADTIME {
  PT_NEVER = 0,
  PT_STARTUP = 1,
  PT_CHANGELEVEL = 2,
  PT_ANYTIME = 3,
  PT_ANYPAUSE = 4
};

enum PL_UNLOAD_REASON {
  PNL_NULL = 0,
  PNL_INI_DELETED = 1,
  PNL_FILE_NEWER = 2,
  PNL_COMMAND = 3,
  PNL_CMD_FORCED = 4,
  PNL_DELAYED = 5,
  PNL_PLUGIN = 6,
  PNL_PLG_FORCED = 7,
  PNL_RELOAD = 8
};

enum META_RES {
  MRES_UNSET = 0,
  MRES_IGNORED = 1,
  MRES_HANDLED = 2,
  MRES_OVERRIDE = 3,
  MRES_SUPERCEDE = 4
};

struct plugin_info_t {
  const char *ifvers;
  const char *name;
  const char *version;
  const char *date;
  const char *author;
  const char *url;
  const char *logtag;
  int loadable;    // PLUG_LOADTIME
  int unloadable;  // PLUG_LOADTIME
};

struct meta_globals_t {
  int mres;  // META_RES the hook writes
  int prev_mres;
  int status;
  void *orig_ret;
  void *override_ret;
};

typedef int (*GETENTITYAPI_FN)(DLL_FUNCTIONS *table, int interfaceVersion);
typedef int (*GETENTITYAPI2_FN)(DLL_FUNCTIONS *table, int *interfaceVersion);
typedef int (*GETNEWDLLFUNCTIONS_FN)(NEW_DLL_FUNCTIONS *table, int *interfaceVersion);
typedef int (*GET_ENGINE_FUNCTIONS_FN)(enginefuncs_t *table, int *interfaceVersion);

struct META_FUNCTIONS {
  GETENTITYAPI_FN pfnGetEntityAPI;
  GETENTITYAPI_FN pfnGetEntityAPI_Post;
  GETENTITYAPI2_FN pfnGetEntityAPI2;
  GETENTITYAPI2_FN pfnGetEntityAPI2_Post;
  GETNEWDLLFUNCTIONS_FN pfnGetNewDLLFunctions;
  GETNEWDLLFUNCTIONS_FN pfnGetNewDLLFunctions_Post;
  GET_ENGINE_FUNCTIONS_FN pfnGetEngineFunctions;
  GET_ENGINE_FUNCTIONS_FN pfnGetEngineFunctions_Post;
};

struct gamedll_funcs_t {
  DLL_FUNCTIONS *dllapi_table;
  NEW_DLL_FUNCTIONS *newapi_table;
};

typedef void (*PFN_GIVE_FNPTRS_TO_DLL)(enginefuncs_t *engine, globalvars_t *globals);
typedef int (*PFN_META_QUERY)(const char *interfaceVersion, plugin_info_t **info, mutil_funcs_t *util);
typedef int (*PFN_META_ATTACH)(int now, META_FUNCTIONS *tables, meta_globals_t *globals,
                               gamedll_funcs_t *gameDll);
typedef int (*PFN_META_DETACH)(int now, int reason);

}  // extern "C"

static_assert(sizeof(AMX_HEADER) == 56, "script file header is 56 bytes");
#if defined(__i386__)
static_assert(sizeof(amxx_module_info_s) == 28, "module record is 28 bytes on 32-bit");
static_assert(sizeof(cvar_t) == 20, "cvar_t is 20 bytes on 32-bit");
static_assert(sizeof(tagAMX) == 112, "script record is 112 bytes on 32-bit");
static_assert(sizeof(plugin_info_t) == 36, "plug-in record is 36 bytes on 32-bit");
static_assert(sizeof(meta_globals_t) == 20, "meta globals are 20 bytes on 32-bit");
#endif

#endif  // ORB_CORE_HOST_HOST_ABI_H_
