/* qv_copy_fsync: copies a file into a folder as a careful installer at least must, and nothing
 * more: the bytes to a new file beside the target, fsync of it, a rename onto the target, fsync
 * of the folder.
 *
 *   qv_copy_fsync FILE FOLDER */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: qv_copy_fsync FILE FOLDER\n");
    return 2;
  }
  char bytes[1 << 16];
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  const int folder = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (in < 0 || folder < 0) return 1;
  char name[4096];
  snprintf(name, sizeof name, "%s", argv[1]);
  const char* base = basename(name);
  char temporary[4096];
  snprintf(temporary, sizeof temporary, ".%s.new", base);
  const int out = openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  for (;;) {
    const ssize_t n = read(in, bytes, sizeof bytes);
    if (n < 0) return 1;
    if (n == 0) break;
    if (write(out, bytes, (size_t)n) != n) return 1;
  }
  if (fsync(out) != 0 || close(out) != 0) return 1;
  if (renameat(folder, temporary, folder, base) != 0) return 1;
  return fsync(folder) == 0 ? 0 : 1;
}
