// The file layer. Suite paths keep their DOS form ("C:\\MAIL\\SPOOL"): a
// backslash is a separator, a drive letter maps to a drive root directory,
// a POSIX absolute path is taken as it is, a relative path is relative to
// the current directory. Every component is found without regard to case:
// the name as given is tried first, then the directory is scanned and the
// first matching entry wins; a new file gets the case given.
// Text-mode files are DOS text files: writing "\n" puts CR LF on disk and
// reading turns CR LF back into "\n"; offsets are byte offsets on disk.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

// Root directory of drive `letter` (default: drive C is
// $XDG_DATA_HOME/ws_orvex/drive_c, ~/.local/share/ws_orvex/drive_c; other
// drives are siblings drive_d, ... of drive C's root). An empty root given
// to SetDriveRoot restores the default.
void SetDriveRoot(char letter, const std::string& root);
std::string GetDriveRoot(char letter);

// The native path for a suite path, with existing components matched
// without regard to case.
std::string NativePath(const char* path);

struct DFILE;
// Modes as fopen: "r", "w", "a", "r+", "w+", "a+", each optionally with "b"
// (no line-end translation); "x" added to "w" makes the create exclusive.
DFILE* dfopen(const char* path, const char* mode);
// A stream on descriptor `fd` (which it then owns), modes as dfopen.
DFILE* dfdopen(int fd, const char* mode);
int dfclose(DFILE* f);
// Reads a line as fgets: at most n-1 characters, keeps the "\n".
char* dfgets(char* buf, int n, DFILE* f);
int dfgetc(DFILE* f);
int dfputs(const char* s, DFILE* f);
int dfputc(int c, DFILE* f);
int dfprintf(DFILE* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::size_t dfread(void* buf, std::size_t size, std::size_t n, DFILE* f);
std::size_t dfwrite(const void* buf, std::size_t size, std::size_t n, DFILE* f);
long dftell(DFILE* f);
int dfseek(DFILE* f, long offset, int whence);
int dfeof(DFILE* f);
int dferror(DFILE* f);
int dfflush(DFILE* f);
// Flushes and fsyncs; 0 on success.
int dfsync(DFILE* f);
int dfileno(DFILE* f);  // -1 for a stream in memory
// A text stream written into memory rather than a file: the same line-end
// translation, dftell, dfseek and dftruncate as a file stream (it is never
// read, and dfsync fails on it). A writer keeps a small file there while
// it is written and decides at its end where the bytes go.
DFILE* dfmemopen();
// The bytes of a stream in memory, as they would be on disk (a caller may
// take them before it closes the stream); nullptr for a stream on a file.
std::string* dfmembytes(DFILE* f);
// Cuts the stream's file (or memory) to `size` bytes; the position is left
// where it was. 0 on success.
int dftruncate(DFILE* f, long size);
// Moves a stream in memory to the new file open for writing on `fd` (which
// the stream then owns): its bytes are written there and later writes go
// to the file, at the same position. 0 on success; on failure the stream
// stays in memory and `fd` is the caller's.
int dfspill(DFILE* f, int fd);

// What tells one version of a file from the next, for caches of files that
// are read often and change seldom: the inode, size and change times. A
// version changed within the last two seconds is not "settled": a change
// in the same tick of the file system's clock could keep every field, so a
// cache must read such a file again.
struct FileVersion {
  unsigned long long dev = 0, ino = 0;
  long long size = -1;
  long long mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  bool settled = false;
};
// The version of the file at native path `native`; false when it is absent.
bool GetFileVersion(const std::string& native, FileVersion* v);
// True when `cached` is settled and `now` is the same version.
bool SameSettledVersion(const FileVersion& cached, const FileVersion& now);

// When a cache last looked at its file's version. Caches of files that
// every message consults (the settings, the user list, the system log) look
// at most once a second: a change by another program is seen within a
// second, and at once after ForgetFileLooks.
struct FileLook {
  long long atMs = -1;  // monotonic milliseconds; -1: never looked
  unsigned epoch = 0;
};
// A look made now.
FileLook LookNow();
// True when `look` was made less than a second ago and no ForgetFileLooks
// came since.
bool LookedRecently(const FileLook& look);
// Every cache looks at its file again at its next use (a reload, a
// program's own write of a file, a repair of the installation).
void ForgetFileLooks();

bool FileExists(const char* path);
bool DirExists(const char* path);
// Size in bytes, -1 when absent.
long FileSize(const char* path);
// Time of last modification, -1 when absent.
std::time_t FileTime(const char* path);
int FileRename(const char* from, const char* to);  // 0 on success
int FileDelete(const char* path);                  // 0 on success
int FileTruncate(const char* path, long size);     // 0 on success
int MakeDir(const char* path);                     // 0 on success
// Gives the owner read and write permission (0 on success).
int MakeWritable(const char* path);
// fsync of the directory that holds `path` (after a rename into it).
int SyncDirOf(const char* path);
// Writes all of `data` to descriptor `fd` (again after a signal or a short
// write); false when a write fails.
bool WriteAll(int fd, const std::string& data);
// Creates `path` only when it does not exist (one atomic step); returns an
// open descriptor or -1 (errno EEXIST when present).
int CreateExclusive(const char* path);
// New files are made 0600 and directories 0700, whatever the umask.
// Under directory `native` (the mail directory) dfopen, FileTruncate and
// MakeWritable follow no symbolic link in the last component of a path: such
// a file is refused (errno ELOOP), so a link planted as a mailbox, spool or
// lock file cannot make the suite read or write what it points to.
void SetNoFollowDir(const std::string& native);
// True when `path` itself is a symbolic link.
bool IsSymbolicLink(const char* path);

// DOS wildcard search: `pattern` is a directory and a name pattern with "*"
// and "?" ("C:\\MAIL\\SPOOL\\q*.*"); names compare without regard to case.
// Returns the matching file names (without directory), directories excluded.
std::vector<std::string> FindFiles(const char* pattern);
bool MatchDosWildcard(const char* pattern, const char* name);

// The current directory in suite form (a POSIX path).
std::string GetCurrentDir();
