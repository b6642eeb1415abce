// What the terminal and line-mode PCs take from the host system: whole writes to a file
// descriptor, the keyboard's raw mode with its restore on every way out, the clock and sleeping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/pc/pc_services.h"

// Writes all bytes, retrying after interruptions and partial writes. Gives up on other errors;
// once a reader has gone away (EPIPE), nothing more is written to that descriptor.
void WriteAll(int fd, const char* data, size_t length);

// Called first thing: descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that no
// file opened later takes their place; SIGPIPE is ignored, so that a reader of standard output
// that quits early ends nothing but the output; so is SIGXFSZ, so that a file size limit fails a
// write instead of ending the run.
void PrepareStandardStreams();

// A file that the process removes when a signal ends it (SIGINT, SIGTERM, SIGHUP, SIGQUIT):
// a report being written. nullptr: none. The text is copied.
void SetSignalRemovePath(const char* path);

// Standard input as a raw keyboard: no line editing, no echo, Ctrl-C still a signal, Ctrl-Z a
// plain key. The saved modes come back at LeaveRawKeyboard, at process exit and on the signals
// SIGINT, SIGTERM, SIGHUP and SIGQUIT (which then end the process as they would have).
// Returns false when standard input is not a terminal.
bool EnterRawKeyboard();
void LeaveRawKeyboard();

// Bytes written to standard output when the process ends by a signal (e.g. the colour reset).
// The text must stay valid for the whole run.
void SetSignalRestoreBytes(const char* bytes);

// The terminal's size as standard output sees it; false when it is no terminal.
bool TerminalSize(int* rows, int* columns);

// Watches for changes of the terminal's size (SIGWINCH). Returns a descriptor that becomes
// readable after a change, for a wait on keys to end on; -1 when the watch cannot be set up.
int WatchTerminalSize();
// True once after each change of size since the last call; makes the descriptor quiet again.
bool TakeTerminalSizeChange();

DosDate HostDate();
DosTime HostTime();
void SleepMicroseconds(uint32_t microseconds);
