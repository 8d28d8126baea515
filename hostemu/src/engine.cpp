// The engine side: the function table with the slots modules use, console
// variables and alert messages. Every other slot holds a trap that records
// which slot a module called.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal.h"

namespace hostemu {

namespace {

std::unique_ptr<char[]> CopyText(const char *text) {
  if (text == nullptr) text = "";
  size_t n = std::strlen(text) + 1;
  std::unique_ptr<char[]> copy(new char[n]);
  std::memcpy(copy.get(), text, n);
  return copy;
}

void CVarRegister(cvar_t *variable) {
  Host *host = ServerHost("pfnCVarRegister");
  if (host == nullptr) return;
  if (variable == nullptr || variable->name == nullptr) {
    host->AddFailure("pfnCVarRegister: null variable or name");
    return;
  }
  Host::Impl *impl = host->impl();
  if (impl->refused_cvars.count(variable->name) != 0) return;
  if (FindCVarEntry(host, variable->name) != nullptr) {
    // What the engine does with a second registration: says so, keeps the first.
    EngineAlert(host, at_console, std::string("Can't register variable ") + variable->name +
                                      ", already defined\n");
    return;
  }
  // Like the engine: the module's record becomes the live one, with the
  // string copied into engine memory and the value parsed from it.
  CVarEntry entry{variable, variable->string, variable->next, CopyText(variable->string),
                  impl->calling};
  variable->string = entry.text.get();
  variable->value = static_cast<float>(std::atof(variable->string));
  variable->next = nullptr;
  impl->cvars.push_back(std::move(entry));
}

float CVarGetFloat(const char *name) {
  Host *host = ServerHost("pfnCVarGetFloat");
  if (host == nullptr || name == nullptr) return 0.0f;
  CVarEntry *e = FindCVarEntry(host, name);
  return e != nullptr ? e->record->value : 0.0f;
}

const char *CVarGetString(const char *name) {
  Host *host = ServerHost("pfnCVarGetString");
  if (host == nullptr || name == nullptr) return "";
  CVarEntry *e = FindCVarEntry(host, name);
  return e != nullptr ? e->record->string : "";
}

cvar_t *CVarGetPointer(const char *name) {
  Host *host = ServerHost("pfnCVarGetPointer");
  if (host == nullptr || name == nullptr) return nullptr;
  CVarEntry *e = FindCVarEntry(host, name);
  return e != nullptr ? e->record : nullptr;
}

void AlertMessage(int level, const char *format, ...) {
  Host *host = Host::Current();
  if (host == nullptr) return;
  // Recorded even off the server thread (the record is locked), so that the
  // message is not lost along with the failure.
  if (!host->OnServerThread()) host->AddFailure("pfnAlertMessage called off the server thread");
  if (format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  std::string text = VFormat(format, ap);
  va_end(ap);
  EngineAlert(host, level, text);
}

template <int N>
void TrapSlot() {
  Host *host = Host::Current();
  if (host != nullptr)
    host->AddFailure("engine function slot " + std::to_string(N) + " is not provided by the emulator");
}

template <int... N>
void FillTraps(enginefuncs_t *engine, std::integer_sequence<int, N...>) {
  ((engine->slots[N] = &TrapSlot<N>), ...);
}

}  // namespace

void EngineAlert(Host *host, int level, const std::string &text) {
  {
    std::lock_guard<std::mutex> lock(host->impl()->mu);
    host->impl()->alerts.push_back({level, text});
  }
  if (host->options().echo_alerts) std::fprintf(stderr, "%s", text.c_str());
  if (host->options().alert_sink) host->options().alert_sink(level, text);
}

void FillEngineTable(enginefuncs_t *engine) {
  FillTraps(engine, std::make_integer_sequence<int, ENGINE_FUNCTION_SLOTS>());
  engine->slots[ENGINE_SLOT_CVAR_REGISTER] = reinterpret_cast<ENGINE_GENERIC_FN>(&CVarRegister);
  engine->slots[ENGINE_SLOT_CVAR_GET_FLOAT] = reinterpret_cast<ENGINE_GENERIC_FN>(&CVarGetFloat);
  engine->slots[ENGINE_SLOT_CVAR_GET_STRING] = reinterpret_cast<ENGINE_GENERIC_FN>(&CVarGetString);
  engine->slots[ENGINE_SLOT_ALERT_MESSAGE] = reinterpret_cast<ENGINE_GENERIC_FN>(&AlertMessage);
  engine->slots[ENGINE_SLOT_CVAR_GET_POINTER] = reinterpret_cast<ENGINE_GENERIC_FN>(&CVarGetPointer);
}

void RegisterEngineCVars(Host *host) {
  static char name[] = "developer";
  static char value[] = "0";
  cvar_t &dev = host->impl()->developer;
  dev = cvar_t{name, value, 0, 0.0f, nullptr};
  CVarEntry entry{&dev, value, nullptr, CopyText(value), nullptr};
  dev.string = entry.text.get();
  host->impl()->cvars.push_back(std::move(entry));
}

CVarEntry *FindCVarEntry(Host *host, const char *name) {
  for (CVarEntry &e : host->impl()->cvars)
    if (std::strcmp(e.record->name, name) == 0) return &e;
  return nullptr;
}

void ReleaseCVars(Host *host, Module *owner, bool all) {
  auto &cvars = host->impl()->cvars;
  for (auto it = cvars.begin(); it != cvars.end();) {
    if (all || it->owner == owner) {
      // Hand the module its record back as it gave it, so that a module
      // that stays loaded (linked in) can register it with the next Host.
      it->record->string = it->original_string;
      it->record->next = it->original_next;
      it = cvars.erase(it);
    } else {
      ++it;
    }
  }
}

cvar_t *Host::FindCVar(const std::string &name) {
  CVarEntry *e = FindCVarEntry(this, name.c_str());
  return e != nullptr ? e->record : nullptr;
}

bool Host::SetCVar(const std::string &name, const std::string &value) {
  CVarEntry *e = FindCVarEntry(this, name.c_str());
  if (e == nullptr) return false;
  e->text = CopyText(value.c_str());
  e->record->string = e->text.get();
  e->record->value = static_cast<float>(std::atof(e->record->string));
  return true;
}

void Host::RefuseCVar(const std::string &name) { impl_->refused_cvars.insert(name); }

std::vector<AlertRecord> Host::Alerts() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->alerts;
}

void Host::ClearAlerts() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->alerts.clear();
}

}  // namespace hostemu
