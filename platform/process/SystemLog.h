#pragma once
// The system log: one entry per call.
//
// WriteSystemLog forwards to the backend in place (Backend<SystemLog>), which is the Linux one
// unless a test has put a fake there. It may be called from any thread and never fails; a line the
// log cannot take is counted, and the count told in the next line it takes.

#include <string_view>

namespace qv::platform {

class SystemLog {
 public:
  virtual ~SystemLog() = default;

  virtual void Write(std::string_view line) = 0;

  // The Linux backend, made once and never torn down. It sends the datagram
  // "<13>name[pid]: line" (user facility, notice level) to the socket RootedPath("/dev/log"), and
  // writes "YYYY-MM-DD hh:mm:ss.mmm name[pid:tid] line\n" (local time) to standard error in one
  // write. A line longer than the socket takes in one datagram is cut there, at a UTF-8 character
  // boundary; standard error still gets all of it. A log reader that has fallen behind is waited
  // for up to 100 ms; once a wait has run out, lines go without waiting until the log takes one
  // again. Lines the log refused are counted, and the next datagram it takes begins
  // "(N lines dropped) ". A missing log socket (or a socket file no reader is bound to) drops the
  // datagram without waiting or counting; a socket made later is reached by the next line. A
  // QV_ROOT so deep that the socket path does not fit a socket address leaves out every datagram.
  static SystemLog& Real();
};

// Hands the whole `line` to the system log as one entry, escaped (platform/values/Utf8.h): a
// control character or a byte that is not UTF-8 never reaches the log or a terminal, and a
// newline never starts an entry of its own. No character of it is read as a format directive;
// nothing else is added to it but the log's own prefix.
void WriteSystemLog(std::string_view line);

}  // namespace qv::platform
