// The event loop: window procedures and subclassing, posted against sent
// messages, timers, WM_QUIT, and signals turned into messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/winapi.h"

namespace {

// Checks the message loop by recording what window procedures receive. Procedures append readable
// names to this list in the order of the calls, and the tests compare it after sending, posting,
// sleeping or raising signals. Windows made through LoopTest::Make are destroyed in TearDown,
// which then drains the queue so that no message reaches the next test. Creating a window already
// sends WM_CREATE, so many tests clear the list after Make.
std::vector<std::string> seen;

// The default case fits messages from WM_USER up: WM_USER + 2 with w = 6 becomes "user2:6". A
// lower message without a case of its own would wrap to a huge number.
std::string Name(UINT msg, WPARAM w) {
  switch (msg) {
    case WM_CREATE:
      return "create";
    case WM_DESTROY:
      return "destroy";
    case WM_CLOSE:
      return "close";
    case WM_TIMER:
      return "timer" + std::to_string(w);
    case WM_COMMAND:
      return "command" + std::to_string(w);
    default:
      return "user" + std::to_string(msg - WM_USER) + ":" + std::to_string(w);
  }
}

LRESULT BaseProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // Paint messages are left out so that the expected lists hold only what a test caused itself.
  if (msg != WM_PAINT) seen.push_back("base " + Name(msg, w));
  return DefWindowProc(h, msg, w, l);
}

// This must be set from the result of SetWindowProc before SubclassProc gets a message, as it
// passes on all but WM_USER + 1.
WindowProc oldProc = nullptr;
LRESULT SubclassProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_USER + 1) {
    seen.push_back("sub " + Name(msg, w));
    return 42;
  }
  return CallWindowProc(oldProc, h, msg, w, l);
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override { seen.clear(); }
  void TearDown() override {
    for (HWND h : made) DestroyWindow(h);
    DispatchPendingEvents();  // leave nothing queued for the next test
  }
  HWND Make(WindowProc proc) {
    const HWND h = CreateWindowModel("test", "Test", proc);
    made.push_back(h);
    return h;
  }
  std::vector<HWND> made;
};

TEST_F(LoopTest, CreateIsSentAndSubclassPassesOnWhatItDoesNotHandle) {
  const HWND h = Make(BaseProc);
  ASSERT_NE(h, 0);
  EXPECT_EQ(seen, std::vector<std::string>{"base create"});  // before CreateWindowModel returned
  EXPECT_STREQ(GetWindowTitle(h), "Test");

  oldProc = SetWindowProc(h, SubclassProc);
  EXPECT_EQ(oldProc, &BaseProc);
  seen.clear();
  // The 42 comes straight from the subclass, and the base procedure never sees this message.
  EXPECT_EQ(SendMessage(h, WM_USER + 1, 5, 0), 42);
  SendMessage(h, WM_USER + 2, 6, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"sub user1:5", "base user2:6"}));
  EXPECT_EQ(SetWindowProc(h, BaseProc), &SubclassProc);
}

TEST_F(LoopTest, PostedMessagesWaitInOrderWhileSentOnesRunAtOnce) {
  const HWND h = Make(BaseProc);
  seen.clear();
  PostMessage(h, WM_USER + 1, 1, 0);
  SendMessage(h, WM_USER + 2, 2, 0);
  PostMessage(h, WM_USER + 3, 3, 0);
  // Message 1 was posted first but still waits; the sent message 2 ran inside SendMessage.
  EXPECT_EQ(seen, std::vector<std::string>{"base user2:2"});
  DispatchPendingEvents();
  EXPECT_EQ(seen, (std::vector<std::string>{"base user2:2", "base user1:1", "base user3:3"}));
}

TEST_F(LoopTest, QuitComesAfterEarlierPostsAndCloseDestroysWithoutQuitting) {
  const HWND h = Make(BaseProc);
  seen.clear();
  PostMessage(h, WM_USER + 1, 1, 0);
  PostQuitMessage(7);
  // The quit waits behind the earlier post, so that message is still handled before the loop
  // returns 7.
  EXPECT_EQ(RunMessageLoop(), 7);
  EXPECT_EQ(seen, std::vector<std::string>{"base user1:1"});

  seen.clear();
  PostMessage(h, WM_CLOSE, 0, 0);
  DispatchPendingEvents();
  EXPECT_EQ(seen, (std::vector<std::string>{"base close", "base destroy"}));
  EXPECT_FALSE(IsWindow(h));
  // Posting to a destroyed window reports failure instead of leaving a message in the queue.
  EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
  PostQuitMessage(0);  // nothing else asked to quit: the loop ends only now
  EXPECT_EQ(RunMessageLoop(), 0);
}

// Nested dispatch: a handler that runs a round of its own gets the messages
// posted so far, each exactly once, in order.
LRESULT NestingProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_USER + 1) {
    seen.push_back("outer begin");
    // This goes to the end of the queue, behind the WM_USER + 3 the test had already posted. The
    // nested round therefore handles 3 before 2.
    PostMessage(h, WM_USER + 2, 0, 0);
    DispatchPendingEvents();
    seen.push_back("outer end");
    return 0;
  }
  if (msg == WM_USER + 2 || msg == WM_USER + 3) seen.push_back(Name(msg, w));
  return DefWindowProc(h, msg, w, l);
}

