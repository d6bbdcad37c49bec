// TCP connect helpers, sending, closing, the WinSock error texts and the
// blocking-call watchdog (timer 10).
#pragma once

#include "platform/text.h"
#include "platform/winsock.h"

extern SOCKADDR_IN saSockAddr;
extern Text<128> szErrMsg;
// Set when the watchdog cancelled a blocking call.
extern int bAborted;

constexpr unsigned WATCHDOG_TIMER = 10;
constexpr unsigned WATCHDOG_MS = 60000;

SOCKET connectTCP(const char* host, const char* service);
SOCKET connectsock(const char* host, const char* service, const char* protocol);
// A TCP connection to `addr` (IPv4 or IPv6; its port is ignored) on the
// port of `service`, logged as "Connected to ADDRESS port N".
SOCKET connectTCPAddress(const sockaddr_storage& addr, const char* service);
// The port of a service as connectsock finds it (the services file, a
// number, the built-in table); -1 when there is none.
int ServicePort(const char* service, const char* protocol);
// Sends every byte; nBytesToWrite on success, else the failing send's
// result after reporting "send".
int sendstr(SOCKET sSocket, const char* pBuf, int nBytesToWrite);
// Closes `s` (cancelling a blocking call first) and returns INVALID_SOCKET.
SOCKET MyClose(HWND hWnd, SOCKET s);
// The fixed text of a WinSock error, "error %u" for a number without one.
// Copied into lpszBuf (which then holds at least 128 bytes) when given.
const char* ReturnWSError(int nErr, char* lpszBuf);
// Logs "%s: %s" (label, error text), or the text alone without a label.
void ReportWindowWSError(HWND Window, const char* lpszMsg, int nErr);
// What the main window does on timer 10: stop it and, when a blocking call
// waits, log "Timer cancelled blocking call", set bAborted and cancel it.
void HandleWatchdogTimer(HWND hWnd);
