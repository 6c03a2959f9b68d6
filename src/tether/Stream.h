#pragma once
// An in-memory byte stream with a position, the content of stream resources
// and of the streams that travel between profiles. It is not synchronised by
// itself: a stream that two threads can reach (a resource's stream that a
// peer reads while the program refills it) is used under its Lock(), and
// whoever copies it whole holds that lock for the whole copy.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace tether {

enum class TSeekOrigin { Beginning, Current, End };

class TStream {
 public:
  TStream() = default;
  explicit TStream(std::vector<std::uint8_t> ABytes) : FBytes(std::move(ABytes)) {}
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  std::size_t Size() const { return FBytes.size(); }
  // Shrinking moves the position back to the new end; growing fills with zeros.
  void SetSize(std::size_t NewSize);
  std::size_t Position() const { return FPosition; }
  void SetPosition(std::size_t NewPosition) { FPosition = NewPosition; }
  // A position past the end is allowed (the next write fills the gap with
  // zeros); one before the start throws std::out_of_range.
  std::size_t Seek(std::int64_t Offset, TSeekOrigin Origin = TSeekOrigin::Beginning);

  // Reads up to Count bytes from the position; returns how many were read.
  std::size_t Read(void* Buffer, std::size_t Count);
  // Writes Count bytes at the position, growing the stream as needed.
  std::size_t Write(const void* Buffer, std::size_t Count);
  void Clear();

  const std::vector<std::uint8_t>& Bytes() const { return FBytes; }
  std::mutex& Lock() { return FLock; }

 private:
  std::vector<std::uint8_t> FBytes;
  std::size_t FPosition = 0;
  std::mutex FLock;
};

}  // namespace tether
