#pragma once
// The frame format spoken over service sockets (docs/wire-protocol.md is its full description).
//
// A frame is a 28-byte header followed by a body that encodes one message. All integers are
// little-endian. Header:
//   offset  size  field
//   0       4     magic "QVMF" (0x51 0x56 0x4D 0x46)
//   4       1     version, 1
//   5       1     descriptor count: how many descriptors travel with this frame (SCM_RIGHTS)
//   6       2     reserved, 0
//   8       4     body length in bytes
//   12      8     message id, not 0, chosen by the sender
//   20      8     reply-to: the id of the message this frame answers, or 0
//
// Everything that comes from a peer is untrusted: the decoder checks every limit below before it
// allocates for it, and any fault (bad header, truncated body, unknown tag, invalid UTF-8, a key
// given twice, trailing bytes, a descriptor index out of range or used twice, a descriptor left
// unused, a limit passed) makes the whole frame malformed. It never reads past the span given,
// and every descriptor handed to it ends up in the message or closed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/messaging/Message.h"
#include "platform/values/Expected.h"
#include "platform/values/OwnedFd.h"

namespace qv::platform::wire {

inline constexpr std::uint8_t kMagic[4] = {'Q', 'V', 'M', 'F'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 28;

// Limits, the same for sender and receiver.
inline constexpr std::uint32_t kMaxBodySize = 16u << 20;         // bytes of one frame's body
inline constexpr std::size_t kMaxDepth = 128;                    // nesting of containers; root is 1
inline constexpr std::size_t kMaxValues = std::size_t{1} << 20;  // values in one frame
inline constexpr std::size_t kMaxDescriptors = 32;               // descriptors with one frame

// Why a frame is malformed when it names a descriptor (tags 0x10, 0x11) yet carries none.
inline constexpr std::string_view kDescriptorValueWithoutDescriptors =
    "a descriptor value in a frame that carries no descriptors";

// Value tags.
enum class Tag : std::uint8_t {
  Dictionary = 0x01,  // u32 count, then count times: u32 key length, key (UTF-8), value
  Array = 0x02,       // u32 count, then count values
  String = 0x03,      // u32 length, UTF-8 bytes
  Int32 = 0x04,       // i32
  Int64 = 0x05,       // i64
  UInt32 = 0x06,      // u32
  UInt64 = 0x07,      // u64
  Double = 0x08,      // IEEE 754 binary64
  False = 0x09,
  True = 0x0A,
  Null = 0x0B,
  Date = 0x0C,          // binary64 seconds since 2001-01-01 00:00:00 UTC
  Data = 0x0D,          // u32 length, bytes
  Uuid = 0x0E,          // 16 bytes
  Url = 0x0F,           // u32 length, UTF-8 bytes
  Descriptor = 0x10,    // u32 index into the frame's descriptors
  SharedMemory = 0x11,  // u32 index into the frame's descriptors, u64 size in bytes
};

struct FrameHeader {
  std::uint8_t descriptorCount = 0;
  std::uint32_t bodyLength = 0;
  std::uint64_t messageId = 0;
  std::uint64_t replyTo = 0;
};

// Reads the first kHeaderSize bytes of `bytes` (which must hold at least that many) into header.
// Fails with what is wrong with it: bad magic, another version, reserved bits set, a body or
// descriptor count over its limit, a body length or message id of 0.
Expected<void> ParseFrameHeader(std::span<const std::uint8_t> bytes, FrameHeader& header);

// Decodes a body. `descriptors` are the frame's descriptors in order; each is moved into the
// message that names it, and all that remain are closed before the call returns. Gives the
// message, or why not.
Expected<Message> DecodeBody(std::span<const std::uint8_t> body, std::vector<OwnedFd>& descriptors);

// Decodes exactly one whole frame, header and body, with its descriptors (closed on every path
// unless the message took them).
Expected<Message> DecodeFrame(std::span<const std::uint8_t> frame,
                              std::vector<OwnedFd>& descriptors, FrameHeader& header);

// Appends the frame of `message` to `frame`, and the descriptors it carries (borrowed from the
// message: valid while it lives) to `descriptors`. Why not, with `frame` and `descriptors` as
// they were, when the message cannot be sent: nothing, an error or connection object, a string,
// URL or key that is not UTF-8, a UUID not of 16 bytes, or a limit passed.
Expected<void> EncodeFrame(const Message& message, std::uint64_t messageId, std::uint64_t replyTo,
                           std::vector<std::uint8_t>& frame, std::vector<int>& descriptors);

// Appends the bytes that encode `message` inside a frame's body, as EncodeFrame writes them,
// the value standing at nesting `depth` of its frame (the body's root is 1): for a service that
// keeps parts of its replies encoded and joins them. The message must carry no descriptors.
// Why not, with `out` as it was, when it cannot be sent.
Expected<void> EncodeValue(const Message& message, std::size_t depth,
                           std::vector<std::uint8_t>& out);

// The header of a frame without descriptors whose body is `bodyLength` bytes.
void EncodeFrameHeader(std::uint32_t bodyLength, std::uint64_t messageId, std::uint64_t replyTo,
                       std::span<std::uint8_t, kHeaderSize> header);

}  // namespace qv::platform::wire
