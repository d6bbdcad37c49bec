// Spool queue entries: a header file QHDRnnnn.ext (envelope: Q body path,
// S sender, R recipients, then the "+delivered" records of a processing)
// and a body file DBDYnnnn.ext in the spool directory. An entry appears
// whole or not at all: while it is written its header carries a name that
// the queue search "q*.*" does not match, and it is renamed into place only
// after both files are on stable storage. The writer (the listener, the
// composer) and the reader (queue processing) of the format both live here;
// these functions return what they found and leave logging to the caller.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/winapi.h"

// The longest value of a header line: readers take a line in pieces of
// this many characters after the type letter, so the rest of a longer one
// would be read as a line of its own.
constexpr std::size_t SPOOL_VALUE_MAX = 143;

struct SpoolEntry {
  unsigned number = 0;     // the entry number N (low 16 bits)
  Text<144> hdrname;       // final header path, "%s\\QHDR%04X.%s"
  Text<144> bdyname;       // body path, "%s\\DBDY%04X.%s"
  Text<144> newname;       // header path while being written, "%s\\nHDR%04X.%s"
  DFILE* hdrfp = nullptr;  // open text file while being written
  DFILE* bdyfp = nullptr;
  std::string nativeDir;  // the spool directory the files were made in
  bool inMemory = false;  // hdrfp and bdyfp are streams in memory, no file exists yet
};

// Reserves the first free entry number from the low 16 bits of `now` on
// (a number is free when no header, body, working or temporary header file
// of that number exists), creates the body file and the working header file
// exclusively, both open for writing as text files. `ext` is "SMT" or "OXD".
// Returns 1, or 0 when the files cannot be created (nothing is left behind).
int OpenSpoolEntry(const char* ext, long now, SpoolEntry* e);
// The same entry kept in memory while it is written: its number is reserved
// without files (no other entry of this program takes it until
// ReleaseSpoolNumber), and hdrfp and bdyfp are streams in memory
// (dfmemopen) holding the files' bytes. `inMemory` is set. Its writer
// either hands the bytes on (the listener's journal) or moves the entry to
// its files with SpillSpoolEntry.
int OpenMemorySpoolEntry(const char* ext, long now, SpoolEntry* e);
// Gives back a number reserved for an entry in memory (its files exist
// now, or it is gone).
void ReleaseSpoolNumber(unsigned number);
// The bytes an entry in memory holds (header and body); 0 for one in files.
std::size_t SpoolEntryBytes(const SpoolEntry* e);
// An entry in memory that grew beyond this is moved to its files.
constexpr std::size_t SPOOL_MEMORY_LIMIT = 256 * 1024;
// Moves an entry in memory to its files (the working header and the body,
// made exclusively, as OpenSpoolEntry makes them): from here on it is an
// entry like any other. 1 (also for an entry already in files), or 0 when
// the files cannot be made (the entry is then to be abandoned).
int SpillSpoolEntry(SpoolEntry* e);
// The first entry of a program is numbered from `now` on; every later one
// takes the next free number after the last one given out, found in a map
// of the spool's numbers (read once, when a few probes from the clock found
// their numbers taken), so a spool full of entries numbered ahead of the
// clock costs no probing per entry. This forgets the last number and the
// map (tests that pick their own `now`).
void ForgetLastSpoolNumber();
// Flushes and syncs both files, closes them, renames the header into place
// and syncs the spool directory. Returns 1 when the entry is queued; on
// failure the entry's files are removed and 0 is returned.
int CommitSpoolEntry(SpoolEntry* e);
// The commit of an entry in steps, so that the syncs of several entries can
// be done together and off the event loop's thread. PrepareSpoolCommit runs
// where the entry was written: it checks for write errors, hands the
// written bytes to the kernel, starts their writeback and takes the open
// files and the resolved paths out of the entry (which then has no open
// files). The other steps use only the resolved paths, on any thread:
// SyncSpoolFiles (both files synced and closed), PublishSpoolEntry (the
// header renamed into place, never over an entry of the same name), one
// SyncSpoolDir for the entries published together, and for an entry whose
// commit failed at any step WithdrawSpoolCommit (its files removed).
struct SpoolCommit {
  DFILE* hdrfp = nullptr;
  DFILE* bdyfp = nullptr;
  std::string dir;        // the spool directory
  std::string newPath;    // header while being written
  std::string finalPath;  // header in the queue
  std::string bodyPath;
  bool published = false;
};
bool PrepareSpoolCommit(SpoolEntry* e, SpoolCommit* c);
bool SyncSpoolFiles(SpoolCommit* c);
// The closing half of SyncSpoolFiles, for a caller that synced both files
// itself (`synced`: both syncs succeeded): true when also both closes did.
bool CloseSyncedSpoolFiles(SpoolCommit* c, bool synced);
bool PublishSpoolEntry(SpoolCommit* c);
// Renames native path `from` to `to`, never over an existing `to` (errno
// EEXIST then), also on a file system without the no-replace rename.
bool RenameNoReplace(const std::string& from, const std::string& to);
// fsync of the native directory `dir` itself.
bool SyncSpoolDir(const std::string& dir);
void WithdrawSpoolCommit(SpoolCommit* c);
// Sets the times of both files of an entry being written to now. A writer
// whose data comes slowly (or whose buffered data has not reached the files
// yet) keeps its entry from looking like one whose writer ended part-way
// (RemoveUnfinishedEntries judges by these times).
void TouchSpoolEntry(const SpoolEntry* e);
// Closes and deletes both files of an unfinished entry.
void AbandonSpoolEntry(SpoolEntry* e);
// Cuts the working header file back to its first line (the Q line).
int TruncateSpoolHeaderToQ(SpoolEntry* e);

