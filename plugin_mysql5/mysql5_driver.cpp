#include "mysql5_driver.h"

#include <mysql.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mysql5_worker.h"

namespace {

const int kDefaultPort = 3306;

// One buffer for the whole plug-in: the text EscapeString returns lives here
// until the next call. Released when the library is unloaded.
struct EscapeBuffer {
  char *data = nullptr;
  uint32_t capacity = 0;
  ~EscapeBuffer() { std::free(data); }
  void Release() {
    std::free(data);
    data = nullptr;
    capacity = 0;
  }
};
EscapeBuffer g_EscapeBuffer;

// Copies at most field - 1 bytes of text and terminates the field.
void CopyCut(char *field, size_t fieldSize, const char *text, size_t length) {
  if (length > fieldSize - 1) length = fieldSize - 1;
  std::memcpy(field, text, length);
  field[length] = '\0';
}

// Signed decimal from the start of text: leading blanks and a sign allowed,
// reading stops at the first non-digit, no digits give 0. Values beyond the
// 32-bit range are held at its ends.
int32_t ParsePort(const char *text) {
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

bool MySQL5InitClientLibrary() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = mysql_library_init(0, nullptr, nullptr) == 0; });
  return ok;
}

// ---------------------------------------------------------------------------
// CMySQL5Driver

CMySQL5Driver::CMySQL5Driver() {}

CMySQL5Driver::~CMySQL5Driver() noexcept(false) {}

const char *CMySQL5Driver::GetDriverName() { return "mysql5"; }

const char *CMySQL5Driver::EscapeString(const char *text, unsigned int *outLength) {
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  const uint64_t needed = 2 * static_cast<uint64_t>(length) + 1;
  if (outLength != nullptr) *outLength = static_cast<unsigned int>(needed);
  if (needed > g_EscapeBuffer.capacity) {
    g_EscapeBuffer.Release();
    if (needed > ORB_MYSQL5_ESCAPE_LIMIT) {
      SetLastError(ORB_ERROR_FAILURE, "Result buffer is higher than 65536");
      return nullptr;
    }
    g_EscapeBuffer.data = static_cast<char *>(std::malloc(needed));
    if (g_EscapeBuffer.data == nullptr) {
      SetLastError(ORB_ERROR_FAILURE, "Not enough memory for the escape buffer");
      return nullptr;
    }
    g_EscapeBuffer.capacity = static_cast<uint32_t>(needed);
  }
  // Connection-independent: the library's default character set, since the
  // server thread has no connection to ask. That character set exists only
  // once the library was initialised.
  if (!MySQL5InitClientLibrary()) {
    SetLastError(ORB_ERROR_FAILURE, "Failed to initialise the MySQL client library");
    return nullptr;
  }
  unsigned long escaped = mysql_escape_string(g_EscapeBuffer.data, text, length);
  g_EscapeBuffer.data[escaped] = '\0';
  if (outLength != nullptr) *outLength = static_cast<unsigned int>(escaped);
  ClearLastError();
  return g_EscapeBuffer.data;
}

CBaseDBTuple *CMySQL5Driver::CreateTuple(const char *host, const char *user, const char *database,
                                         const char *password, void *) {
  // Before any worker can connect: the library's process-wide set-up must
  // not run on two workers at once.
  if (!MySQL5InitClientLibrary()) {
    SetLastError(ORB_ERROR_FAILURE, "Failed to initialise the MySQL client library");
    return nullptr;
  }
  CMySQL5Tuple *tuple = new CMySQL5Tuple(this, host, user, database, password);
  CMySQL5QueriesProcessingThread *chosen = nullptr;

  m_ProcessorsMutex.Lock();
  for (CDriverQueriesProcessingThread *worker : m_QueryProcessors) {
    if (!worker->IsSameConnection(tuple->GetConnectionInfo())) continue;
    chosen = dynamic_cast<CMySQL5QueriesProcessingThread *>(worker);
    if (chosen == nullptr) {
      m_ProcessorsMutex.Unlock();
      delete tuple;
      throw "CMySQL5Driver::CreateTuple(): Non-mysql5 query processor in list";
    }
    break;
  }
  if (chosen == nullptr) {
    CMySQL5QueriesProcessingThread *worker =
        new CMySQL5QueriesProcessingThread(tuple->GetConnectionInfo());
    // A worker that never runs would keep every request of its tuples
    // unanswered (and the unload wait would never end): refuse the tuple.
    if (!worker->Start()) {
      m_ProcessorsMutex.Unlock();
      delete worker;
      delete tuple;
      SetLastError(ORB_ERROR_FAILURE, "Failed to start the query processing thread");
      return nullptr;
    }
    AddQueriesProcessor(worker);
    chosen = worker;
  }
  m_ProcessorsMutex.Unlock();

  tuple->SetQueriesProcessor(chosen);
  ClearLastError();
  return tuple;
}

// ---------------------------------------------------------------------------
// CMySQL5Tuple

CMySQL5Tuple::CMySQL5Tuple(CBaseDBDriver *driver, const char *host, const char *user,
                           const char *database, const char *password)
    : CBaseDBTuple(driver, host, user, database, password), m_pProcessingThread(nullptr) {
  if (host == nullptr) host = "";
  if (user == nullptr) user = "";
  if (database == nullptr) database = "";
  if (password == nullptr) password = "";

  // The last ':' separates the port, so a host text that itself holds
  // colons keeps them.
  size_t hostLength;
  const char *colon = std::strrchr(host, ':');
  if (colon != nullptr) {
    m_ConnectionInfo.port = ParsePort(colon + 1);
    hostLength = static_cast<size_t>(colon - host);
  } else {
    m_ConnectionInfo.port = kDefaultPort;
    hostLength = std::strlen(host);
  }
  CopyCut(m_ConnectionInfo.host, sizeof(m_ConnectionInfo.host), host, hostLength);
  CopyCut(m_ConnectionInfo.user, sizeof(m_ConnectionInfo.user), user, std::strlen(user));
  CopyCut(m_ConnectionInfo.password, sizeof(m_ConnectionInfo.password), password,
          std::strlen(password));
  CopyCut(m_ConnectionInfo.database, sizeof(m_ConnectionInfo.database), database,
          std::strlen(database));
}

CMySQL5Tuple::~CMySQL5Tuple() {}

CDriverQueriesProcessingThread *CMySQL5Tuple::GetQueriesProcessor() { return m_pProcessingThread; }
