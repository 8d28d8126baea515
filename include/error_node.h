// CErrorTreeNode: the last-error record (flag, text, signed code) that every
// driver, connection, query, result set and row object carries.
//
// Threads: no lock. A node belongs to its owner object, and an owner object is
// used by one thread at a time.
#ifndef ORB_INCLUDE_ERROR_NODE_H_
#define ORB_INCLUDE_ERROR_NODE_H_

#include <string>

#include "orb_export.h"

// Error codes used across the system.
enum {
  ORB_ERROR_NONE = 0,
  ORB_ERROR_FAILURE = -1,         // any failure, described by the text
  ORB_ERROR_CONNECT_FAILED = -3,  // "Connection to DB failed"
};

class ORB_EXPORT CErrorTreeNode {
 public:
  CErrorTreeNode();

  // Records code and the printf-formatted text (cut to 2047 characters).
  // An empty text records no error, whatever the code.
  void SetLastError(int code, const char *format, ...) ORB_PRINTF_FORMAT(3, 4);
  // Forgets the error; text and code are kept, unseen.
  void ClearLastError();
  bool HasError();
  // The text, or "" with code 0 when nothing is recorded. code may be null.
  const char *GetErrorText(int *code);
  // Copies the text into buffer (size >= 1); false, touching nothing, when
  // no error is recorded. code may be null.
  bool GetError(int *code, char *buffer, int bufferSize);
  // This node becomes an exact copy of other (never null).
  void SetErrorFromNode(const CErrorTreeNode *other);

 private:
  bool m_bHasError;
  std::string m_ErrorText;
  int m_iErrorCode;
};

#endif  // ORB_INCLUDE_ERROR_NODE_H_
