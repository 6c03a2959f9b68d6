/*
 * Checks TStream as a growable byte buffer with one position. Writes overwrite and then extend
 * from the position, reads stop at the size, and shrinking pulls the position back. Seeks that
 * would land before zero throw and leave the position where it was. ReadAll returns the whole
 * content from the start, whatever the position.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tether/Stream.h"

namespace tether {
namespace {

std::string ReadAll(TStream& stream) {
  std::string text(stream.Size(), '\0');
  stream.Seek(0);
  text.resize(stream.Read(text.data(), text.size()));
  return text;
}

TEST(Stream, WritesOverwriteAndGrowFromThePosition) {
  TStream stream;
  stream.Write("hello", 5);
  stream.Seek(-2, TSeekOrigin::End);
  stream.Write("p!", 2);
  EXPECT_EQ(ReadAll(stream), "help!");
  // Two past the end of five bytes: the write lands at index 7, and indexes 5 and 6 are filled
  // with zero bytes, so the size becomes 8.
  stream.Seek(2, TSeekOrigin::End);
  stream.Write("x", 1);
  EXPECT_EQ(ReadAll(stream), std::string("help!\0\0x", 8));
}

TEST(Stream, ReadsStopAtTheEnd) {
  TStream stream(std::vector<std::uint8_t>{'a', 'b', 'c'});
  char buffer[8] = {};
  stream.Seek(1);
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 2u);
  EXPECT_EQ(std::string(buffer, 2), "bc");
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
  stream.Seek(10);
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
}

TEST(Stream, ShrinkingPullsThePositionBack) {
  TStream stream(std::vector<std::uint8_t>(10, 7));
  stream.Seek(0, TSeekOrigin::End);
  stream.SetSize(4);
  EXPECT_EQ(stream.Position(), 4u);
  stream.Clear();
  EXPECT_EQ(stream.Size(), 0u);
  EXPECT_EQ(stream.Position(), 0u);
}

TEST(Stream, SeekingBeforeTheStartThrows) {
  TStream stream(std::vector<std::uint8_t>(3, 0));
  stream.Seek(2);
  EXPECT_THROW(stream.Seek(-3, TSeekOrigin::Current), std::out_of_range);
  // The most negative offset is refused too, and neither failed seek moves the position off 2.
  EXPECT_THROW(stream.Seek(std::numeric_limits<std::int64_t>::min(), TSeekOrigin::End), std::out_of_range);
  EXPECT_EQ(stream.Position(), 2u);
  EXPECT_EQ(stream.Seek(-3, TSeekOrigin::End), 0u);
}

}  // namespace
}  // namespace tether
