// Text handling of orb-console that needs no module: cutting input into
// requests and laying out what a handler read as tables.
//
// Threads: no shared state; every object belongs to the thread using it.
#ifndef ORB_TOOLS_ORB_CONSOLE_CONSOLE_TEXT_H_
#define ORB_TOOLS_ORB_CONSOLE_CONSOLE_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace orbconsole {

// Where a lexer stands at the end of a line: in plain SQL, or inside a
// quoted text or a block comment that goes on.
enum class LexState { kCode, kSingle, kDouble, kBacktick, kBlockComment };

// Cuts lines of SQL into request texts.
//
// A request ends at a line whose last character outside quotes and comments
// is ';' (blanks and a trailing "-- ..." or "# ..." comment after it are
// allowed). Everything before that ';' since the previous request is one
// text, so "SELECT 1; SELECT 2;" on one line is one request holding two
// statements, and a statement may run over several lines. The final ';' and
// surrounding blanks are dropped; inner ';' stay. ';' inside '...', "...",
// `...` and /* ... */ do not count, and those may span lines. Lines holding
// only blanks and comments between requests are dropped.
class StatementSplitter {
 public:
  // One line of input, without its line feed (a trailing CR is dropped).
  // Returns the request the line completed, if any.
  std::optional<std::string> AddLine(const std::string &line);
  // End of input: the unterminated rest, unless it is blank.
  std::optional<std::string> Finish();
  // True while a request has begun and not ended (for the continuation
  // prompt).
  bool InRequest() const { return !m_Pending.empty(); }

 private:
  std::string m_Pending;
  LexState m_State = LexState::kCode;
};

// One request given whole (the -e option): surrounding blanks and one final
// ';' outside quotes and comments are dropped. Empty when only blanks and
// comments remain.
std::optional<std::string> WholeRequest(const std::string &text);

// True when the text holds nothing but blanks, comments and ';'.
bool IsBlankSql(const std::string &text);

// A value as a handler read it.
struct CellValue {
  bool is_null = false;
  std::string text;
};

// How a value is shown in a table cell: SQL NULL as null_marker, any other
// value as its text with line feed, CR and tab written \n, \r, \t and other
// control bytes as \xHH so that one row stays one line.
std::string DisplayText(const CellValue &value, const std::string &null_marker);

// Columns the text takes on a terminal: UTF-8 continuation bytes take none.
size_t DisplayWidth(const std::string &text);

// A boxed table with a header row:
//   +----+-------+
//   | id | name  |
//   +----+-------+
//   | 1  | alpha |
//   +----+-------+
// Rows shorter than the header are padded with empty cells.
std::string RenderTable(const std::vector<std::string> &columns,
                        const std::vector<std::vector<CellValue>> &rows,
                        const std::string &null_marker);

}  // namespace orbconsole

#endif  // ORB_TOOLS_ORB_CONSOLE_CONSOLE_TEXT_H_
