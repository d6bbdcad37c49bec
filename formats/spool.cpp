// Writing spool queue entries and listing the queue. An entry is reserved by
// creating its body file exclusively under the first free number; its header
// is written as nHDRnnnn.ext, which the queue search "q*.*" never matches,
// and renamed to QHDRnnnn.ext once both files are synced, so a queue run sees
// an entry whole or not at all.
#include "formats/spool.h"

#include <cerrno>
#include <cstring>

#include "common/ws_locks.h"
#include "logwindow/logwindow.h"

namespace {

// The four names an entry number stands for, built into `e` (the temporary
// name a processor uses is returned in `tmp`).
void BuildSpoolNames(const char* ext, unsigned n, SpoolEntry* e, Text<144>* tmp) {
  e->number = n;
  e->hdrname.printf("%s\\QHDR%04X.%s", szSysSpoolDir.c_str(), n, ext);
  e->bdyname.printf("%s\\DBDY%04X.%s", szSysSpoolDir.c_str(), n, ext);
  e->newname.printf("%s\\nHDR%04X.%s", szSysSpoolDir.c_str(), n, ext);
  tmp->printf("%s\\tHDR%04X.%s", szSysSpoolDir.c_str(), n, ext);
}

void CloseSpoolFiles(SpoolEntry* e) {
  if (e->bdyfp) dfclose(e->bdyfp);
  if (e->hdrfp) dfclose(e->hdrfp);
  e->bdyfp = nullptr;
  e->hdrfp = nullptr;
}

}  // namespace

int OpenSpoolEntry(const char* ext, long now, SpoolEntry* e) {
  const unsigned first = (unsigned)now & 0xFFFFu;
  for (unsigned i = 0; i < 0x10000u; i++) {
    const unsigned n = (first + i) & 0xFFFFu;
    Text<144> tmp;
    BuildSpoolNames(ext, n, e, &tmp);
    if (FileExists(e->hdrname) || FileExists(e->newname) || FileExists(tmp)) continue;
    // The exclusive create of the body file is what reserves the number,
    // also against another program creating an entry at the same moment.
    e->bdyfp = dfopen(e->bdyname, "wx");
    if (!e->bdyfp) {
      if (errno == EEXIST) continue;
      return 0;
    }
    e->hdrfp = dfopen(e->newname, "wx");
    if (!e->hdrfp) {
      const int err = errno;
      dfclose(e->bdyfp);
      e->bdyfp = nullptr;
      FileDelete(e->bdyname);
      if (err == EEXIST) continue;
      return 0;
    }
    return 1;
  }
  return 0;
}

int CommitSpoolEntry(SpoolEntry* e) {
  if (!e->hdrfp || !e->bdyfp) {
    AbandonSpoolEntry(e);
    return 0;
  }
  bool ok = dferror(e->bdyfp) == 0 && dferror(e->hdrfp) == 0;
  ok = ok && dfsync(e->bdyfp) == 0 && dfsync(e->hdrfp) == 0;
  const bool closedBody = dfclose(e->bdyfp) == 0;
  const bool closedHeader = dfclose(e->hdrfp) == 0;
  e->bdyfp = nullptr;
  e->hdrfp = nullptr;
  ok = ok && closedBody && closedHeader;
  // Never replace an entry that appeared under the final name meanwhile.
  ok = ok && !FileExists(e->hdrname);
  bool renamed = false;
  if (ok) renamed = ok = FileRename(e->newname, e->hdrname) == 0;
  if (ok) ok = SyncDirOf(e->hdrname) == 0;
  if (!ok) {
    // Take the entry back out of the queue before removing its files; if a
    // queue run has taken it already, it is left to that run.
    if (!renamed || FileRename(e->hdrname, e->newname) == 0) {
      FileDelete(e->newname);
      FileDelete(e->bdyname);
    }
    return 0;
  }
  return 1;
}

void AbandonSpoolEntry(SpoolEntry* e) {
  // Only an entry still being written has open files; a committed entry
  // belongs to the queue and is never touched here.
  if (!e->hdrfp && !e->bdyfp) return;
  CloseSpoolFiles(e);
  FileDelete(e->newname);
  FileDelete(e->bdyname);
}

int TruncateSpoolHeaderToQ(SpoolEntry* e) {
  if (!e->hdrfp) return 0;
  // The Q line holds the body path: "Q", the path, CR LF on disk.
  long qlen = 1 + (long)e->bdyname.size() + 2;
  if (dfflush(e->hdrfp) != 0) return 0;
  const long written = dftell(e->hdrfp);
  if (written >= 0 && written < qlen) qlen = written;
  if (FileTruncate(e->newname, qlen) != 0) return 0;
  return dfseek(e->hdrfp, qlen, SEEK_SET) == 0 ? 1 : 0;
}

unsigned ShowSpoolQueues(HWND hWnd) {
  Text<144> pattern;
  pattern.printf("%s\\q*.*", szSysSpoolDir.c_str());
  unsigned count = 0;
  for (const std::string& name : FindFiles(pattern)) {
    Text<144> path;
    path.printf("%s\\%s", szSysSpoolDir.c_str(), name.c_str());
    DoWindowPrintf(hWnd, "%s", path.c_str());
    DFILE* fp = dfopen(path, "r");
    if (!fp) continue;
    char line[140];
    while (dfgets(line, sizeof line, fp)) {
      line[std::strcspn(line, "\r\n")] = '\0';
      DoWindowPrintf(hWnd, "  %s", line);
    }
    dfclose(fp);
    count++;
  }
  return count;
}
