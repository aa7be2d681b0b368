#pragma once
// Included by exactly one source of a program that can sound the alert, and seen by the
// ThreadSanitizer only there: its runtime, first in a sanitized program's list of libraries, finds
// its own empty default before any shared library's, so a program whose desktop code is in a
// shared library includes this in its own main source.
//
// The sound server's client library is not built for ThreadSanitizer: the atomics by which it
// hands its objects between its own threads are invisible to it, so they read as races. Its locks
// are still seen (so no called_from_lib), and races in our code or other libraries still count.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:libpulse\n"; }
#endif
