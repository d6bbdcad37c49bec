// The server skeleton on its own: line assembly per slot, line order when a
// handler re-enters, the close path, connection events and the reply
// senders with both send rules.
#include "server/skeleton.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "listener/listener_window.h"
#include "logwindow/logwindow.h"
#include "tests/listener/fixture.h"

using namespace listener;

namespace {

struct plain_slot : connect_head {
  int closes = 0;
};
plain_slot slots[MAX_CONNECTS];

struct Seen {
  int slot;
  std::string line;
  bool continued;
};
std::vector<Seen> seen;
int depth = 0, maxDepth = 0;
// What the line hook does on special lines.
std::string nestedInput;              // "WAIT...": this arrives meanwhile and is assembled
bool lineChanged = false;             // a line changed under its handler
std::vector<std::string> sentBefore;  // "ECHO...": the output sent when it was handled

void OnLine(int k, char* line) {
  depth++;
  maxDepth = std::max(maxDepth, depth);
  seen.push_back({k, line, LineContinuesPrevious(k)});
  const std::string l = line;
  if (l == "QUIT") CloseConnection(k);
  if (l.rfind("WAIT", 0) == 0) {
    fakeNet.input[slots[k].s] += nestedInput;
    AssembleLines(k);  // as a nested dispatch of a read event would
    lineChanged = lineChanged || l != line;
  }
  if (l == "DROP") HandleConnectEvent(slots[k].s, MAKELPARAM(FD_CLOSE, 0));
  if (l == "HOLD") HoldLines(k);  // as the listener does while a message is synced
  if (l.rfind("ECHO", 0) == 0) {
    // What the client has got so far, then this line's reply.
    sentBefore.push_back(fakeNet.output[slots[k].s]);
    const std::string reply = "r " + l + "\r\n";
    ServerSendStr(slots[k].s, reply.data(), (int)reply.size());
    if (l == "ECHO BYE") CloseConnection(k);
  }
  depth--;
}
void OnClose(int k) {
  slots[k].closes++;
}

// The listener's definition with hooks that record what they get.
ServerDefinition MakeDefinition(SendRule rule, bool logReplies) {
  ServerDefinition d = smtpServer;
  d.bLogReplies = logReplies;
  d.sendRule = rule;
  d.onAccept = nullptr;
  d.onLine = OnLine;
  d.onClose = OnClose;
  d.onStatus = nullptr;
  return d;
}
const ServerDefinition smtpLike = MakeDefinition(SendRule::ReportFailure, true);
const ServerDefinition popLike = MakeDefinition(SendRule::RetryWouldBlock, false);

class Skeleton : public MailDirTest {
 protected:
  void SetUp() override {
    MailDirTest::SetUp();
    SetServerDefinition(&smtpLike);
    AttachConnectionTable(slots);
    for (plain_slot& s : slots) s = plain_slot{};
    seen.clear();
    depth = maxDepth = 0;
    nestedInput.clear();
    lineChanged = false;
    sentBefore.clear();
    nSendWaitSeconds = 60;
  }
  void TearDown() override {
    for (int k = 0; k < MAX_CONNECTS; k++) slots[k].s = INVALID_SOCKET;
    MailDirTest::TearDown();
  }
  int Take(SOCKET s) {
    const int k = FindConnect(INVALID_SOCKET);
    if (k >= 0) TakeSlot(k, s);
    return k;
  }
  // Each chunk arrives with one read event.
  void Feed(int k, const std::vector<std::string>& chunks) {
    for (const std::string& c : chunks) {
      const SOCKET s = slots[k].s;
      fakeNet.input[s] += c;
      while (!fakeNet.input[s].empty() && slots[k].s == s) AssembleLines(k);
    }
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> v;
    for (const Seen& s : seen) v.push_back(s.line);
    return v;
  }
};

struct AssemblyCase {
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  std::vector<bool> continued;
};

class LineAssembly : public Skeleton, public ::testing::WithParamInterface<AssemblyCase> {};

TEST_P(LineAssembly, HandsOverLinesInPlace) {
  const int k = Take(7);
  Feed(k, GetParam().chunks);
  EXPECT_EQ(Lines(), GetParam().lines);
  std::vector<bool> cont;
  for (const Seen& s : seen) cont.push_back(s.continued);
  if (!GetParam().continued.empty()) {
    EXPECT_EQ(cont, GetParam().continued);
  }
  EXPECT_LE(maxDepth, 1);
}

const std::string x(600, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, LineAssembly,
    ::testing::Values(
        AssemblyCase{{"A\r\nB\r\n"}, {"A", "B"}, {}}, AssemblyCase{{"A\n"}, {"A"}, {}},
        AssemblyCase{{"A\rB\r\n"}, {"A\rB"}, {}}, AssemblyCase{{"A\r\r\n"}, {"A\r"}, {}},
        AssemblyCase{{"\r\n\n"}, {"", ""}, {}}, AssemblyCase{{"AB", "C\r\n"}, {"ABC"}, {}},
        AssemblyCase{{"no end yet"}, {}, {}}, AssemblyCase{{std::string(504, 'a')}, {}, {}},
        AssemblyCase{{std::string(505, 'a')}, {std::string(505, 'a')}, {false}},
        AssemblyCase{{x, "\r\nnext\r\n"}, {x.substr(0, 510), x.substr(510), "next"}, {false, true, false}},
        AssemblyCase{
            {x.substr(0, 300), x.substr(300) + "\n"}, {x.substr(0, 510), x.substr(510)}, {false, true}}));

TEST_F(Skeleton, ClosedSlotGetsNoMoreLines) {
  const int k = Take(7);
  Feed(k, {"one\r\nQUIT\r\nlost\r\n"});
  EXPECT_EQ(Lines(), (std::vector<std::string>{"one", "QUIT"}));
  EXPECT_EQ(slots[k].s, INVALID_SOCKET);
  EXPECT_EQ(slots[k].closes, 1);
  EXPECT_EQ(fakeNet.closed, (std::vector<SOCKET>{7}));
}

TEST_F(Skeleton, LinesStayInOrderWhenAHandlerReenters) {
  const int k = Take(7);
  nestedInput = "second\r\nthird\r\n";
  Feed(k, {"first\r\nWAIT\r\nafter\r\n"});
  EXPECT_EQ(Lines(), (std::vector<std::string>{"first", "WAIT", "after", "second", "third"}));
  EXPECT_EQ(maxDepth, 1);
}

TEST_F(Skeleton, RepliesToTheLinesOfOneReceiveGoOutTogether) {
  const int k = Take(7);
  Feed(k, {"ECHO 1\r\nECHO 2\r\n", "ECHO 3\r\n"});
  // The second line was handled before the first one's reply went out; the
  // third came with a receive of its own, after both had gone.
  EXPECT_EQ(sentBefore, (std::vector<std::string>{"", "", "r ECHO 1\r\nr ECHO 2\r\n"}));
  EXPECT_EQ(fakeNet.output[7], "r ECHO 1\r\nr ECHO 2\r\nr ECHO 3\r\n");
  // A close sends what was collected before the socket goes.
  const int next = Take(8);
  Feed(next, {"ECHO 4\r\nECHO BYE\r\nECHO lost\r\n"});
  EXPECT_EQ(fakeNet.output[8], "r ECHO 4\r\nr ECHO BYE\r\n");
  EXPECT_EQ(fakeNet.closed, (std::vector<SOCKET>{8}));
}

// A client that sends many commands and a line longer than the buffer in
// one write: one receive takes them all, the lines come in order, a long
// one in pieces, and the replies to all of them go out together.
TEST_F(Skeleton, ManyLinesOfOneReceiveBeyondTheBuffer) {
  const int k = Take(7);
  std::string chunk;
  std::vector<std::string> lines;
  std::string replies;
  for (int i = 0; i < 60; i++) {
    const std::string l = "ECHO " + std::to_string(i);
    chunk += l + "\r\n";
    lines.push_back(l);
    replies += "r " + l + "\r\n";
    if (i == 30) {
      chunk += std::string(1200, 'z') + "\r\n";
      for (const int n : {510, 510, 180}) lines.push_back(std::string(n, 'z'));
    }
  }
  ASSERT_GT(chunk.size(), 1000u);
  Feed(k, {chunk});
  EXPECT_EQ(Lines(), lines);
  EXPECT_TRUE(seen[32].continued && seen[33].continued && !seen[34].continued);
  EXPECT_EQ(sentBefore, std::vector<std::string>(60, ""));
  EXPECT_EQ(fakeNet.output[7], replies);
  EXPECT_LE(maxDepth, 1);
}

// Lines held for work that finishes later (a message being synced) while
// the rest of the client's write sits in the slot, read ahead: nothing in
// the socket will tell of it, and the release goes on with it in order.
TEST_F(Skeleton, LinesReadAheadWaitWhileHeldAndFollowTheRelease) {
  const int k = Take(7);
  const std::string filler(700, 'f');
  Feed(k, {"ECHO 1\r\nHOLD\r\n" + filler + "\r\nECHO 2\r\nQUIT\r\n"});
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ECHO 1", "HOLD"}));
  EXPECT_TRUE(fakeNet.input[7].empty());
  EXPECT_EQ(fakeNet.output[7], "r ECHO 1\r\n");
  // The client closes meanwhile: the close waits for the held lines.
  HandleConnectEvent(7, MAKELPARAM(FD_CLOSE, 0));
  EXPECT_EQ(slots[k].s, 7u);
  ReleaseLines(k);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ECHO 1", "HOLD", filler.substr(0, 510), filler.substr(510),
                                               "ECHO 2", "QUIT"}));
  EXPECT_EQ(fakeNet.output[7], "r ECHO 1\r\nr ECHO 2\r\n");
  EXPECT_EQ(slots[k].s, INVALID_SOCKET);
  EXPECT_EQ(slots[k].closes, 1);
}

