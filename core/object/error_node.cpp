/*
 * Holds the last error of an object as a flag, a code and a text. SetLastError and
 * SetErrorFromNode fill all three, and the getters look at the flag first, so code and text count
 * only while it is set.
 */
#include "error_node.h"

#include <cstdarg>
#include <cstdio>

namespace {
// Longest text a node records; longer formatted output is cut.
const int kErrorTextBuffer = 2048;
const char kEmptyText[] = "";
}  // namespace

CErrorTreeNode::CErrorTreeNode() : m_bHasError(false), m_iErrorCode(0) {}

void CErrorTreeNode::SetLastError(int code, const char *format, ...) {
  char text[kErrorTextBuffer];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  // A failed format leaves the buffer unreliable, so it becomes an empty text, which line by line
  // below also means no error.
  if (n < 0) text[0] = '\0';
  m_ErrorText = text;
  m_iErrorCode = code;
  m_bHasError = !m_ErrorText.empty();
}

// Code and text stay stored but unreachable through the getters.
void CErrorTreeNode::ClearLastError() { m_bHasError = false; }

bool CErrorTreeNode::HasError() { return m_bHasError; }

const char *CErrorTreeNode::GetErrorText(int *code) {
  if (!m_bHasError) {
    if (code != nullptr) *code = 0;
    return kEmptyText;
  }
  if (code != nullptr) *code = m_iErrorCode;
  return m_ErrorText.c_str();
}

bool CErrorTreeNode::GetError(int *code, char *buffer, int bufferSize) {
  if (!m_bHasError) return false;
  // The text is an argument, never a format.
  std::snprintf(buffer, static_cast<size_t>(bufferSize), "%s", m_ErrorText.c_str());
  buffer[bufferSize - 1] = '\0';
  if (code != nullptr) *code = m_iErrorCode;
  return true;
}

void CErrorTreeNode::SetErrorFromNode(const CErrorTreeNode *other) {
  m_bHasError = other->m_bHasError;
  m_iErrorCode = other->m_iErrorCode;
  m_ErrorText = other->m_ErrorText;
}
