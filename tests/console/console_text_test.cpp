// How orb-console cuts input into requests and shows what a handler read.
#include "console_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using orbconsole::CellValue;
using orbconsole::DisplayText;
using orbconsole::DisplayWidth;
using orbconsole::RenderTable;
using orbconsole::StatementSplitter;
using orbconsole::WholeRequest;

// Feeds a whole text through one splitter. std::getline() takes off the '\n', so the '\r' of a CR
// LF line still reaches AddLine(), and a newline at the very end adds no extra line. Finish()
// comes last: it hands out a rest that no ';' ended, or nothing when only blanks and comments are
// left.
std::vector<std::string> Split(const std::string &input) {
  StatementSplitter splitter;
  std::vector<std::string> out;
  std::istringstream lines(input);
  std::string line;
  while (std::getline(lines, line))
    if (auto r = splitter.AddLine(line)) out.push_back(*r);
  if (auto r = splitter.Finish()) out.push_back(*r);
  return out;
}

// An empty list of requests means that nothing at all may come out for that input.
struct SplitCase {
  const char *name;
  const char *input;
  std::vector<std::string> requests;
};

// A ';' ends a request only when nothing but blanks or a comment follows it on its line, and only
// outside quotes and comments. In "SELECT 1; SELECT\n2;" the first line ends in "SELECT", so the
// request goes on and the ';' of the second line closes it. AddLine() can return one request per
// line at most, which is why two statements on one line stay together.
TEST(StatementSplitter, CutsInputIntoRequests) {
  const SplitCase cases[] = {
      {"one statement", "SELECT 1;", {"SELECT 1"}},
      {"two statements on one line are one request", "SELECT 1; SELECT 2;", {"SELECT 1; SELECT 2"}},
      {"blank before the final ';'", "SELECT 1 ;   ", {"SELECT 1"}},
      {"a statement over several lines", "SELECT\n  1\n;", {"SELECT\n  1"}},
      {"';' inside a line does not end", "SELECT 1; SELECT\n2;", {"SELECT 1; SELECT\n2"}},
      {"line after line", "SELECT 1;\nSELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"';' closing a quoted line", "INSERT INTO t VALUES ('a;\nb');",
       {"INSERT INTO t VALUES ('a;\nb')"}},
      {"backslash-escaped quote", "SELECT 'it\\'s;\n';", {"SELECT 'it\\'s;\n'"}},
      {"doubled quote", "SELECT 'a'';\n';", {"SELECT 'a'';\n'"}},
      {"double quotes and backticks", "SELECT \"x;\ny\", `c;\nd`;", {"SELECT \"x;\ny\", `c;\nd`"}},
      {"block comment spanning lines", "SELECT 1 /* end;\n still; */ + 1;",
       {"SELECT 1 /* end;\n still; */ + 1"}},
      {"comment after the final ';'", "SELECT 1; -- first\nSELECT 2; # second",
       {"SELECT 1", "SELECT 2"}},
      {"';' inside a line comment does not end", "SELECT 1 -- not the end;\n;",
       {"SELECT 1 -- not the end;"}},
      {"'--' without a blank is no comment", "SELECT 1--1;", {"SELECT 1--1"}},
      {"comments, blanks and lone ';' between requests",
       "-- intro\n\n# x\nSELECT 1;\n\n;\n-- outro",
       {"SELECT 1"}},
      {"unterminated rest is the last request", "SELECT 1;\nSELECT 2", {"SELECT 1", "SELECT 2"}},
      {"unterminated quote is sent as it is", "SELECT 'abc;\n", {"SELECT 'abc;"}},
      {"CR LF line ends", "SELECT 1;\r\nSELECT 2;\r", {"SELECT 1", "SELECT 2"}},
      {"executable comment is content", "/*!40101 SET NAMES utf8 */;",
       {"/*!40101 SET NAMES utf8 */"}},
      {"only a comment", "/* nothing\n here */;", {}},
  };
  // Whole lists are compared, so a surplus or missing request fails as well as a wrong text.
  for (const auto &c : cases) EXPECT_EQ(Split(c.input), c.requests) << c.name;
}

