/* Test-only stand-in for the modem-control lines of a pty.
 *
 * Ptys refuse TIOCMGET/TIOCMSET/TIOCMBIS/TIOCMBIC. When the environment variable
 * KAVREL_PTY_STATE names a file, this library answers those calls for pty slaves from that file
 * instead, so a program sees its RTS/DTR changes and the test can raise CTS/DSR/DCD/RING.
 * Without the variable, or for any other descriptor, every call goes to the C library.
 *
 * State file: one line per pty, "/dev/pts/<n> <TIOCM_* bits in decimal>", kept under flock().
 * The program may only change its output lines (RTS, DTR), as on real hardware; the test
 * writes the input lines. Use it linked into a test program or through LD_PRELOAD. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define OUTPUT_LINES (TIOCM_RTS | TIOCM_DTR)
#define STATE_MAX 8192

typedef int (*ioctl_fn)(int, unsigned long, ...);

static int real_ioctl(int fd, unsigned long request, void* arg) {
  static ioctl_fn next;
  if (!next)
    next = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, arg);
}

/* Unix98 pty slaves are character devices with majors 136 to 143. */
static int pty_slave_name(int fd, char* name, size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
    return 0;
  const unsigned maj = major(st.st_rdev);
  if (maj < 136 || maj > 143)
    return 0;
  snprintf(name, size, "/dev/pts/%u", (maj - 136) * 256 + minor(st.st_rdev));
  return 1;
}

/* The bits of `name` in the state text (0 when it has no line). */
static int find_bits(const char* buf, const char* name) {
  const size_t len = strlen(name);
  for (const char* line = buf; *line;) {
    if (strncmp(line, name, len) == 0 && line[len] == ' ')
      return atoi(line + len + 1);
    const char* end = strchr(line, '\n');
    if (!end)
      break;
    line = end + 1;
  }
  return 0;
}

static int read_all(int fd, char* buf) {
  ssize_t got = pread(fd, buf, STATE_MAX - 1, 0);
  if (got < 0)
    return -1;
  buf[got] = 0;
  return 0;
}

/* Rewrites the state with `name` set to `bits`, keeping every other line. */
static int write_bits(int fd, const char* buf, const char* name, int bits) {
  char out[STATE_MAX + 64];
  size_t used = 0;
  const size_t len = strlen(name);
  for (const char* line = buf; *line;) {
    const char* end = strchr(line, '\n');
    const size_t n = end ? (size_t)(end - line) : strlen(line);
    if (n && !(strncmp(line, name, len) == 0 && line[len] == ' ') && used + n + 1 < STATE_MAX) {
      memcpy(out + used, line, n);
      used += n;
      out[used++] = '\n';
    }
    line += n + (end ? 1 : 0);
  }
  used += snprintf(out + used, sizeof out - used, "%s %d\n", name, bits);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, out, used, 0) != (ssize_t)used)
    return -1;
  return 0;
}

static int modem_lines(const char* state, const char* name, unsigned long request, int* arg) {
  const int fd = open(state, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return -1;
  int result = -1;
  char buf[STATE_MAX];
  if (flock(fd, request == TIOCMGET ? LOCK_SH : LOCK_EX) == 0 && read_all(fd, buf) == 0) {
    int bits = find_bits(buf, name);
    if (request == TIOCMGET) {
      *arg = bits;
      result = 0;
    } else {
      const int out = *arg & OUTPUT_LINES;
      if (request == TIOCMSET)
        bits = (bits & ~OUTPUT_LINES) | out;
      else if (request == TIOCMBIS)
        bits |= out;
      else
        bits &= ~out;
      result = write_bits(fd, buf, name, bits);
    }
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
    const char* state = getenv("KAVREL_PTY_STATE");
    char name[64];
    if (state && *state && arg && pty_slave_name(fd, name, sizeof name))
      return modem_lines(state, name, request, (int*)arg);
  }
  return real_ioctl(fd, request, arg);
}

/* Lets a test ask whether the library is in its process. */
int kavrel_pty_shim_loaded(void) {
  return 1;
}
