/*
 * Implements the shared helpers: a monotonic clock in seconds, a MiB conversion, read and write
 * loops that retry interrupted calls until the buffer is full or done, the one failure message,
 * and the progress line, which behaves differently when standard error is a terminal.
 */
#include "command_helpers.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "plugin.h"

namespace ost_host {

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double MiB(unsigned long long bytes) { return bytes / 1048576.0; }

std::string Text(const char* field, size_t size) { return Shown(std::string(field, strnlen(field, size))); }

ssize_t ReadFull(int fd, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buffer + got, size - got);
    // An interrupted read is retried, so a signal never cuts a block short.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // At end of input the bytes read so far are returned, which may be fewer than size, or 0.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool WriteFull(int fd, const char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int Failed(const char* what, const std::string& name, int rc) {
  fprintf(stderr, "ost-host: %s %s: %s\n", what, name.c_str(), StatusString(rc).c_str());
  return 1;
}

ProgressLine::ProgressLine() : terminal_(isatty(STDERR_FILENO) == 1) {}

void ProgressLine::Show(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (terminal_) fputs("\r", stderr);
  vfprintf(stderr, format, args);
  va_end(args);
  if (!terminal_) fputs("\n", stderr);
  // The line is left open only on a terminal; elsewhere each showing has already ended with a line
  // feed.
  open_ = terminal_;
}

void ProgressLine::End() {
  if (open_) fputs("\n", stderr);
  open_ = false;
}

}  // namespace ost_host
