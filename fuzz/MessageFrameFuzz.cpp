// Any bytes through the service frame reader, as they would arrive on a socket: every frame the
// reader takes must encode again to the very same bytes (the format has one encoding per value),
// and a frame it rejects must be rejected whole. The first byte of the input splits it into two
// reads, so frames that straddle reads are covered too. No descriptors travel with the input, so
// frames that name any are malformed.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/messaging/FrameIO.h"
#include "platform/messaging/WireFormat.h"

using namespace qv::platform;

namespace {

void CheckReencodes(const Message& message, const wire::FrameHeader& header,
                    const std::uint8_t* frame, std::size_t size) {
  std::vector<std::uint8_t> again;
  std::vector<int> fds;
  if (!wire::EncodeFrame(message, header.messageId, header.replyTo, again, fds)) std::abort();
  if (again.size() != size || !std::equal(again.begin(), again.end(), frame)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Straight through the decoder: one whole frame.
  {
    std::vector<qv::OwnedFd> none;
    wire::FrameHeader header;
    const qv::Expected<Message> message = wire::DecodeFrame({data, size}, none, header);
    if (message) CheckReencodes(*message, header, data, size);
    if (!message && message.error().empty()) std::abort();
  }

  // Through a socket, as the reader sees it: possibly several frames, in two writes.
  if (size < 1 || size > (1u << 16)) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  const std::size_t split = std::min<std::size_t>(data[0], size - 1);
  const std::uint8_t* bytes = data + 1;
  const std::size_t length = size - 1;
  wire::FrameReader reader;
  std::size_t consumed = 0;  // bytes of whole frames taken so far
  bool done = false;
  for (const auto& [from, to] : {std::pair{std::size_t{0}, std::min(split, length)},
                                 std::pair{std::min(split, length), length}}) {
    if (done || from == to) continue;
    if (::send(pair[0], bytes + from, to - from, MSG_NOSIGNAL) != static_cast<ssize_t>(to - from))
      break;
    if (const wire::FrameReader::Result filled = reader.Fill(pair[1]);
        !filled && filled.error().failure == wire::FrameReader::Failure::Malformed)
      break;
    for (;;) {
      wire::FrameHeader header;
      Message message;
      const auto status = reader.Next(header, message);
      if (status && *status == wire::FrameReader::Status::Frame) {
        const std::size_t frameSize = wire::kHeaderSize + header.bodyLength;
        CheckReencodes(message, header, bytes + consumed, frameSize);
        consumed += frameSize;
        continue;
      }
      if (!status) done = true;
      break;
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}
