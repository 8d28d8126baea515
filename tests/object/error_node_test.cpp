/*
 * Errors are recorded with a printf-style call and read back either as a returned string or as a
 * copy in the caller's buffer. The text decides whether an error exists: while it is empty, the
 * code reads as 0. The tests share no state, since each builds its own nodes.
 */
#include "error_node.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ErrorNodeTest, NewNodeReportsNothing) {
  CErrorTreeNode node;
  // Starts nonzero so that reading 0 proves the call writes the code even when there is no error.
  int code = 42;
  char buffer[8] = "keep";
  EXPECT_FALSE(node.HasError());
  EXPECT_STREQ("", node.GetErrorText(&code));
  EXPECT_EQ(0, code);
  EXPECT_FALSE(node.GetError(&code, buffer, sizeof(buffer)));
  EXPECT_STREQ("keep", buffer);  // untouched
  EXPECT_STREQ("", node.GetErrorText(nullptr));
}

TEST(ErrorNodeTest, FormatsTextAndKeepsCode) {
  CErrorTreeNode node;
  node.SetLastError(-1, "Requested column (%u) has NULL value.", 3u);
  int code = 0;
  EXPECT_TRUE(node.HasError());
  EXPECT_STREQ("Requested column (3) has NULL value.", node.GetErrorText(&code));
  EXPECT_EQ(-1, code);
}

TEST(ErrorNodeTest, LongTextIsCutTo2047Characters) {
  CErrorTreeNode node;
  const std::string text(3000, 'x');
  node.SetLastError(7, "%s", text.c_str());
  EXPECT_EQ(std::string(2047, 'x'), node.GetErrorText(nullptr));
}

TEST(ErrorNodeTest, EmptyTextRecordsNoErrorWhateverTheCode) {
  CErrorTreeNode node;
  // The formatted result is empty, so code 5 is dropped and reads back as 0.
  node.SetLastError(5, "%s", "");
  int code = 99;
  EXPECT_FALSE(node.HasError());
  EXPECT_STREQ("", node.GetErrorText(&code));
  EXPECT_EQ(0, code);
}

TEST(ErrorNodeTest, ClearedNodeCopiesAsCleared) {
  CErrorTreeNode source;
  source.SetLastError(-3, "Connection to DB failed");
  source.ClearLastError();
  int code = 1;
  EXPECT_FALSE(source.HasError());
  EXPECT_STREQ("", source.GetErrorText(&code));
  EXPECT_EQ(0, code);

  CErrorTreeNode copy;
  // Gives the target an error of its own, so copying a cleared node must erase it rather than do
  // nothing.
  copy.SetLastError(-1, "old");
  copy.SetErrorFromNode(&source);
  EXPECT_FALSE(copy.HasError());
  EXPECT_STREQ("", copy.GetErrorText(&code));
}

TEST(ErrorNodeTest, CopyOfAnErrorIsExactAndIndependent) {
  CErrorTreeNode source;
  source.SetLastError(1064, "You have an error in your SQL syntax");
  CErrorTreeNode copy;
  copy.SetErrorFromNode(&source);
  // Would show through in the copy if both nodes shared one text.
  source.SetLastError(-1, "changed later");
  int code = 0;
  EXPECT_STREQ("You have an error in your SQL syntax", copy.GetErrorText(&code));
  EXPECT_EQ(1064, code);
}

TEST(ErrorNodeTest, GetErrorIsBoundedByTheBuffer) {
  CErrorTreeNode node;
  node.SetLastError(-1, "abcdef");
  char one[1] = {'z'};
  int code = 0;
  EXPECT_TRUE(node.GetError(&code, one, sizeof(one)));
  EXPECT_EQ('\0', one[0]);
  EXPECT_EQ(-1, code);

  // Room for three characters and the terminator: "abcdef" becomes "abc", and the call still
  // returns true.
  char four[4];
  EXPECT_TRUE(node.GetError(nullptr, four, sizeof(four)));
  EXPECT_STREQ("abc", four);
}

TEST(ErrorNodeTest, TextIsNeverTakenAsAFormat) {
  CErrorTreeNode source;
  // Formatting the stored text a second time would make its %s and %n use arguments that were
  // never passed.
  source.SetLastError(-1, "%s", "100%s %n %x");
  char buffer[64];
  ASSERT_TRUE(source.GetError(nullptr, buffer, sizeof(buffer)));
  EXPECT_STREQ("100%s %n %x", buffer);
}

}  // namespace
