#define _GNU_SOURCE
#include "bench/WireClient.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { kMaxBody = 16 << 20 };

static const uint8_t kMagic[4] = {0x51, 0x56, 0x4D, 0x46};

uint64_t qvw_get64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

void qvw_put64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(value >> (8 * i));
}

static void put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(value >> (8 * i));
}

static uint32_t get32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int reserve(struct qvw_frame* frame, size_t size) {
  if (size <= frame->capacity) return 0;
  size_t capacity = frame->capacity ? frame->capacity : 4096;
  while (capacity < size) capacity *= 2;
  uint8_t* grown = realloc(frame->bytes, capacity);
  if (grown == NULL) return -1;
  frame->bytes = grown;
  frame->capacity = capacity;
  return 0;
}

void qvw_frame_free(struct qvw_frame* frame) {
  free(frame->bytes);
  frame->bytes = NULL;
  frame->size = frame->capacity = 0;
}

int qvw_connect(const char* path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(address.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct ucred peer;
  socklen_t size = sizeof peer;
  if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (peer.uid != 0 && peer.uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

static size_t put_text(uint8_t* p, const char* text, size_t length) {
  put32(p, (uint32_t)length);
  memcpy(p + 4, text, length);
  return 4 + length;
}

int qvw_report_request(const char* bundle, uint64_t id, struct qvw_frame* frame) {
  static const char kCommand[] = "VorlixReport_Profiles";
  const size_t bundleLength = strlen(bundle);
  if (bundleLength > 4096) return -1;
  const size_t body =
      5 + (4 + 7) + (1 + 4 + sizeof kCommand - 1) + (4 + 13) + (1 + 4 + bundleLength);
  if (reserve(frame, QVW_HEADER_SIZE + body) != 0) return -1;
  uint8_t* p = frame->bytes;
  memcpy(p, kMagic, 4);
  p[4] = 1;
  p[5] = p[6] = p[7] = 0;
  put32(p + 8, (uint32_t)body);
  qvw_put64(p + 12, id);
  qvw_put64(p + 20, 0);
  p += QVW_HEADER_SIZE;
  *p++ = 0x01;  // a dictionary of two entries
  put32(p, 2);
  p += 4;
  p += put_text(p, "Command", 7);
  *p++ = 0x03;
  p += put_text(p, kCommand, sizeof kCommand - 1);
  p += put_text(p, "LocBundlePath", 13);
  *p++ = 0x03;
  p += put_text(p, bundle, bundleLength);
  frame->size = (size_t)(p - frame->bytes);
  return 0;
}

int qvw_send_all(int fd, const void* bytes, size_t size) {
  const uint8_t* p = bytes;
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

static int read_exactly(int fd, uint8_t* into, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = ECONNRESET;
      return -1;
    }
    into += n;
    size -= (size_t)n;
  }
  return 0;
}

int qvw_read_frame(int fd, struct qvw_frame* frame) {
  if (reserve(frame, QVW_HEADER_SIZE) != 0) return -1;
  if (read_exactly(fd, frame->bytes, QVW_HEADER_SIZE) != 0) return -1;
  const uint8_t* h = frame->bytes;
  const uint32_t body = get32(h + 8);
  if (memcmp(h, kMagic, 4) != 0 || h[4] != 1 || h[5] != 0 || h[6] != 0 || h[7] != 0 ||
      body > kMaxBody || qvw_get64(h + 12) == 0) {
    errno = EPROTO;
    return -1;
  }
  if (reserve(frame, QVW_HEADER_SIZE + (size_t)body) != 0) return -1;
  if (read_exactly(fd, frame->bytes + QVW_HEADER_SIZE, body) != 0) return -1;
  frame->size = QVW_HEADER_SIZE + (size_t)body;
  return 0;
}

int qvw_exchange(int fd, const struct qvw_frame* request, struct qvw_frame* reply) {
  if (qvw_send_all(fd, request->bytes, request->size) != 0) return -1;
  const uint64_t id = qvw_get64(request->bytes + 12);
  for (;;) {
    if (qvw_read_frame(fd, reply) != 0) return -1;
    if (qvw_get64(reply->bytes + 20) == id) return 0;
  }
}
