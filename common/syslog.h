// The system log shared by all programs.
#pragma once

#include "platform/winapi.h"

// Appends "%s-%u (%u) %s\n" (ident, level, window, text) to the system log
// when nLevel <= 3, in one write.
void WriteToLog(HWND hWnd, const char* szMsg, int nLevel);
