// Files made ahead of need for a writer that makes many spool entries (the
// SMTP listener): threads of their own keep a few new files ready in the
// spool directory, without a name, and an entry's file then costs only the
// link under its name. Where the file system passes over many recently
// freed inodes to find a new one, making a file is the dearest step of
// accepting a message; here it happens beside the event loop, and outside
// the directory's lock, so that the loop's links and the syncer's renames
// in the spool do not wait behind it. Nothing of this is ever seen in the
// spool: a file not yet taken has no name, and goes with the program.
#pragma once

#include <cstddef>
#include <string>

// Starts keeping `count` unnamed files ready in the directory `nativeDir`.
// False when the system makes no unnamed files there or no thread starts;
// files are then made where they are needed, as before.
bool StartSpareFiles(const std::string& nativeDir, std::size_t count);
// Stops the threads and lets the files not taken go.
void StopSpareFiles();
// A new file, open for writing, linked exclusively as `native` (a native
// path; the spares of its directory are taken), its times set to now: -1 with errno EEXIST when
// the name exists, -1 with errno ENOENT when no spare was ready or the link
// could not be made otherwise (the caller then creates the file itself).
int LinkSpareFile(const std::string& native);
// Spares ready now (for tests).
std::size_t SpareFilesReady();