// A client that sends a read's worth of short commands and reads none of
// the replies: one round queues about a read's worth of replies, not all
// of them; once it reads, the rest follow in order.
TEST_F(Skeleton, RepliesOfOneRoundStayWithinAReadForAClientThatDoesNotRead) {
  const int k = Take(909);
  fakeNet.wouldBlock[909] = 1 << 30;
  std::string many;
  for (int i = 0; i < 3000; i++) many += "ECHO\r\n";
  fakeNet.input[909] = many;
  AssembleLines(k);
  EXPECT_LT(seen.size(), 3000u);
  EXPECT_LT(QueuedBytes(k), 16384u + 2048u);  // a read's worth, and the replies of one buffer
  fakeNet.wouldBlock[909] = 0;
  for (int i = 0; i < 10 && seen.size() < 3000; i++) {
    HandleConnectEvent(909, MAKELPARAM(FD_WRITE, 0));
    AssembleLines(k);
  }
  EXPECT_EQ(seen.size(), 3000u);
  std::string replies;
  for (int i = 0; i < 3000; i++) replies += "r ECHO\r\n";
  EXPECT_EQ(fakeNet.output[909], replies);
}

TEST_F(Skeleton, FullBufferWhileAHandlerWaitsLosesNothing) {
  const int k = Take(7);
  // More arrives meanwhile than the buffer holds; the rest waits in the socket.
  nestedInput = std::string(600, 'n') + "\r\nlast\r\n";
  Feed(k, {"WAIT\r\n"});
  while (!fakeNet.input[7].empty()) AssembleLines(k);
  std::string joined;
  for (const std::string& l : Lines()) joined += l + "|";
  EXPECT_EQ(joined, "WAIT|" + std::string(510, 'n') + "|" + std::string(90, 'n') + "|last|");
}

