/*
 * Cuts SQL input into requests and lays out result values as text tables. Both ways of taking
 * input, line by line through StatementSplitter or whole through WholeRequest, rest on one lexer,
 * ScanText, which reports where the last meaningful character is and whether it is a closing ';'.
 * The splitter carries the lexer's end state from one line to the next, so quotes and block
 * comments may span lines. On the output side, RenderTable turns each cell into one-line text with
 * DisplayText and pads it by DisplayWidth.
 */
#include "console_text.h"

#include <algorithm>
#include <cstdio>

namespace orbconsole {

namespace {

using Lex = LexState;

// What one pass of ScanText found. Callers use last_significant as an offset only when
// last_is_terminator is set, so its npos default never reaches substr.
struct Scan {
  Lex end = Lex::kCode;
  // Last character that is neither blank nor part of a comment.
  size_t last_significant = std::string::npos;
  bool last_is_terminator = false;  // that character is ';' outside quotes
  bool has_content = false;         // anything but blanks, comments and ';'
};

bool IsBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Lexes text from state `start` the way the server reads quotes and
// comments. A line comment runs to the next line feed. "-- " needs a blank
// or control character (or the end) after the two dashes, as the server
// wants. Backslash escapes inside '...' and "..." follow the server's
// default mode.
Scan ScanText(const std::string &text, Lex start) {
  Scan s;
  Lex st = start;
  const size_t n = text.size();
  auto significant = [&](size_t i, bool terminator) {
    s.last_significant = i;
    s.last_is_terminator = terminator;
  };
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (st) {
      case Lex::kCode:
        if (IsBlank(c)) break;
        if (c == '\'' || c == '"' || c == '`') {
          st = c == '\'' ? Lex::kSingle : c == '"' ? Lex::kDouble : Lex::kBacktick;
          s.has_content = true;
          significant(i, false);
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
          // "/*! ... */" is run by the server: content, though lexed as a comment.
          if (text.compare(i + 2, 1, "!") == 0 || text.compare(i + 2, 2, "M!") == 0)
            s.has_content = true;
          st = Lex::kBlockComment;
          ++i;
        } else if (c == '#' ||
                   (c == '-' && i + 1 < n && text[i + 1] == '-' &&
                    (i + 2 == n || static_cast<unsigned char>(text[i + 2]) <= ' '))) {
          while (i + 1 < n && text[i + 1] != '\n') ++i;
        } else {
          // A ';' is significant but not content, which is how a text of only ';' and blanks
          // counts as blank.
          if (c != ';') s.has_content = true;
          significant(i, c == ';');
        }
        break;
      case Lex::kSingle:
      case Lex::kDouble: {
        significant(i, false);
        const char quote = st == Lex::kSingle ? '\'' : '"';
        if (c == '\\' && i + 1 < n) {
          // The escaped character is skipped, so \' does not close the quote. A backslash at the
          // end of a line has nothing to skip and carries nothing over.
          ++i;
          significant(i, false);
        } else if (c == static_cast<unsigned char>(quote)) {
          // A doubled quote needs no case of its own: in 'it''s' the second quote closes and the
          // third opens again.
          st = Lex::kCode;
        }
        break;
      }
      case Lex::kBacktick:
        significant(i, false);
        if (c == '`') st = Lex::kCode;
        break;
      case Lex::kBlockComment:
        if (c == '*' && i + 1 < n && text[i + 1] == '/') {
          st = Lex::kCode;
          ++i;
        }
        break;
    }
  }
  s.end = st;
  if (st != Lex::kCode) s.last_is_terminator = false;
  return s;
}

std::string Trim(const std::string &text) {
  size_t b = 0, e = text.size();
  while (b < e && IsBlank(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && IsBlank(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

}  // namespace

std::optional<std::string> StatementSplitter::AddLine(const std::string &raw) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const Lex start = m_State;
  const Scan s = ScanText(line, start);
  // Needs the state check as well: a line that only opens a block comment has no content, yet must
  // be kept so that its end is recognised.
  if (m_Pending.empty() && start == Lex::kCode && s.end == Lex::kCode && !s.has_content)
    return std::nullopt;  // blanks, comments or a lone ';' between requests

  // Puts back the line feed the caller removed; without it a "-- " comment would swallow the next
  // line.
  if (!m_Pending.empty()) m_Pending += '\n';
  // Taken after the line feed is added, because last_significant counts from the start of this
  // line. With "SELECT 1" pending and "+ 2; -- x" added, the cut is at 9 + 3 = 12, just before the
  // ';'.
  const size_t lineStart = m_Pending.size();
  m_Pending += line;
  m_State = s.end;
  if (!s.last_is_terminator) return std::nullopt;

  std::string text = Trim(m_Pending.substr(0, lineStart + s.last_significant));
  m_Pending.clear();
  // Reached with blank text when, for example, a comment over several lines is followed by only
  // ';'.
  if (IsBlankSql(text)) return std::nullopt;
  return text;
}

std::optional<std::string> StatementSplitter::Finish() {
  std::string text = Trim(m_Pending);
  m_Pending.clear();
  // An unclosed quote or comment must not leak into the next input fed to the same splitter.
  m_State = Lex::kCode;
  if (IsBlankSql(text)) return std::nullopt;
  return text;
}

std::optional<std::string> WholeRequest(const std::string &text) {
  const Scan s = ScanText(text, Lex::kCode);
  // Cutting at the ';' also drops a comment behind it: "SELECT 1; -- x" gives "SELECT 1", while
  // "SELECT 1 -- x" stays whole.
  std::string out = s.last_is_terminator ? text.substr(0, s.last_significant) : text;
  out = Trim(out);
  if (IsBlankSql(out)) return std::nullopt;
  return out;
}

bool IsBlankSql(const std::string &text) { return !ScanText(text, Lex::kCode).has_content; }

std::string DisplayText(const CellValue &value, const std::string &null_marker) {
  if (value.is_null) return null_marker;
  std::string out;
  out.reserve(value.text.size());
  for (unsigned char c : value.text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // c is unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8
        // passes unchanged; 0x1B becomes \x1B.
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof(hex), "\\x%02X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

size_t DisplayWidth(const std::string &text) {
  size_t width = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

std::string RenderTable(const std::vector<std::string> &columns,
                        const std::vector<std::vector<CellValue>> &rows,
                        const std::string &null_marker) {
  const size_t ncol = columns.size();
  std::vector<std::string> header(ncol);
  std::vector<size_t> width(ncol, 0);
  for (size_t c = 0; c < ncol; ++c) {
    header[c] = DisplayText(CellValue{false, columns[c]}, null_marker);
    width[c] = DisplayWidth(header[c]);
  }
  std::vector<std::vector<std::string>> shown;
  shown.reserve(rows.size());
  for (const auto &row : rows) {
    std::vector<std::string> line(ncol);
    // Cells beyond the header's columns are ignored, and missing ones stay empty.
    for (size_t c = 0; c < ncol && c < row.size(); ++c) {
      line[c] = DisplayText(row[c], null_marker);
      width[c] = std::max(width[c], DisplayWidth(line[c]));
    }
    shown.push_back(std::move(line));
  }

  std::string rule = "+";
  // The 2 covers the blank on each side of a cell.
  for (size_t c = 0; c < ncol; ++c) rule += std::string(width[c] + 2, '-') + "+";
  rule += "\n";
  // Relies on the widths being final: each is the maximum over its column, so the unsigned
  // subtraction for the padding cannot wrap.
  auto renderLine = [&](const std::vector<std::string> &cells) {
    std::string s = "|";
    for (size_t c = 0; c < ncol; ++c)
      s += " " + cells[c] + std::string(width[c] - DisplayWidth(cells[c]), ' ') + " |";
    return s + "\n";
  };

  std::string out = rule + renderLine(header) + rule;
  for (const auto &line : shown) out += renderLine(line);
  out += rule;
  return out;
}

}  // namespace orbconsole
