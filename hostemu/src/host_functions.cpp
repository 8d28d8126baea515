// The script platform's host functions, as the modules request them by name.
// Each first finds its Host and refuses (recording a failure) when called
// off the server thread: the real platform is single-threaded, so such a
// call is a bug of the calling module.
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace hostemu {

namespace {

// Counts types without the closing FP_DONE; the failure text in RegisterSPForwardByName repeats
// the number, so change both together.
constexpr int kMaxForwardParams = 32;
constexpr size_t kLogErrorChars = 2047;

// Maps the AMX pointer a module passes back to its Script. An unknown pointer is recorded under
// the calling function's name and gives null, so callers only need to return their own failure
// value.
Script *FindScript(Host *host, AMX *amx, const char *function) {
  auto &map = host->impl()->scripts_by_amx;
  auto it = map.find(amx);
  if (it == map.end()) {
    host->AddFailure(std::string(function) + ": not a loaded script");
    return nullptr;
  }
  return it->second;
}

// Empty text handed out where the real host would have read garbage.
char g_EmptyText[1] = {0};

int AddNatives(const AMX_NATIVE_INFO *list) {
  Host *host = ServerHost("AddNatives");
  if (host == nullptr) return 0;
  Host::Impl *impl = host->impl();
  if (impl->attaching == nullptr) {
    host->AddFailure("AddNatives called outside AMXX_Attach");
    return 0;
  }
  if (list == nullptr) {
    host->AddFailure("AddNatives: null list");
    return 0;
  }
  // The list has no length; the entry with a null name ends it.
  for (const AMX_NATIVE_INFO *e = list; e->name != nullptr; ++e) {
    // The first registration of a name wins. A duplicate is recorded and skipped, the entries
    // after it are still added, and the function still returns 1.
    if (impl->natives.count(e->name) != 0) {
      host->AddFailure(std::string("AddNatives: native registered twice: ") + e->name);
      continue;
    }
    impl->natives[e->name] = {e->func, impl->attaching};
  }
  return 1;
}

char *GetAmxString(AMX *amx, cell addr, int bufferId, int *len) {
  // Cleared before any check, so the early returns report length 0 to match the empty text they
  // hand out.
  if (len != nullptr) *len = 0;
  Host *host = ServerHost("GetAmxString");
  if (host == nullptr) return g_EmptyText;
  Script *script = FindScript(host, amx, "GetAmxString");
  if (script == nullptr) return g_EmptyText;
  if (bufferId < 0 || bufferId >= Host::Impl::kStringBuffers) {
    host->AddFailure("GetAmxString: buffer id " + std::to_string(bufferId) + " out of 0..3");
    return g_EmptyText;
  }
  // The result lives in the buffer the caller picked and is overwritten by the next call with the
  // same id; different ids can be held side by side.
  char *buffer = host->impl()->string_buffers[bufferId];
  int n = 0;
  try {
    // One cell holds one character. The loop stops at 16383 characters, which leaves the last of
    // the 16384 bytes for the terminator.
    for (cell a = addr; n < Host::Impl::kStringBufferSize - 1; a += sizeof(cell)) {
      cell c = script->Read(a);
      if (c == 0) break;
      buffer[n++] = static_cast<char>(c);
    }
  } catch (const std::out_of_range &) {
    // What was read before the segment's end is kept: the code below terminates it and returns it
    // with its length.
    host->AddFailure("GetAmxString: string runs outside the script's data segment");
  }
  buffer[n] = 0;
  if (len != nullptr) *len = n;
  return buffer;
}

int SetAmxString(AMX *amx, cell addr, const char *text, int max) {
  Host *host = ServerHost("SetAmxString");
  if (host == nullptr) return 0;
  Script *script = FindScript(host, amx, "SetAmxString");
  if (script == nullptr) return 0;
  if (text == nullptr) text = "";
  size_t count = std::strlen(text);
  if (max < 0) max = 0;
  // The limit counts characters without the terminator: with max 5, "abcdefgh" stores "abcde" and
  // takes six cells.
  if (count > static_cast<size_t>(max)) count = static_cast<size_t>(max);
  cell *dest;
  try {
    // The whole range, terminator included, is checked before the first write, so a refused call
    // leaves the script's memory as it was.
    dest = script->Cells(addr, count + 1);
  } catch (const std::out_of_range &) {
    host->AddFailure("SetAmxString: destination outside the script's data segment");
    return 0;
  }
  // Going through unsigned char keeps high bytes positive: byte 0xE9 is stored as 233, not as -23
  // where char is signed.
  for (size_t i = 0; i < count; ++i) dest[i] = static_cast<unsigned char>(text[i]);
  dest[count] = 0;
  return static_cast<int>(count);
}

cell *GetAmxAddr(AMX *amx, cell addr) {
  // Touches no state of the host, so even a call off the server thread
  // (recorded) gets its answer rather than a null to crash on.
  ServerHost("GetAmxAddr");
  // As the real host: base + dat + addr, nothing checked.
  const AMX_HEADER *header = reinterpret_cast<const AMX_HEADER *>(amx->base);
  // For images built by Script, dat is the offset Script::Cells uses, so an address inside the
  // segment gives the same pointer here, but without the bounds and alignment checks.
  return reinterpret_cast<cell *>(amx->base + header->dat + addr);
}

char *FormatAmxString(AMX *amx, cell *params, int startParam, int *len) {
  if (len != nullptr) *len = 0;
  Host *host = ServerHost("FormatAmxString");
  if (host == nullptr) return g_EmptyText;
  Script *script = FindScript(host, amx, "FormatAmxString");
  if (script == nullptr || params == nullptr) return g_EmptyText;
  // On an argument shortage this is the text formatted so far, so a shortened result still reaches
  // the caller.
  std::string text = FormatScriptString(*script, params, startParam);
  // One buffer serves the whole host; a caller that needs the text beyond the next FormatAmxString
  // call must copy it.
  char *buffer = host->impl()->format_buffer;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  if (len != nullptr) *len = static_cast<int>(text.size());
  return buffer;
}

// Reads parameter types up to FP_DONE and ties them to a public of the script. The returned id is
// what ExecuteForward and UnregisterSPForward expect; -1 means nothing was registered.
int RegisterSPForwardByName(AMX *amx, const char *function, ...) {
  Host *host = ServerHost("RegisterSPForwardByName");
  if (host == nullptr) return -1;
  Script *script = FindScript(host, amx, "RegisterSPForwardByName");
  if (script == nullptr || function == nullptr) return -1;
  std::vector<int> types;
  va_list ap;
  va_start(ap, function);
  for (;;) {
    int t = va_arg(ap, int);
    if (t == FP_DONE) break;
    if (t < FP_CELL || t > FP_FLOAT_BYREF) {
      va_end(ap);
      host->AddFailure("RegisterSPForwardByName: unknown parameter type " + std::to_string(t));
      return -1;
    }
    // Tested after FP_DONE, so exactly 32 types followed by FP_DONE pass and a 33rd type is
    // refused.
    if (types.size() == kMaxForwardParams) {
      va_end(ap);
      host->AddFailure("RegisterSPForwardByName: more than 32 parameters");
      return -1;
    }
    types.push_back(t);
  }
  va_end(ap);
  // A public the script does not have gives -1 without a recorded failure, unlike a bad type list.
  if (!script->HasPublic(function)) return -1;
  Host::Impl *impl = host->impl();
  int id = impl->next_forward_id++;
  impl->forwards[id] = Forward{script, function, std::move(types)};
  return id;
}

// Resetting the count is enough: old pointers stay in the slots, but ExecuteForward rejects a slot
// number not below the count.
void ClearCellArrays(Host::Impl *impl) { impl->cell_arrays_used = 0; }

// Copies the arguments into the script's heap as the registered types dictate, runs the public,
// copies by-reference results back and frees the heap. The caller's variable arguments must match
// those types in number and order, since nothing else describes them. Returns -1 for an unusable
// forward, 0 when the arguments do not fit or the public is gone, and otherwise the public's own
// result, which may equal either value.
cell ExecuteForward(int id, ...) {
  Host *host = ServerHost("ExecuteForward");
  if (host == nullptr) return -1;
  Host::Impl *impl = host->impl();
  auto it = impl->forwards.find(id);
  if (it == impl->forwards.end()) {
    ClearCellArrays(impl);
    host->AddFailure("ExecuteForward: unknown forward id " + std::to_string(id));
    return -1;
  }
  Forward &fwd = it->second;
  if (fwd.script == nullptr) {
    ClearCellArrays(impl);
    host->AddFailure("ExecuteForward: forward " + std::to_string(id) + " of an unloaded script");
    return -1;
  }
  Script &script = *fwd.script;

  // Copies of strings and arrays live in the script's heap for the call.
  struct CopyBack {
    // Index into args, where the script address of the copy is found after the call.
    size_t arg;
    int type;
    void *target;
    // For strings, the most characters that may be copied back; by-reference values always use one
    // cell.
    size_t cells;
  };
  std::vector<cell> args;
  std::vector<CopyBack> copy_back;
  // The heap top before any argument is copied; going back to it frees all copies at once.
  cell mark = script.hea();
  bool ok = true;
  va_list ap;
  va_start(ap, id);
  try {
    for (int type : fwd.types) {
      switch (type) {
        case FP_CELL:
          args.push_back(va_arg(ap, cell));
          break;
        case FP_FLOAT:
          // A float passed through variable arguments arrives as a double, so it is read as one
          // and narrowed before its bits are taken.
          args.push_back(FloatToCell(static_cast<float>(va_arg(ap, double))));
          break;
        case FP_STRING: {
          const char *s = va_arg(ap, const char *);
          args.push_back(script.AllocString(s != nullptr ? s : ""));
          break;
        }
        case FP_STRINGEX: {
          char *s = va_arg(ap, char *);
          std::string text = s != nullptr ? s : "";
          args.push_back(script.AllocString(text));
          // The limit is the text's length on entry: a caller passing "hello" gets back at most
          // five characters and a terminator, which fit where the original stood.
          if (s != nullptr) copy_back.push_back({args.size() - 1, type, s, text.size()});
          break;
        }
        case FP_ARRAY: {
          cell slot = va_arg(ap, cell);
          if (slot < 0 || slot >= impl->cell_arrays_used) {
            host->AddFailure("ExecuteForward: array argument " + std::to_string(args.size() + 1) +
                             " is no prepared cell array (" + std::to_string(slot) + ")");
            // An empty array takes the argument's place, so later arguments keep their positions
            // and the public is still called.
            args.push_back(script.AllocArray({}));
            break;
          }
          const Host::Impl::CellArraySlot &a = impl->cell_arrays[slot];
          std::vector<cell> cells;
          // PrepareCellArray accepts a null pointer with size 0, so the pointer is used only for a
          // nonzero size. Arrays get no copy-back entry; what the public writes to one is dropped
          // with the heap.
          if (a.size != 0) cells.assign(a.ptr, a.ptr + a.size);
          args.push_back(script.AllocArray(cells));
          break;
        }
        case FP_CELL_BYREF:
        case FP_FLOAT_BYREF: {
          cell *p = va_arg(ap, cell *);
          // Both by-reference types travel as raw cells, so a float's bits pass unchanged. A null
          // pointer gives the public a zero cell and nothing is copied back.
          args.push_back(script.AllocArray({p != nullptr ? *p : 0}));
          if (p != nullptr) copy_back.push_back({args.size() - 1, type, p, 1});
          break;
        }
      }
    }
  } catch (const std::length_error &) {
    host->AddFailure("ExecuteForward: script heap exhausted by the arguments");
    ok = false;
  }
  va_end(ap);
  // The prepared arrays are used up even if the arguments failed. Clearing them before the public
  // runs also lets a forward executed inside it start with all slots free.
  ClearCellArrays(impl);
  if (!ok) {
    script.ReleaseHeap(mark);
    return 0;
  }

  // Looked up again at each call, because the public may have been removed or replaced since
  // registration.
  auto pub = script.impl()->publics.find(fwd.function);
  if (pub == script.impl()->publics.end()) {
    script.ReleaseHeap(mark);
    host->AddFailure("ExecuteForward: public " + fwd.function + " is gone");
    return 0;
  }
  PublicFunction function = pub->second;  // the public may remove itself
  // While this is above zero, UnregisterSPForward only marks the forward instead of erasing it.
  ++fwd.running;
  // Cleans up on return and also when an exception leaves the public. It finds the forward again
  // by id, and the entry goes only when the outermost call ends: with two nested calls the count
  // falls from 2 to 1, then to 0, where a pending release is carried out.
  struct Done {
    Host::Impl *impl;
    int id;
    Script &script;
    cell mark;
    ~Done() {
      auto f = impl->forwards.find(id);
      if (f != impl->forwards.end() && --f->second.running == 0 && f->second.release_pending)
        impl->forwards.erase(f);
      script.ReleaseHeap(mark);
    }
  } done{impl, id, script, mark};
  cell result = function(script, args);
  // Must finish before done is destroyed, since the copies are read from heap space that its
  // destructor releases.
  for (const CopyBack &cb : copy_back) {
    if (cb.type == FP_STRINGEX) {
      std::string text = script.ReadString(args[cb.arg], cb.cells);
      std::memcpy(cb.target, text.c_str(), text.size() + 1);
    } else {
      *static_cast<cell *>(cb.target) = script.Read(args[cb.arg]);
    }
  }
  return result;
}

void UnregisterSPForward(int id) {
  Host *host = ServerHost("UnregisterSPForward");
  if (host == nullptr) return;
  Host::Impl *impl = host->impl();
  auto it = impl->forwards.find(id);
  // A forward already waiting for release counts as unknown, so unregistering it twice is recorded
  // as a failure.
  if (it == impl->forwards.end() || it->second.release_pending) {
    host->AddFailure("UnregisterSPForward: unknown forward id " + std::to_string(id));
    return;
  }
  if (it->second.running > 0)
    it->second.release_pending = true;
  else
    impl->forwards.erase(it);
}

// Stores only the pointer and size, so the caller's array must stay valid until ExecuteForward
// copies it. The returned slot number, from 0 to 31, is passed as the FP_ARRAY argument.
cell PrepareCellArray(cell *ptr, unsigned int size) {
  Host *host = ServerHost("PrepareCellArray");
  if (host == nullptr) return -1;
  Host::Impl *impl = host->impl();
  // Full slots give -1 with no failure recorded here; passing that -1 on to ExecuteForward is
  // recorded there.
  if (impl->cell_arrays_used == Host::Impl::kCellArraySlots) return -1;
  if (ptr == nullptr && size != 0) {
    host->AddFailure("PrepareCellArray: null array of " + std::to_string(size) + " cells");
    return -1;
  }
  impl->cell_arrays[impl->cell_arrays_used] = {ptr, size};
  return impl->cell_arrays_used++;
}

cell RealToCell(REAL value) {
  ServerHost("RealToCell");  // no host state: answered even off the server thread
  return FloatToCell(value);
}

void LogError(AMX *amx, int error, const char *format, ...) {
  Host *host = ServerHost("LogError");
  if (host == nullptr) return;
  Script *script = FindScript(host, amx, "LogError");
  if (script == nullptr) return;
  va_list ap;
  va_start(ap, format);
  std::string text = format != nullptr ? VFormat(format, ap) : std::string();
  va_end(ap);
  // Longer messages are cut, not refused: one of 3000 characters is reported as its first 2047.
  if (text.size() > kLogErrorChars) text.resize(kLogErrorChars);
  script->ReportError(error, text);
}

const char *GetLocalInfo(const char *key, const char *def) {
  Host *host = ServerHost("GetLocalInfo");
  if (host == nullptr) return def;
  if (key == nullptr) {
    host->AddFailure("GetLocalInfo: null key");
    return def;
  }
  // The lookup creates a missing key, and a default fills an empty value for good: after a call
  // with default "a", a later call with default "b" still returns "a". The returned pointer refers
  // to the stored string and lasts only while that value is unchanged.
  std::string &value = host->impl()->local_info[key];
  if (value.empty()) value = def != nullptr ? def : "";
  return value.c_str();
}

char *BuildPathnameR(char *buffer, size_t maxlen, const char *format, ...) {
  Host *host = ServerHost("BuildPathnameR");
  if (host == nullptr) {
    // Leaves an empty string, so the caller does not go on with old buffer contents.
    if (buffer != nullptr && maxlen != 0) buffer[0] = 0;
    return buffer;
  }
  if (buffer == nullptr || maxlen == 0 || format == nullptr) {
    host->AddFailure("BuildPathnameR: null buffer, zero length or null format");
    return buffer;
  }
  va_list ap;
  va_start(ap, format);
  std::string tail = VFormat(format, ap);
  va_end(ap);
  // Output is cut to maxlen - 1 characters plus the terminator. With game directory "mod" and tail
  // "a.cfg" the result is "mod/a.cfg".
  std::snprintf(buffer, maxlen, "%s/%s", host->game_dir().c_str(), tail.c_str());
  return buffer;
}

struct NamedFunction {
  const char *name;
  void *function;
};

// The pointers lose their types here, so whoever receives one must cast it back to the exact
// signature, and a changed signature above will not be caught by the compiler.
const NamedFunction kHostFunctions[] = {
    {"AddNatives", reinterpret_cast<void *>(&AddNatives)},
    {"GetAmxString", reinterpret_cast<void *>(&GetAmxString)},
    {"SetAmxString", reinterpret_cast<void *>(&SetAmxString)},
    {"GetAmxAddr", reinterpret_cast<void *>(&GetAmxAddr)},
    {"FormatAmxString", reinterpret_cast<void *>(&FormatAmxString)},
    {"RegisterSPForwardByName", reinterpret_cast<void *>(&RegisterSPForwardByName)},
    {"ExecuteForward", reinterpret_cast<void *>(&ExecuteForward)},
    {"UnregisterSPForward", reinterpret_cast<void *>(&UnregisterSPForward)},
    {"PrepareCellArray", reinterpret_cast<void *>(&PrepareCellArray)},
    {"RealToCell", reinterpret_cast<void *>(&RealToCell)},
    {"LogError", reinterpret_cast<void *>(&LogError)},
    {"GetLocalInfo", reinterpret_cast<void *>(&GetLocalInfo)},
    {"BuildPathnameR", reinterpret_cast<void *>(&BuildPathnameR)},
};

}  // namespace

// Formats into a stack buffer first and repeats into a string of the exact size only for long
// text. The first pass uses a copy because vsnprintf consumes its argument list and the second
// pass needs ap untouched.
std::string VFormat(const char *format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[1024];
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // The length excludes the terminator, so 1023 characters fit the 1024 bytes and 1024 need the
  // second pass.
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), format, ap);
  out.resize(n);
  return out;
}

// Names must match exactly, including case; an unknown name gives null and records nothing.
void *LookupHostFunction(const char *name) {
  if (name == nullptr) return nullptr;
  for (const NamedFunction &f : kHostFunctions)
    if (std::strcmp(f.name, name) == 0) return f.function;
  return nullptr;
}

}  // namespace hostemu