TEST_F(Skeleton, LongPieceStaysWholeWhileItsHandlerWaits) {
  const int k = Take(7);
  // A piece without a line end: more input arrives while it is handled.
  const std::string piece = "WAIT" + std::string(501, 'w');
  nestedInput = "more\r\n";
  Feed(k, {piece});
  EXPECT_EQ(Lines(), (std::vector<std::string>{piece, "more"}));
  EXPECT_FALSE(lineChanged);
}

TEST_F(Skeleton, CloseDuringAHandlerStopsTheLines) {
  const int k = Take(7);
  // The close event arrives while the line is being handled.
  Feed(k, {"DROP\r\nnever\r\n"});
  EXPECT_EQ(Lines(), (std::vector<std::string>{"DROP"}));
  EXPECT_EQ(slots[k].closes, 1);
  // The slot is reused at once; its new connection starts clean.
  const int again = Take(8);
  EXPECT_EQ(again, k);
  Feed(again, {"fresh\r\n"});
  EXPECT_EQ(Lines().back(), "fresh");
}

TEST_F(Skeleton, FiveSlotsAndTheCount) {
  SetSlotCount(5);
  for (SOCKET s = 10; s < 15; s++) EXPECT_GE(Take(s), 0);
  EXPECT_EQ(nConnects, 5);
  EXPECT_EQ(FindConnect(INVALID_SOCKET), -1);
  EXPECT_EQ(FindConnect(12), 2);
  CloseConnection(2);
  CloseConnection(2);
  EXPECT_EQ(nConnects, 4);
  EXPECT_EQ(FindConnect(INVALID_SOCKET), 2);
  for (int k = 0; k < MAX_CONNECTS; k++) CloseConnection(k);
  EXPECT_EQ(nConnects, 0);
  SetSlotCount(DEFAULT_SLOTS);
}

