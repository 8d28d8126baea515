/*
 * Keeps the host function pointers and the engine table copy, and wraps the calls that need care.
 * ResolveAmxxFunctions fills g_amxx by name at attach. The engine wrappers fetch their slot from
 * g_engfuncs on each call; that table starts zeroed, so a slot reads as null until GiveFnptrsToDll
 * has filled it. The two variadic functions finish their text locally before a host function sees
 * it.
 */
#include "core/host/host_functions.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

CAmxxFunctions g_amxx;
enginefuncs_t g_engfuncs;
meta_globals_t *gpMetaGlobals = nullptr;

namespace {

template <typename Fn>
bool Resolve(PFN_REQ_FNPTR request, const char *name, Fn *out) {
  void *p = request(name);
  if (p == nullptr) return false;
  *out = reinterpret_cast<Fn>(p);
  return true;
}

// Fn must be the typedef that belongs to the slot: the cast is unchecked, and a mismatch would
// call the engine with the wrong signature.
template <typename Fn>
Fn EngineSlot(int slot) {
  return reinterpret_cast<Fn>(g_engfuncs.slots[slot]);
}

}  // namespace

bool ResolveAmxxFunctions(PFN_REQ_FNPTR request) {
  if (request == nullptr) return false;
  // Filled locally and copied to g_amxx only when complete. The && chain stops at the first
  // missing name, so a failed attach never leaves a half-filled table.
  CAmxxFunctions f;
  std::memset(&f, 0, sizeof(f));
  bool ok = Resolve(request, "AddNatives", &f.AddNatives) &&
            Resolve(request, "GetAmxString", &f.GetAmxString) &&
            Resolve(request, "SetAmxString", &f.SetAmxString) &&
            Resolve(request, "GetAmxAddr", &f.GetAmxAddr) &&
            Resolve(request, "FormatAmxString", &f.FormatAmxString) &&
            Resolve(request, "RegisterSPForwardByName", &f.RegisterSPForwardByName) &&
            Resolve(request, "ExecuteForward", &f.ExecuteForward) &&
            Resolve(request, "UnregisterSPForward", &f.UnregisterSPForward) &&
            Resolve(request, "PrepareCellArray", &f.PrepareCellArray) &&
            Resolve(request, "RealToCell", &f.RealToCell) &&
            Resolve(request, "LogError", &f.LogError) &&
            Resolve(request, "GetLocalInfo", &f.GetLocalInfo) &&
            Resolve(request, "BuildPathnameR", &f.BuildPathnameR);
  if (!ok) return false;
  g_amxx = f;
  return true;
}

void SetMetaResult(META_RES result) {
  if (gpMetaGlobals != nullptr) gpMetaGlobals->mres = result;
}

void EngineCVarRegister(cvar_t *variable) {
  auto fn = EngineSlot<PFN_CVAR_REGISTER>(ENGINE_SLOT_CVAR_REGISTER);
  if (fn != nullptr) fn(variable);
}

cvar_t *EngineCVarGetPointer(const char *name) {
  auto fn = EngineSlot<PFN_CVAR_GET_POINTER>(ENGINE_SLOT_CVAR_GET_POINTER);
  return fn != nullptr ? fn(name) : nullptr;
}

float EngineCVarGetFloat(const char *name) {
  auto fn = EngineSlot<PFN_CVAR_GET_FLOAT>(ENGINE_SLOT_CVAR_GET_FLOAT);
  return fn != nullptr ? fn(name) : 0.0f;
}

void EngineAlertMessage(int level, const char *format, ...) {
  auto fn = EngineSlot<PFN_ALERT_MESSAGE>(ENGINE_SLOT_ALERT_MESSAGE);
  if (fn == nullptr) return;
  // The engine's alert function is variadic; format here so that what
  // reaches it is one finished text behind "%s".
  char text[2048];
  va_list ap;
  va_start(ap, format);
  // Output longer than 2047 characters is cut, still terminated.
  std::vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  fn(level, "%s", text);
}

void ReportNativeError(AMX *amx, const char *format, ...) {
  char message[3072];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof(message), format, ap);
  va_end(ap);
  // LogError is null until ResolveAmxxFunctions has succeeded; until then the message is dropped.
  if (g_amxx.LogError != nullptr) g_amxx.LogError(amx, AMX_ERR_NATIVE, "[%s] %s", "ORB", message);
}
