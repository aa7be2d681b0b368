/* qv_ready_server: a Unix-socket service that answers every request with the same captured reply.
 *
 *   qv_ready_server SOCKET FRAME_FILE
 *
 * FRAME_FILE holds one whole reply frame (as qv_wire_client -f saves it). Each request frame on
 * any connection is answered with that frame, its message id renumbered per connection and its
 * reply-to set to the request's id: the least a service can do per request, the floor of a
 * service that builds its reply. One thread per connection. Prints "ready" on standard output
 * once it listens; SIGTERM or SIGINT removes the socket and ends it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "bench/WireClient.h"

static uint8_t* gReply;
static size_t gReplySize;

static void* Serve(void* argument) {
  const int fd = (int)(intptr_t)argument;
  struct qvw_frame request = {0};
  uint8_t header[QVW_HEADER_SIZE];
  memcpy(header, gReply, QVW_HEADER_SIZE);
  uint64_t id = 0;
  while (qvw_read_frame(fd, &request) == 0) {
    if (qvw_get64(request.bytes + 20) != 0) continue;  // not a request
    qvw_put64(header + 12, ++id);
    memcpy(header + 20, request.bytes + 12, 8);
    struct iovec parts[2] = {{header, QVW_HEADER_SIZE},
                             {gReply + QVW_HEADER_SIZE, gReplySize - QVW_HEADER_SIZE}};
    struct msghdr message = {.msg_iov = parts, .msg_iovlen = 2};
    size_t left = gReplySize;
    while (left > 0) {
      const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) goto done;
      left -= (size_t)n;
      size_t sent = (size_t)n;
      while (message.msg_iovlen > 0 && sent >= message.msg_iov[0].iov_len) {
        sent -= message.msg_iov[0].iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      }
      if (message.msg_iovlen > 0) {
        message.msg_iov[0].iov_base = (uint8_t*)message.msg_iov[0].iov_base + sent;
        message.msg_iov[0].iov_len -= sent;
      }
    }
  }
done:
  qvw_frame_free(&request);
  close(fd);
  return NULL;
}

static void* Accept(void* argument) {
  const int listener = (int)(intptr_t)argument;
  pthread_attr_t detached;
  pthread_attr_init(&detached);
  pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  for (;;) {
    const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        usleep(1000);
        continue;
      }
      return NULL;
    }
    pthread_t thread;
    if (pthread_create(&thread, &detached, Serve, (void*)(intptr_t)fd) != 0) close(fd);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: qv_ready_server SOCKET FRAME_FILE\n");
    return 2;
  }
  const int file = open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (file < 0 || fstat(file, &info) != 0 || info.st_size < QVW_HEADER_SIZE) {
    fprintf(stderr, "qv_ready_server: %s: not a frame\n", argv[2]);
    return 1;
  }
  gReplySize = (size_t)info.st_size;
  gReply = malloc(gReplySize);
  if (gReply == NULL || read(file, gReply, gReplySize) != (ssize_t)gReplySize) return 1;
  close(file);

  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof address.sun_path) return 1;
  strcpy(address.sun_path, argv[1]);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(argv[1]);
  if (listener < 0 || bind(listener, (const struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 512) != 0) {
    fprintf(stderr, "qv_ready_server: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  // Accepting runs on a thread of its own; the main thread waits for the signal to stop.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);
  pthread_t acceptor;
  if (pthread_create(&acceptor, NULL, Accept, (void*)(intptr_t)listener) != 0) return 1;
  printf("ready\n");
  fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  unlink(argv[1]);
  return 0;
}