TEST_F(Skeleton, ConnectionEvents) {
  const int k = Take(9);
  HandleConnectEvent(9, MAKELPARAM(FD_OOB, 0));
  HandleConnectEvent(9, MAKELPARAM(FD_WRITE, 0));
  HandleConnectEvent(9, MAKELPARAM(FD_ACCEPT, 0));
  HandleConnectEvent(9, MAKELPARAM(0x40, 0));
  HandleConnectEvent(33, MAKELPARAM(FD_READ, 0));
  HandleConnectEvent(9, MAKELPARAM(FD_READ, WSAETIMEDOUT));
  EXPECT_EQ(slots[k].s, 9u);
  HandleConnectEvent(9, MAKELPARAM(FD_READ, WSAECONNRESET));
  EXPECT_EQ(slots[k].s, INVALID_SOCKET);
  // A close event frees its slot whatever error it carries.
  const int k2 = Take(10);
  HandleConnectEvent(10, MAKELPARAM(FD_CLOSE, WSAETIMEDOUT));
  EXPECT_EQ(slots[k2].s, INVALID_SOCKET);
  EXPECT_EQ(Log(), (std::vector<std::string>{"[9]-0 FD_OOB", "[9]-0 FD_WRITE", "[9]-0 FD_ACCEPT",
                                             "async [9]-0 unknown 64", "received 1 from 33, not in table",
                                             "from socket 9", "async err: connection timed out",
                                             "from socket 9", "async err: connection reset", "from socket 10",
                                             "async err: connection timed out"}));
}

TEST_F(Skeleton, ReplyLineIsFormattedLoggedAndSentWhole) {
  const int k = Take(909);
  fakeNet.wouldBlock[909] = 2;  // the send buffer is full for a moment
  const std::string text(300, 'r');
  EXPECT_EQ(smtpSendPacket(909, 250, "ok %s", text.c_str()), 257);
  const std::string expected = "250 ok " + text.substr(0, 248);
  // Nothing waited: the line is queued and goes out as the socket can take it.
  EXPECT_EQ(fakeNet.output[909], "");
  EXPECT_TRUE(OutputPending(k));
  HandleConnectEvent(909, MAKELPARAM(FD_WRITE, 0));
  HandleConnectEvent(909, MAKELPARAM(FD_WRITE, 0));
  EXPECT_FALSE(OutputPending(k));
  EXPECT_EQ(fakeNet.output[909], expected + "\r\n");
  EXPECT_EQ(Log(), (std::vector<std::string>{"[909]>\"" + expected.substr(0, 255 - 7 - 1) + "\""}));
  bCmdInProgress = 1;
  EXPECT_EQ(smtpSendPacket(909, 250, "dropped"), -1);
  bCmdInProgress = 0;
  EXPECT_EQ(Log().back(), "command in progress, ignored");
  EXPECT_EQ(fakeNet.output[909], expected + "\r\n");
}

