#ifndef QV_BENCH_WIRE_CLIENT_H
#define QV_BENCH_WIRE_CLIENT_H
/* The least client of the service messaging wire protocol (docs/wire-protocol.md), in C: connect
 * to a service's socket by path, check the peer, send one request frame, read frames until the
 * reply to it. It keeps nothing but the bytes: it is the floor a client built on property-list
 * values is measured against. Used by bench/wire_client.c and the benchmarks. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { QVW_HEADER_SIZE = 28 };

/* A frame as it came off the socket: header and body, in one growing buffer. */
struct qvw_frame {
  uint8_t* bytes;
  size_t size; /* header plus body */
  size_t capacity;
};

/* Connects to the stream socket at path and checks that its listener runs as root or as this
 * process's effective user. The socket, or -1 with errno set (EPERM for a stranger's). */
int qvw_connect(const char* path);

/* The request frame of the report command, {"Command": "VorlixReport_Profiles",
 * "LocBundlePath": bundle}, with message id `id`, into frame. 0, or -1 when it does not fit. */
int qvw_report_request(const char* bundle, uint64_t id, struct qvw_frame* frame);

/* Sends request (a whole frame, whose message id is at its offset 12) on fd and reads frames
 * until the one whose reply-to is that id, which is left in reply. Frames that answer other ids
 * are skipped. 0, or -1 with errno set: EPROTO for a frame that breaks the protocol's header
 * rules (magic, version, reserved bytes, a zero message id, a body over 16 MiB, descriptors),
 * ECONNRESET when the service hung up. */
int qvw_exchange(int fd, const struct qvw_frame* request, struct qvw_frame* reply);

/* Reads one whole frame from fd into frame; the same returns as qvw_exchange. */
int qvw_read_frame(int fd, struct qvw_frame* frame);

/* Sends all of the bytes on the socket fd, going on after short writes and signals, never
 * raising SIGPIPE. 0, or -1 with errno set. */
int qvw_send_all(int fd, const void* bytes, size_t size);

void qvw_frame_free(struct qvw_frame* frame);

uint64_t qvw_get64(const uint8_t* p);
void qvw_put64(uint8_t* p, uint64_t value);

#ifdef __cplusplus
}
#endif

#endif