// Follows the state a prompt could be chosen by: an open quote carries over to the next line, and
// a request handed out resets it.
TEST(StatementSplitter, KnowsWhenARequestGoesOn) {
  StatementSplitter s;
  EXPECT_FALSE(s.InRequest());
  EXPECT_FALSE(s.AddLine("-- a comment alone starts nothing"));
  EXPECT_FALSE(s.InRequest());
  EXPECT_FALSE(s.AddLine("SELECT 'a"));
  EXPECT_TRUE(s.InRequest());
  EXPECT_FALSE(s.AddLine("b;"));  // still inside the quote
  // Lines are joined again with '\n', and only the closing ';' is dropped; the one inside the
  // quote stays.
  EXPECT_EQ(s.AddLine("';"), std::optional<std::string>("SELECT 'a\nb;\n'"));
  EXPECT_FALSE(s.InRequest());
}

// Here the text is one request by definition, so a ';' at a line's end does not cut it: the two
// SELECT lines stay together, and so does a procedure body. The splitter would end the procedure
// after "SELECT 1;".
TEST(WholeRequest, DropsOnlyTheFinalTerminator) {
  const struct {
    const char *text;
    std::optional<std::string> request;
  } cases[] = {
      {"SELECT 1;", "SELECT 1"},
      {"  SELECT 1; SELECT 2 ; ", "SELECT 1; SELECT 2"},
      {"SELECT ';'", "SELECT ';'"},
      {"SELECT 1;\nSELECT 2;\n", "SELECT 1;\nSELECT 2"},
      {"CREATE PROCEDURE p() BEGIN SELECT 1;\nEND", "CREATE PROCEDURE p() BEGIN SELECT 1;\nEND"},
      {"SELECT 1; -- done", "SELECT 1"},
      {"-- only a comment", std::nullopt},
      {";", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(WholeRequest(c.text), c.request) << c.text;
}

// The null flag decides first: a null shows the text the caller chose, an empty string shows
// nothing.
TEST(DisplayText, KeepsNullEmptyAndControlBytesApart) {
  EXPECT_EQ(DisplayText(CellValue{true, ""}, "NULL"), "NULL");
  EXPECT_EQ(DisplayText(CellValue{true, ""}, "<null>"), "<null>");
  EXPECT_EQ(DisplayText(CellValue{false, ""}, "NULL"), "");
  EXPECT_EQ(DisplayText(CellValue{false, "a\nb\tc\r"}, "NULL"), "a\\nb\\tc\\r");
  EXPECT_EQ(DisplayText(CellValue{false, std::string("\x01\x7f", 2)}, "NULL"), "\\x01\\x7F");
  EXPECT_EQ(DisplayText(CellValue{false, "h\xC3\xA9llo"}, "NULL"), "h\xC3\xA9llo");
  // The two bytes C3 A9 are one character, so six bytes take five columns.
  EXPECT_EQ(DisplayWidth("h\xC3\xA9llo"), 5u);
}

// A column is as wide as its widest header or cell, and the border adds a blank on both sides. The
// first column gets 4 from "NULL", hence 6 dashes; the last gets 2 from a text of three bytes,
// hence 4. Padding by bytes would shift the right-hand edge of that row.
TEST(RenderTable, AlignsColumnsByWhatATerminalShows) {
  const std::vector<std::vector<CellValue>> rows = {
      {{false, "1"}, {false, "alpha"}, {false, "h\xC3\xA9"}},
      {{true, ""}, {false, ""}},  // short row: padded with an empty cell
  };
  EXPECT_EQ(RenderTable({"id", "name", "x"}, rows, "NULL"),
            "+------+-------+----+\n"
            "| id   | name  | x  |\n"
            "+------+-------+----+\n"
            "| 1    | alpha | h\xC3\xA9 |\n"
            "| NULL |       |    |\n"
            "+------+-------+----+\n");
}

}  // namespace