TEST_F(Skeleton, SendRules) {
  // A socket outside the table is sent to at once; a full send buffer is
  // waited out up to nSendWaitSeconds, then reported by each rule.
  nSendWaitSeconds = 0;
  fakeNet.wouldBlock[808] = 1;
  EXPECT_EQ(ServerSendStr(808, "221 bye\r\n", 9), -1);
  EXPECT_EQ(Log().back(), "send: socket marked as non-blocking and SO_LINGER set not 0");

  SetServerDefinition(&popLike);
  ClearLog();
  fakeNet.wouldBlock[808] = 1;
  EXPECT_EQ(ServerSendStr(808, "-ERR no such message\r\nmore\r\n", 28), -1);
  // Only the first line of the unsent text is shown, so message text can
  // never start lines of its own in the log.
  EXPECT_EQ(Log(), (std::vector<std::string>{"[E] didn't send \"-ERR no such message\": socket marked as "
                                             "non-blocking and SO_LINGER set not 0"}));
  nSendWaitSeconds = 60;
  fakeNet.wouldBlock[808] = 3;
  EXPECT_EQ(ServerSendStr(808, "+OK 2\r\n", 7), 7);
  EXPECT_EQ(fakeNet.output[808], "+OK 2\r\n");
}

// A producer that hands out `pieces` blocks of 40 KiB of one letter each.
class Letters : public OutputSource {
 public:
  explicit Letters(int pieces) : left_(pieces) {}
  bool Fill(std::string& out) override {
    out.append(40960, static_cast<char>('a' + (left_ % 26)));
    return --left_ > 0;
  }

 private:
  int left_;
};

TEST_F(Skeleton, OutputQueueHoldsTheSlotNotTheServer) {
  const int slow = Take(909);
  const int other = Take(910);
  fakeNet.wouldBlock[909] = 1000;  // a client that does not read
  QueueSource(slow, std::make_unique<Letters>(100));
  EXPECT_EQ(QueueOutput(slow, ".\r\n", 3), 3);
  EXPECT_TRUE(OutputPending(slow));
  // Only a little is made ahead of the socket, not the whole source.
  EXPECT_LT(QueuedBytes(slow), 200000u);
  // Its input waits while its output does; the other slot is served.
  fakeNet.input[909] = "NEXT\r\n";
  Feed(other, {"HELLO\r\n"});
  AssembleLines(slow);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"HELLO"}));
  EXPECT_EQ(fakeNet.input[909], "NEXT\r\n");
  // Once the client reads, everything goes out in order, then its next
  // line is handed over.
  fakeNet.wouldBlock[909] = 0;
  HandleConnectEvent(909, MAKELPARAM(FD_WRITE, 0));
  EXPECT_FALSE(OutputPending(slow));
  const std::string& out = fakeNet.output[909];
  ASSERT_EQ(out.size(), 100u * 40960 + 3);
  EXPECT_EQ(out.substr(out.size() - 3), ".\r\n");
  EXPECT_EQ(out[0], 'a' + 100 % 26);
  AssembleLines(slow);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"HELLO", "NEXT"}));
}

TEST_F(Skeleton, LinesWaitingBehindOutputAreHandedOverAfterIt) {
  const int k = Take(909);
  fakeNet.wouldBlock[909] = 1;
  QueueOutput(k, "reply\r\n", 7);
  // Two pipelined lines: not even read while the reply waits.
  fakeNet.input[909] = "ONE\r\nTWO\r\n";
  AssembleLines(k);
  EXPECT_TRUE(Lines().empty());
  HandleConnectEvent(909, MAKELPARAM(FD_WRITE, 0));
  AssembleLines(k);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ONE", "TWO"}));
}

