// Opening the files that settings name (NET.CFG, directory files, password files) so that a
// FIFO, a device or a socket put in their place is refused at once instead of blocking the run.
#pragma once

#include <cstddef>
#include <string>

// Opens path for reading, without blocking, and keeps the descriptor only when it is a regular
// file. Returns the descriptor (close-on-exec, blocking again), or -1 with *why saying what the
// path is instead ("a FIFO, not a regular file") or why it could not be opened (strerror).
int OpenRegularFile(const std::string& path, std::string* why);

// Reads a regular file whole, up to maxBytes (one more byte makes it too large). False with *why
// as OpenRegularFile says it, or "too large", or the read's error.
bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string* text, std::string* why);
