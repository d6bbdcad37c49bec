// The read-state file beside the mailbox, the list line flags and the
// search of the list.
#include "reader/list_flags.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>

#include "platform/files.h"
#include "reader/headers.h"
#include "reader/message_view.h"
#include "reader/reader_state.h"

namespace reader {

namespace {

// Keeps two memories for the message list: the hashes of messages read, backed by a file beside
// the mailbox, and the search text by message number. The functions on read hashes call Load
// first, which reads the file again only when the mailbox path has changed. The search and the
// flag changes reach the list through View() and take a line's message number from the digits it
// begins with.
std::string loadedFor;  // the mailbox path whose file was read
std::unordered_set<std::uint64_t> readHashes;
std::map<unsigned, std::string> searchText;

void Load() {
  const std::string path = SeenFile();
  if (loadedFor == path) return;
  // Set before the file is opened, so a missing file counts as an empty one and isn't tried again
  // on every query.
  loadedFor = path;
  readHashes.clear();
  DFILE* f = dfopen(path.c_str(), "r");
  if (!f) return;
  char line[128];
  while (dfgets(line, (int)sizeof line, f)) {
    unsigned long long hash = 0;
    long offset = 0;
    // Lines that don't hold both numbers are skipped. The offset is parsed only to reach the hash
    // and isn't kept.
    if (std::sscanf(line, "%ld %llx", &offset, &hash) == 2) readHashes.insert((std::uint64_t)hash);
  }
  dfclose(f);
}

}  // namespace

std::uint64_t MessageHash(const char* head, std::size_t n, long length) {
  // FNV-1a taken over little-endian 8-byte words (the scan hashes every
  // message it indexes, so bytes one at a time would cost it).
  std::uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](std::uint64_t word) {
    h ^= word;
    h *= 1099511628211ULL;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, head + i, 8);
    // Swapping on big-endian machines gives the same hash everywhere, so the stored values stay
    // valid there.
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    mix(word);
  }
  std::uint64_t rest = 0;
  for (std::size_t k = n; k > i; --k) rest = rest << 8 | (unsigned char)head[k - 1];
  // At most 7 bytes are left, so the top byte is free for their count. With n = 10, the last two
  // bytes fill the low 16 bits and 2 goes on top, which tells trailing zero bytes from absent
  // ones.
  mix(rest ^ (std::uint64_t)(n - i) << 56);
  mix((std::uint64_t)length);
  return h;
}

std::string SeenFile() {
  return std::string(szMailboxPath.c_str()) + ".seen";
}

bool WasRead(std::uint64_t hash) {
  Load();
  return readHashes.count(hash) != 0;
}

void RememberRead(long offset, std::uint64_t hash) {
  Load();
  // A hash already known ends here, so the file gets no second line for it. A new one stays in the
  // set even when the file can't be opened, and the mark then lasts for this run.
  if (!readHashes.insert(hash).second) return;
  DFILE* f = dfopen(SeenFile().c_str(), "a");
  if (!f) return;
  dfprintf(f, "%ld %016llx\n", offset, (unsigned long long)hash);
  dfclose(f);
}

void RewriteRead(const std::vector<std::pair<long, std::uint64_t>>& kept) {
  Load();
  const std::string path = SeenFile();
  const std::string temp = path + ".tmp";
  DFILE* f = dfopen(temp.c_str(), "w");
  if (!f) return;
  bool ok = true;
  readHashes.clear();
  for (const auto& [offset, hash] : kept) {
    ok = ok && dfprintf(f, "%ld %016llx\n", offset, (unsigned long long)hash) >= 0;
    readHashes.insert(hash);
  }
  if (dfclose(f) != 0) ok = false;
  // The new list is written in full under a temporary name and renamed only after a clean close,
  // so a failed write leaves the old file in place.
  if (ok) ok = FileRename(temp.c_str(), path.c_str()) == 0;
  if (!ok) FileDelete(temp.c_str());
}

void ForgetReadState() {
  loadedFor.clear();
  readHashes.clear();
}

void RememberSearchText(unsigned number, const std::string& text) {
  searchText[number] = text;
}

void ForgetSearchText() {
  searchText.clear();
}

bool FindInList(const std::string& term) {
  ReaderView& v = View();
  const int count = v.LineCount();
  if (term.empty() || count == 0) return false;
  const int from = v.SelectedIndex();
  for (int step = 1; step <= count; ++step) {
    const int i = (from + step) % count;
    const unsigned number = (unsigned)std::strtoul(v.LineAt(i).c_str(), nullptr, 10);
    const auto it = searchText.find(number);
    if (it == searchText.end() || FindFolded(it->second, term, 0) == std::string::npos) continue;
    v.SelectIndex(i);
    v.SetStatus(i <= from ? "Found from the top: " + term : "Found: " + term);
    return true;
  }
  v.SetStatus("Not found in the list: " + term);
  return false;
}

int ListIndexOf(unsigned number) {
  ReaderView& v = View();
  // Lines are in the order of their numbers: a binary search.
  int lo = 0, hi = v.LineCount();
  // The number, if listed, lies in lo up to but not including hi; the loop ends when that range is
  // empty.
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    const unsigned n = (unsigned)std::strtoul(v.LineAt(mid).c_str(), nullptr, 10);
    if (n == number) return mid;
    if (n < number)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

void SetListFlagOf(unsigned number, char flag) {
  const int i = ListIndexOf(number);
  if (i < 0) return;
  std::string line = View().LineAt(i);
  // The line is written back only when SetListFlag reports true; a number not in the list is
  // ignored.
  if (SetListFlag(&line, flag)) View().SetLine(i, line);
}

}  // namespace reader
