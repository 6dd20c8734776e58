#pragma once

// The part of crash capture that runs inside a crash: the fatal-signal handler and the
// terminate handler, with the async-signal-safe formatting and writing of a record. Everything
// that needs memory is handed over beforehand in a Setup; the signal handler then only formats
// into static buffers and calls open/write/fsync/rename/close. CrashReporting is its only user;
// the formatting pieces are declared here for the tests.

#include <time.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace tavremul::CrashCapture {

// What the handlers need, made in normal context.
struct Setup {
    std::filesystem::path crashFolder;  // absolute; made (0700, with parents) by the first record
    std::filesystem::path offMarker;    // while it exists nothing is written
    std::string prefix;   // the record's fixed members: a JSON object without its closing brace
    std::string suffix;   // the random part of the file name
    std::string program;  // the main program's name in stack lines
};

// Makes `setup` the one the handlers use from now on (the previous one stays valid for a handler
// that is reading it). False, and nothing is written by the handlers, when a path or the prefix
// does not fit their buffers.
bool prepare(const Setup& setup);

// Writes the record of an uncaught exception in normal context: type, message and stack as the
// terminate handler found them. True when the record was written (the SIGABRT that follows then
// writes none).
using ExceptionRecorder = bool (*)(const std::string& type, const std::string& message,
                                   const std::string& stack);

// Installs, once per process, the handlers of SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGTRAP (on an alternate stack for the calling thread) and the terminate handler.
void installHandlers(ExceptionRecorder recorder);

// ---- async-signal-safe pieces ----

// "SIGABRT", "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE" or "SIGTRAP"; nullptr for other signals.
const char* fatalSignalName(int signal);

// A UTC time as "yyyyMMddHHmmssSSS" (17 characters and a NUL).
void formatFileTime(const timespec& time, char out[18]);
// A UTC time as "yyyy-MM-ddTHH:mm:ss.SSSZ" (24 characters and a NUL).
void formatIsoTime(const timespec& time, char out[25]);

// One line per return address, "module(+0xoffset) [0xaddress]" (only "[0xaddress]" when the
// address lies in no loaded object; `program` names the main program), joined by "\n"; whole
// lines only, at most `capacity` bytes. Returns the length written.
std::size_t formatFrames(void* const* frames, int count, const char* program, char* out,
                         std::size_t capacity);

// Writes a complete record into the prepared crash folder under the name of `time`: a temporary
// file first, flushed, then renamed; then the folder keeps its newest CrashReporting::maxRecords.
// False when the off marker exists, nothing is prepared or a call fails (the temporary file is then
// removed).
bool writeRecordFile(const char* data, std::size_t size, const timespec& time);

}  // namespace tavremul::CrashCapture
