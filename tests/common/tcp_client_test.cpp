// WinSock error texts, error lines, and the connect and close paths that
// need no network.
#include "common/tcp_client.h"

#include <cstring>

#include "common/startup.h"
#include "logwindow/logwindow.h"
#include "suite_fixture.h"

namespace {

using IpTest = SuiteTest;

TEST_F(IpTest, ErrorTexts) {
  // Pairs of number and expected text. The last rows show the fallback for numbers without a text:
  // the number is printed unsigned, so -1 becomes 4294967295, which is 2 to the 32nd less 1.
  const struct {
    int number;
    const char* text;
  } cases[] = {
      {10004, "Blocking call cancelled"},
      {10022, "app version not supported by DLL"},
      {10024, "no file descriptors available"},
      {10035, "socket marked as non-blocking and SO_LINGER set not 0"},
      {10036, "Blocking operation in progress"},
      {10038, "descriptor is not a socket"},
      {10041, "protocol wrong type for this socket"},
      {10043, "specified protocol not supported"},
      {10044, "socket type not supported for address family"},
      {10047, "address family not supported"},
      {10048, "address already in use"},
      {10049, "address not available"},
      {10050, "Network subsystem failed"},
      {10053, "connection aborted"},
      {10054, "connection reset"},
      {10055, "no buffer space available"},
      {10057, "not connected"},
      {10060, "connection timed out"},
      {10061, "connection refused"},
      {10064, "host down"},
      {10065, "host unreachable"},
      {10091, "WinSock not present or not responding"},
      {10092, "version of WinSock not supported"},
      {10093, "WSA Startup not initialized"},
      {11001, "Authoritive: Host not found"},
      {11002, "Non-authoritive: host not found or server failure"},
      {11003, "Non-recoverable: refused or not implemented"},
      {11004, "Valid name, no data record for type"},
      {10051, "error 10051"},
      {0, "error 0"},
      {-1, "error 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // Both ways of calling are tried: without a buffer the text comes back as the result, with one
    // it is written there.
    EXPECT_STREQ(ReturnWSError(c.number, nullptr), c.text);
    char buf[128] = "";
    // Compares pointers, not text: the result must be the caller's own buffer, so the call can be
    // used directly as an argument.
    EXPECT_EQ(ReturnWSError(c.number, buf), buf);
    EXPECT_STREQ(buf, c.text);
  }
  ReturnWSError(12345, nullptr);
  // Without a buffer the text is left in the shared szErrMsg, so a later call of that kind
  // replaces it.
  EXPECT_STREQ(szErrMsg, "error 12345");
}

TEST_F(IpTest, ErrorLines) {
  ReportWindowWSError(0, "recv", WSAECONNRESET);
  // Without a prefix the line is the bare error text, with no colon in front.
  ReportWindowWSError(0, nullptr, WSAECONNREFUSED);
  ReportWindowWSError(0, "send", 4242);
  EXPECT_EQ(StoredLines(),
            (std::vector<std::string>{"recv: connection reset", "connection refused", "send: error 4242"}));
}

TEST_F(IpTest, ServiceThatNobodyKnowsIsRefused) {
  // The host is a plain address, so the unknown service is the one thing that can fail. The single
  // log line shows that nothing further was tried or reported.
  EXPECT_EQ(connectTCP("127.0.0.1", "nosuchservice"), INVALID_SOCKET);
  EXPECT_EQ(StoredLines(), std::vector<std::string>{"can't get \"nosuchservice\" service entry"});
}

TEST_F(IpTest, ProtocolThatNobodyKnowsIsRefused) {
  // Calls connectsock directly in order to choose the protocol. The port is given as a number,
  // which keeps the service name from being the reason for the failure.
  EXPECT_EQ(connectsock("127.0.0.1", "25", "nosuchproto"), INVALID_SOCKET);
  EXPECT_EQ(StoredLines(), std::vector<std::string>{"can't get \"nosuchproto\" protocol entry"});
}

TEST_F(IpTest, ClosingNoSocketDoesNothing) {
  // Returns the same value as a real close, so a caller can assign the result to its handle and
  // close again without harm or a log line.
  EXPECT_EQ(MyClose(0, INVALID_SOCKET), INVALID_SOCKET);
  EXPECT_TRUE(StoredLines().empty());
}

TEST_F(IpTest, WatchdogWithoutBlockingCallOnlyStopsTheTimer) {
  const HWND hWnd = CreateWindowModel("test", "test", DefWindowProc);
  ASSERT_NE(SetTimer(hWnd, WATCHDOG_TIMER, 1), 0u);
  bAborted = 0;
  // Called directly, without waiting for the timer message. No receive is in progress, so the
  // abort flag must stay 0 and nothing is logged.
  HandleWatchdogTimer(hWnd);
  EXPECT_EQ(bAborted, 0);
  EXPECT_TRUE(StoredLines().empty());
  EXPECT_FALSE(KillTimer(hWnd, WATCHDOG_TIMER)) << "the timer was stopped already";
  DestroyWindow(hWnd);
}

}  // namespace
