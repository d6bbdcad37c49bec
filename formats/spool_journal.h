// The listener's journal of accepted messages: an append-only file in the
// spool directory that makes many messages durable with one fdatasync. A
// message's record holds its whole entry (the header's and the body's
// bytes under their leaf names); once the record is synced the client may
// have its 250, and the entry's files are written afterwards without syncs
// of their own. A "settled" mark, appended once a file-system sync has made
// the files durable, tells replay that the files need not be written again.
//
// The steps, per group of messages (listener/commit_queue.cpp):
//   1. every waiting record and settled mark is appended in one write to
//      the current segment, then one fdatasync; the 250s are sent. A
//      segment is made ahead (8 MiB of zeros, fsynced, without a name until
//      it is linked as the next segment and the directory synced), so that
//      the fdatasync changes no metadata; without one ready, a segment is
//      made empty and grows.
//   2. one settler thread writes each synced record's body and working
//      header "jHDRnnnn.ext", without syncs (neither the queue search
//      "q*.*" nor the cleanup of unfinished entries "nHDR" sees that name).
//   3. one syncfs of the spool's file system makes a batch of such files
//      durable (and every rename done before it): once no group was written
//      for 5 ms, or the oldest file has waited 1 s, or 32 MiB wait, and at
//      most every 50 ms (a syncfs beside the journal's fdatasync slows the
//      replies).
//   4. the batch's settled marks are appended and fdatasynced with the next
//      group (step 1).
//   5. once its mark is synced, each header is renamed into place (jHDR ->
//      QHDR, never over an existing name), and only then is the delivery
//      agent started for it.
//   6. a segment is removed, oldest first, once every record in it has been
//      renamed and a syncfs after the renames was done (the directory
//      synced after each removal); the current one too once nothing came
//      for half a second, and all of them at an orderly stop.
// Replay at start (ReplayJournal) rebuilds what a crash cut short.
//
// A segment is a sequence of frames: "JRN1", a type byte ('R' a record,
// 'S' settled marks), a 32-bit payload length, the payload, and zlib's
// CRC-32 of type, length and payload (numbers little-endian). A frame cut
// short or with a bad checksum is the journal's end: the writer was killed
// while it wrote, and no message of that group got its 250.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct JournalRecord {
  std::uint64_t seq = 0;
  std::string hdrLeaf;  // "QHDRnnnn.ext", the header's name in the queue
  std::string bdyLeaf;  // "DBDYnnnn.ext"
  std::string header;   // the files' bytes, as on disk
  std::string body;
};

std::string EncodeJournalRecord(const JournalRecord& r);
std::string EncodeSettledMarks(const std::vector<std::uint64_t>& seqs);

// What the segments read so far hold: the records in order and the
// sequence numbers marked settled.
struct JournalContents {
  std::vector<JournalRecord> records;
  std::set<std::uint64_t> settled;
  bool cutShort = false;  // a segment ended in a frame cut short or damaged
};
// Parses the frames of one segment into `out` up to the first frame cut
// short or damaged (zeros after the last frame, the unwritten rest of a
// segment made ahead, end it cleanly); returns the bytes of whole frames.
std::size_t ParseJournalSegment(const std::string& bytes, JournalContents* out);

// Segment names: "JRNLnnnn.ext" (four hexadecimal digits).
std::string JournalSegmentName(unsigned index, const char* ext);
// The indexes of the segments in native directory `dir`, in order.
std::vector<unsigned> ListJournalSegments(const std::string& dir, const char* ext);
// The working header's leaf name for a header leaf "QHDRnnnn.ext".
std::string WorkingHeaderLeaf(const std::string& hdrLeaf);
// A leaf of the form "QHDRnnnn.ext" or "DBDYnnnn.ext" (no path).
bool ValidEntryLeaf(const std::string& leaf, const char* kind);

// Writes the record's body and working header into `dir`, whole (over any
// files of those names), and with `sync` fsyncs both. False on any error
// (errno set).
bool WriteWorkingFiles(const std::string& dir, const JournalRecord& r, bool sync);
// fsyncs the record's body and working header as they are in `dir`.
bool SyncWorkingFiles(const std::string& dir, const JournalRecord& r);
// Renames the working header into place, never over an existing header.
bool PublishWorkingHeader(const std::string& dir, const JournalRecord& r);
// The record's entry put into the queue the way an entry is committed
// without a journal: both files synced under the unfinished header name,
// the header renamed into place, the directory synced. On failure nothing
// of it is left.
bool CommitRecordDirectly(const std::string& dir, const JournalRecord& r);
// syncfs of the file system that holds `dir`.
bool SyncFileSystemOf(const std::string& dir);

// What a replay did.
struct ReplayReport {
  unsigned segments = 0;   // segments read
  unsigned records = 0;    // records found whole
  unsigned rewritten = 0;  // unsettled records written again and queued
  unsigned published = 0;  // settled records whose headers were renamed into place
  unsigned settled = 0;    // settled records already in the queue or delivered
  unsigned strays = 0;     // working headers no record names and bodies no header names, removed
  bool cutShort = false;   // a segment ended in a frame cut short
  bool kept = false;       // a step failed: the segments were kept for the next start
  std::vector<std::string> problems;
};
// Replays the segments of extension `ext` in native directory `dir`: the
// latest record of each header name decides. An unsettled record's files
// are written again whole, synced, and its header renamed into place; a
// settled record's working header, where it still exists, is renamed into
// place; a settled record without it was delivered. Working headers that
// no record names are removed with their bodies, and so are bodies that no
// header names (for the listener's start: no other writer of `ext` may
// run). Then everything is made
// durable and the segments are removed (each removal synced), unless a
// step failed (`kept`).
ReplayReport ReplayJournal(const std::string& dir, const char* ext);