// The queue listing: each "q*.*" file of the spool by its path, and the
// lines of the ones that could be opened, without line ends, read in pieces
// of at most 139 characters (a longer line gives several pieces).
struct SpoolListing {
  std::string path;
  bool opened = false;
  std::vector<std::string> lines;
};
std::vector<SpoolListing> ListSpoolQueue();

// Entries left unfinished by a writer that ended part-way (killed while a
// message came in): each nHDR header of extension `ext` (nullptr: any) whose
// header and body were both last changed at least `minAgeSeconds` before
// `now` is removed with its body. Returns the removed headers' paths.
std::vector<std::string> RemoveUnfinishedEntries(const char* ext, long minAgeSeconds, std::time_t now);

// ---- reading, recording and rewriting a header (queue processing) ----

// The name beside a header file with its first character replaced ('t' for
// the temporary header of a rewrite).
void SideFileName(const char* hdrPath, char letter, char* buf, int n);

// A delivered recipient is recorded by a line appended to the header file,
// "+delivered <n>" for its n-th R line (from 0); "+delivered <n> <mark>"
// counts only while the file <mark> exists (a commit mark, common/locks.h:
// the delivery stands once the mark is placed, and is cut back otherwise). The lines before the
// records stay as they were, so the ordinals keep their meaning until the
// header is rewritten, which drops the delivered lines and the records
// together.
constexpr const char* SPOOL_DELIVERED_RECORD = "+delivered ";

// An entry's header as read: its lines without line ends, in order (empty
// lines and lines of unknown type included, records left out), and the R
// ordinals that the records mark as delivered.
struct SpoolHeader {
  std::vector<std::string> lines;
  std::set<unsigned> delivered;
  bool endsWithLineEnd = true;  // records appended then start on a line of their own
};

// Reads the header `filename` whole. It is read in pieces of at most 144
// characters, but a longer line stays one line: its tail comes from a client
// (text after an address) and must never be taken as a line of its own.
// When the header is really gone and the temporary header of a rewrite that
// was cut short is there, that one is renamed back and read: it holds the
// whole envelope. 1, or 0 when no header could be opened or part of it could
// not be read (nothing is changed then, so no unread recipient is lost).
int ReadSpoolHeader(const char* filename, SpoolHeader* h);
// The same without taking up a temporary header, so that nothing changes:
// for a reader that holds no lock (a queue listing).
int PeekSpoolHeader(const char* filename, SpoolHeader* h);

// The records of one processing of an entry, each flushed at once so that a
// run killed part-way loses nothing. The header is opened for appending at
// the first record and closed with the object.
class DeliveredRecords {
 public:
  // Without `headerEndsWithLineEnd` (SpoolHeader::endsWithLineEnd) a line
  // end goes first, so that the records start on a line of their own.
  DeliveredRecords(const char* filename, bool headerEndsWithLineEnd);
  ~DeliveredRecords();
  DeliveredRecords(const DeliveredRecords&) = delete;
  DeliveredRecords& operator=(const DeliveredRecords&) = delete;
  // Records the R line of ordinal `index` as delivered (with `mark`: while
  // that file exists): 1 when the line is written and flushed, else 0.
  int Add(unsigned index, const std::string& mark = {});
  // Closes the header (before it is rewritten or removed).
  void Close();

 private:
  Text<144> filename_;
  bool headerEndsWithLineEnd_;
  DFILE* fp_ = nullptr;
};

// Writes `lines` to the temporary header, syncs it and renames it over the
// header, so the header is either the old one (with its records) or the new
// one, never a part. 1, or 0 (the temporary file is removed).
int RewriteSpoolHeader(const char* filename, const std::vector<std::string>& lines);

// Removes an entry whose recipients are all delivered: its body first, so
// that a header left alone still tells what was delivered; then a temporary
// header that a killed rewrite left (once the entry is gone a later queue
// run would take it up as an entry of its own); then the header.
void RemoveSpoolEntry(const char* filename, const char* bdyname);
