/*
 * Implements the byte stream as a vector plus a position: writes grow the vector and reads stop at
 * its end. Seek checks for moving before the start and for overflow before it changes the
 * position.
 */
#include "tether/Stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace tether {

void TStream::SetSize(std::size_t NewSize) {
  FBytes.resize(NewSize);
  // After shrinking, the position is kept within the bytes; growing leaves it where it was.
  FPosition = std::min(FPosition, NewSize);
}

std::size_t TStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  std::size_t base = 0;
  switch (Origin) {
    case TSeekOrigin::Beginning: base = 0; break;
    case TSeekOrigin::Current: base = FPosition; break;
    case TSeekOrigin::End: base = FBytes.size(); break;
  }
  if (Offset < 0) {
    // Negating Offset + 1 keeps the smallest int64 from overflowing: an offset of -3 gives 2, plus
    // 1, so three bytes back.
    const auto back = static_cast<std::uint64_t>(-(Offset + 1)) + 1;
    if (back > base)
      throw std::out_of_range("Stream seek by " + std::to_string(Offset) + " from " + std::to_string(base) +
                              " goes before the start");
    FPosition = base - static_cast<std::size_t>(back);
  } else {
    const auto forward = static_cast<std::uint64_t>(Offset);
    if (forward > std::numeric_limits<std::size_t>::max() - base)
      throw std::out_of_range("Stream seek by " + std::to_string(Offset) + " overflows the position");
    FPosition = base + static_cast<std::size_t>(forward);
  }
  return FPosition;
}

std::size_t TStream::Read(void* Buffer, std::size_t Count) {
  // A position at or past the end, which SetPosition or Seek allow, reads nothing.
  if (FPosition >= FBytes.size()) return 0;
  const std::size_t n = std::min(Count, FBytes.size() - FPosition);
  if (n > 0) std::memcpy(Buffer, FBytes.data() + FPosition, n);
  FPosition += n;
  return n;
}

std::size_t TStream::Write(const void* Buffer, std::size_t Count) {
  if (Count == 0) return 0;
  if (Count > std::numeric_limits<std::size_t>::max() - FPosition)
    throw std::length_error("Stream write of " + std::to_string(Count) + " bytes overflows the position");
  const std::size_t end = FPosition + Count;
  // Resizing fills any gap between the old end and the position with zeros before the copy.
  if (end > FBytes.size()) FBytes.resize(end);
  std::memcpy(FBytes.data() + FPosition, Buffer, Count);
  FPosition = end;
  return Count;
}

void TStream::Clear() {
  FBytes.clear();
  FPosition = 0;
}

}  // namespace tether
