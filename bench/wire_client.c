/* qv_wire_client: one report request to a service socket, its reply's bytes to standard output.
 *
 *   qv_wire_client [-n COUNT] [-f FRAME_FILE] [-q] SOCKET BUNDLE_PATH
 *
 * Sends COUNT report requests (1 unless given) one after another on one connection and writes
 * the body of each reply to standard output (-q: nowhere); -f saves the last reply's whole frame
 * to FRAME_FILE, as the ready-made server serves it. Exit status 0, or 1 with a line on standard
 * error. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench/WireClient.h"

static int write_out(int fd, const uint8_t* p, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  long count = 1;
  const char* frameFile = NULL;
  int quiet = 0;
  int option;
  while ((option = getopt(argc, argv, "n:f:q")) != -1) {
    if (option == 'n')
      count = strtol(optarg, NULL, 10);
    else if (option == 'f')
      frameFile = optarg;
    else if (option == 'q')
      quiet = 1;
    else
      return 2;
  }
  if (argc - optind != 2 || count < 1) {
    fprintf(stderr, "usage: qv_wire_client [-n COUNT] [-f FRAME_FILE] [-q] SOCKET BUNDLE_PATH\n");
    return 2;
  }
  const int fd = qvw_connect(argv[optind]);
  if (fd < 0) {
    fprintf(stderr, "qv_wire_client: %s: %s\n", argv[optind], strerror(errno));
    return 1;
  }
  struct qvw_frame request = {0}, reply = {0};
  for (long i = 1; i <= count; ++i) {
    if (qvw_report_request(argv[optind + 1], (uint64_t)i, &request) != 0 ||
        qvw_exchange(fd, &request, &reply) != 0) {
      fprintf(stderr, "qv_wire_client: request %ld: %s\n", i, strerror(errno));
      return 1;
    }
    if (!quiet && write_out(STDOUT_FILENO, reply.bytes + QVW_HEADER_SIZE,
                            reply.size - QVW_HEADER_SIZE) != 0) {
      fprintf(stderr, "qv_wire_client: standard output: %s\n", strerror(errno));
      return 1;
    }
  }
  close(fd);
  qvw_frame_free(&request);
  int status = 0;
  if (frameFile != NULL) {
    const int out = open(frameFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || write_out(out, reply.bytes, reply.size) != 0 || close(out) != 0) {
      fprintf(stderr, "qv_wire_client: %s: %s\n", frameFile, strerror(errno));
      status = 1;
    }
  }
  qvw_frame_free(&reply);
  return status;
}