TEST_F(Skeleton, HeldSlotWaitsAndOthersGoOn) {
  const int k = Take(909);
  const int other = Take(910);
  HoldSlot(k, 150);
  QueueOutput(k, "-ERR late\r\n", 11);
  fakeNet.input[909] = "AFTER\r\n";
  AssembleLines(k);
  Feed(other, {"NOW\r\n"});
  EXPECT_EQ(Lines(), (std::vector<std::string>{"NOW"}));
  EXPECT_EQ(fakeNet.output[909], "");
  CheckSlots();
  EXPECT_EQ(fakeNet.output[909], "");
  usleep(200000);
  CheckSlots();
  EXPECT_EQ(fakeNet.output[909], "-ERR late\r\n");
  AssembleLines(k);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"NOW", "AFTER"}));
}

TEST_F(Skeleton, SlotCountIsASetting) {
  SetSlotCount(2);
  EXPECT_GE(Take(10), 0);
  EXPECT_GE(Take(11), 0);
  EXPECT_EQ(Take(12), -1);
  SetSlotCount(0);
  EXPECT_EQ(nSlots, 1);
  SetSlotCount(100000);
  EXPECT_EQ(nSlots, MAX_CONNECTS);
  for (SOCKET s = 12; s < 12 + 20; s++) EXPECT_GE(Take(s), 0);
  SetSlotCount(DEFAULT_SLOTS);
}

}  // namespace

namespace {

// BINDADDR and PORT as an administrator may write them.
struct ListenCase {
  const char* addr;
  const char* port;
  bool ok;
  int family;
  const char* text;
  unsigned short portNo;
};
const ListenCase kListenCases[] = {
    {"", "", true, AF_INET, "0.0.0.0", 25},
    {"127.0.0.2", "2525", true, AF_INET, "127.0.0.2", 2525},
    {"::", "", true, AF_INET6, "::", 25},
    {"2001:db8::5", "65535", true, AF_INET6, "2001:db8::5", 65535},
    {"", "0", false, 0, "", 0},
    {"", "65536", false, 0, "", 0},
    {"", "25x", false, 0, "", 0},
    {"", "-1", false, 0, "", 0},
    {"", "99999999999999999999", false, 0, "", 0},
    {"mailhost.test", "", false, 0, "", 0},
    {"1.2.3", "", false, 0, "", 0},
};

class ListenAddress : public ::testing::TestWithParam<ListenCase> {};

}  // namespace

TEST_P(ListenAddress, SettingsGiveTheSocketAddress) {
  const ListenCase& c = GetParam();
  sockaddr_storage a{};
  int len = 0;
  ASSERT_EQ(MakeListenAddress(c.addr, c.port, 25, &a, &len), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(a.ss_family, c.family);
  EXPECT_EQ(len, c.family == AF_INET ? (int)sizeof(sockaddr_in) : (int)sizeof(sockaddr_in6));
  EXPECT_EQ(winsock::AddressToString(a), c.text);
  EXPECT_EQ(winsock::AddressPort(a), c.portNo);
}
INSTANTIATE_TEST_SUITE_P(Table, ListenAddress, ::testing::ValuesIn(kListenCases));

TEST_F(Skeleton, ClientAddressOfBothFamilies) {
  connect_head c;
  c.sa.sin_family = AF_INET;
  c.sa.sin_addr.s_addr = htonl(0x7f000002);
  EXPECT_STREQ(ClientAddressText(c), "127.0.0.2");
  c.sa.sin_family = AF_INET6;
  std::snprintf(c.szAddr6, sizeof c.szAddr6, "%s", "2001:db8::5");
  EXPECT_STREQ(ClientAddressText(c), "2001:db8::5");
}
