/*
 * Table tests for the two splitters. SplitText breaks at any single character of the separator
 * set, and SplitBy breaks only at the whole separator word. Both give no pieces for empty text. A
 * separator at the very end of the text adds no piece, while leading and inner empty pieces are
 * kept. An empty separator returns the text whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tether/Split.h"

namespace tether {
namespace {

using Pieces = std::vector<std::string>;

// One row: the input text, the separator handed to the splitter, and the pieces it must return in
// order.
struct SplitCase {
  std::string text;
  std::string separator;
  Pieces pieces;
};

TEST(Split, SplitTextFollowsTheSplittingRule) {
  // Worked row: "a||" gives "a" before the first bar and "" between the bars; the last bar ends
  // the text and opens nothing, so there are two pieces, not three.
  const SplitCase cases[] = {
      {"", "|", {}},
      {"a", "|", {"a"}},
      {"a|b", "|", {"a", "b"}},
      {"a|b|", "|", {"a", "b"}},
      {"a||b", "|", {"a", "", "b"}},
      {"|a", "|", {"", "a"}},
      {"|", "|", {""}},
      {"||", "|", {"", ""}},
      {"a||", "|", {"a", ""}},
      // Every character of the set separates on its own.
      {"a;b,c", ";,", {"a", "b", "c"}},
      {"a;,b", ";,", {"a", "", "b"}},
      {"abc", "", {"abc"}},
  };
  for (const SplitCase& c : cases) {
    // The message names the row, since a vector mismatch alone would not show which text and
    // separator failed.
    EXPECT_EQ(SplitText(c.text, c.separator), c.pieces) << '"' << c.text << "\" at \"" << c.separator << '"';
  }
}

// In "a#**##**#b" two adjacent words leave one empty piece. In "a#**#**#b" a second match would
// overlap the first, so "**#b" stays whole.
TEST(Split, SplitByTreatsTheSeparatorAsOneWord) {
  const SplitCase cases[] = {
      {"", "#**#", {}},
      {"a#**#b", "#**#", {"a", "b"}},
      {"a#**#", "#**#", {"a"}},
      {"#**#", "#**#", {""}},
      {"#**#a", "#**#", {"", "a"}},
      {"a#**##**#b", "#**#", {"a", "", "b"}},
      // Parts of the separator alone do not separate.
      {"a#*#b*c", "#**#", {"a#*#b*c"}},
      {"a#*#b#*#", "#*#", {"a", "b"}},
      {"x*_*y*z", "*_*", {"x", "y*z"}},
      // The search resumes after a separator, never inside it.
      {"a#**#**#b", "#**#", {"a", "**#b"}},
      {"abc", "", {"abc"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitBy(c.text, c.separator), c.pieces) << '"' << c.text << "\" at \"" << c.separator << '"';
  }
}

}  // namespace
}  // namespace tether