TEST_F(LoopTest, NestedRoundsDispatchEachMessageOnce) {
  const HWND h = Make(NestingProc);
  PostMessage(h, WM_USER + 1, 0, 0);
  PostMessage(h, WM_USER + 3, 0, 0);
  DispatchPendingEvents();
  // The second round would expose a message that the nested one handled but left in the queue.
  DispatchPendingEvents();
  EXPECT_EQ(seen, (std::vector<std::string>{"outer begin", "user3:0", "user2:0", "outer end"}));
}

int ticks = 0;
LRESULT TickProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_TIMER && w == 3) {
    seen.push_back(Name(msg, w));
    // The third tick stops both the timer and the loop, so the test ends by count and not by
    // elapsed time.
    if (++ticks == 3) {
      KillTimer(h, 3);
      PostQuitMessage(0);
    }
    return 0;
  }
  if (msg == WM_TIMER && w == 4) {  // kills timer 5, whose WM_TIMER is queued too
    seen.push_back(Name(msg, w));
    KillTimer(h, 5);
    return 0;
  }
  if (msg == WM_TIMER) seen.push_back(Name(msg, w));
  return DefWindowProc(h, msg, w, l);
}

TEST_F(LoopTest, TimerRepeatsUntilKilled) {
  ticks = 0;
  const HWND h = Make(TickProc);
  EXPECT_EQ(SetTimer(h, 3, 5), 3u);
  RunMessageLoop();
  // The wait covers six periods of 5 ms; a timer that was still alive would add a fourth entry.
  usleep(30 * 1000);
  DispatchPendingEvents();
  EXPECT_EQ(seen, (std::vector<std::string>{"timer3", "timer3", "timer3"}));
  EXPECT_FALSE(KillTimer(h, 3));
  EXPECT_EQ(SetTimer(12345, 1, 5), 0u);  // no such window
}

TEST_F(LoopTest, AtMostOneTimerMessageWaitsAndKilledTimersStaySilent) {
  const HWND h = Make(TickProc);
  SetTimer(h, 6, 1);
  usleep(30 * 1000);  // many periods pass without dispatching
  DispatchPendingEvents();
  // About 30 periods went by, yet only one message waits: ticks that nobody collects are merged,
  // not queued up.
  EXPECT_EQ(seen, std::vector<std::string>{"timer6"});
  KillTimer(h, 6);

  seen.clear();
  SetTimer(h, 4, 1);
  SetTimer(h, 5, 1);
  usleep(5 * 1000);
  DispatchPendingEvents();  // both fire in this round; 4 kills 5 first
  usleep(5 * 1000);
  DispatchPendingEvents();
  KillTimer(h, 4);
  // How often timer 4 fires depends on the machine, so only one tick is required. What matters is
  // that no "timer5" appears.
  ASSERT_GE(seen.size(), 1u);
  for (const std::string& s : seen) EXPECT_EQ(s, "timer4");
}

TEST_F(LoopTest, DestroyedWindowLosesTimersAndQueuedMessages) {
  // This window does not go through Make because the test destroys it itself.
  const HWND h = CreateWindowModel("test", "Gone", BaseProc);
  SetTimer(h, 1, 1);
  PostMessage(h, WM_USER + 1, 0, 0);
  DestroyWindow(h);
  // Cleared after the destruction, so the create and destroy entries are gone and whatever appears
  // later came from a leftover timer or post.
  seen.clear();
  usleep(5 * 1000);
  DispatchPendingEvents();
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(KillTimer(h, 1));
}

TEST_F(LoopTest, SignalsBecomeMessagesOfTheMainWindow) {
  const HWND h = Make(BaseProc);
  // 7003 is the command id that the main window is to receive when SIGUSR1 arrives.
  SetMainWindow(h, 7003);
  EXPECT_EQ(GetMainWindow(), h);
  seen.clear();
  raise(SIGUSR1);
  DispatchPendingEvents();
  EXPECT_EQ(seen, std::vector<std::string>{"base command7003"});

  seen.clear();
  raise(SIGTERM);
  DispatchPendingEvents();
  EXPECT_EQ(seen, (std::vector<std::string>{"base close", "base destroy"}));
  // Destroying the window also clears its role as main window, which the SIGINT step below depends
  // on.
  EXPECT_EQ(GetMainWindow(), 0);

  // With the main window gone, the close request ends the loop instead.
  raise(SIGINT);
  EXPECT_EQ(RunMessageLoop(), 0);
}

TEST_F(LoopTest, SecondCloseSignalEndsAProgramThatIsNotDispatching) {
  // The block runs in a child process, since the signal is meant to kill it. The exit with 0 is
  // reached only if the second SIGTERM does not end the child, and the test then fails.
  EXPECT_EXIT(
      {
        SetMainWindow(Make(BaseProc));
        raise(SIGTERM);  // waits in the pipe for a loop round that never comes
        raise(SIGTERM);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
