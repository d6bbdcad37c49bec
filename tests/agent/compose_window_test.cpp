// The compose window worked as a person would, headless: the address
// lists, the focus order of Tab, Shift+Tab and Enter, the body loaded from
// a file, the limits at Send, the job ending and the resizing rule.
#include "agent/compose_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "common/logon_dialog.h"
#include "common/startup.h"
#include "platform/files.h"
#include "tests/agent/agent_env.h"

using namespace agent;

namespace {

class ComposeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    szMailAddress = "joe@mailhost.test";
    szRecipients.clear();
    szCC.clear();
    szSubject.clear();
    szBdyName.clear();
  }
  void TearDown() override {
    if (hWndUI) SendMessage(hWndUI, WM_CLOSE, 0, 0);
  }
  HWND Open() {
    CreateChildWindows(hWndMain);
    DispatchPendingEvents();  // the fill command
    return hWndUI;
  }
  std::string Text(int id) const {
    char buf[4096];
    GetDlgItemText(hWndUI, id, buf, sizeof buf);
    return buf;
  }
  std::string Queued() const {
    for (const auto& n : ListDir(env.spool()))
      if (n.rfind("DBDY", 0) == 0) return ReadFile(env.spool() + "/" + n);
    return "";
  }
  AgentEnv env;
};

TEST_F(ComposeWindowTest, ListsOfferUsersAliasesAndHistoryAndOpeningTwiceKeepsOneWindow) {
  env.SetUsers({"root", "ann"});
  WriteFile(env.mail() + "/CFG/ALIASES.SYS", "staff everyone here\r\npostmaster\r\n");
  WriteFile(env.dir() + "/aliases.txt", "carl@far.test 3 Dec\r\n");
  const HWND w = Open();
  ASSERT_NE(w, 0);
  const std::vector<std::string> expected{"ann", "carl@far.test", "postmaster", "root", "staff"};
  EXPECT_EQ(GetListItems(w, ID_CM_TO), expected);
  EXPECT_EQ(GetListItems(w, ID_CM_CC), expected);
  EXPECT_EQ(GetFocus(), GetDlgItem(w, ID_CM_TO));
  TypeDlgItemText(w, ID_CM_CC, "typed");
  szSubject = "from the values";
  EXPECT_EQ(Open(), w);  // brought forward, filled again, not made twice
  EXPECT_EQ(GetListItems(w, ID_CM_TO).size(), expected.size());
  EXPECT_EQ(Text(ID_CM_SUBJECT), "from the values");
  EXPECT_EQ(Text(ID_CM_CC), "typed");  // an empty value leaves the field alone
}

TEST_F(ComposeWindowTest, EmptyFilesGiveEmptyListsAndTypingStillWorks) {
  env.SetUsers({});
  WriteFile(env.mail() + "/CFG/ALIASES.SYS", "");
  const HWND w = Open();
  EXPECT_TRUE(GetListItems(w, ID_CM_TO).empty());
  SendChars("ann");
  EXPECT_EQ(Text(ID_CM_TO), "ann");
}

TEST_F(ComposeWindowTest, TabShiftTabAndEnterMoveTheFocus) {
  const HWND w = Open();
  const int order[] = {ID_CM_TO,         ID_CM_CC,   ID_CM_SUBJECT, ID_CM_BODY,
                       ID_CM_REGISTERED, ID_CM_SEND, ID_CM_CANCEL};
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(GetFocus(), GetDlgItem(w, order[i])) << i;
    SendKey(VK_TAB);
  }
  EXPECT_EQ(GetFocus(), GetDlgItem(w, ID_CM_TO));  // from Cancel round to To
  SendKey(VK_TAB, true);
  EXPECT_EQ(GetFocus(), GetDlgItem(w, ID_CM_CANCEL));
  SendKey(VK_TAB, true);
  EXPECT_EQ(GetFocus(), GetDlgItem(w, ID_CM_SEND));

  // Enter moves on before the body and makes a line in it; the Tab typed
  // is never text.
  SetFocus(GetDlgItem(w, ID_CM_TO));
  SendChars("ann");
  SendKey(VK_RETURN);
  EXPECT_EQ(GetFocus(), GetDlgItem(w, ID_CM_CC));
  SendKey(VK_RETURN);
  SendChars("Hi");
  SendKey(VK_RETURN);
  EXPECT_EQ(GetFocus(), GetDlgItem(w, ID_CM_BODY));
  SendChars("one");
  SendKey(VK_RETURN);
  SendChars("two");
  SendKey(VK_TAB, true);
  SendKey(VK_TAB);
  EXPECT_EQ(Text(ID_CM_TO), "ann");
  EXPECT_EQ(Text(ID_CM_SUBJECT), "Hi");
  EXPECT_EQ(Text(ID_CM_BODY), "one\r\ntwo");
}

TEST_F(ComposeWindowTest, BodyFromAFileAndTmpFilesAreDeleted) {
  struct Case {
    const char* name;
    bool kept;
  };
  for (const Case c : {Case{"reply.TMP", false}, Case{"letter.txt", true}}) {
    const std::string path = env.dir() + "/" + c.name;
    WriteFile(path, "> quoted\r\nanswer\r\n");
    szBdyName = path.c_str();
    const HWND w = Open();
    EXPECT_EQ(Text(ID_CM_BODY), "> quoted\r\nanswer\r\n") << c.name;
    EXPECT_EQ(FileExists(path.c_str()), c.kept) << c.name;
    EXPECT_EQ(szBdyName.empty(), !c.kept) << c.name;
    SendMessage(w, WM_CLOSE, 0, 0);
  }
  // A file that cannot be read leaves the body as it is.
  Open();
  SetDlgItemText(hWndUI, ID_CM_BODY, "kept");
  char missing[] = "/nonexistent/file.tmp";
  EXPECT_EQ(SetBody(hWndUI, missing), 0);
  EXPECT_EQ(Text(ID_CM_BODY), "kept");
  EXPECT_STREQ(missing, "/nonexistent/file.tmp");
}

TEST_F(ComposeWindowTest, SendCutsTheFieldsQueuesAndCloses) {
  const HWND w = Open();
  TypeDlgItemText(w, ID_CM_TO, "ann");
  SetDlgItemText(w, ID_CM_SUBJECT, std::string(100, 's').c_str());
  SetDlgItemText(w, ID_CM_BODY, "line one\r\nline two");
  ClickDlgButton(w, ID_CM_REGISTERED);
  ClickDlgButton(w, ID_CM_SEND);
  DispatchPendingEvents();
  EXPECT_EQ(hWndUI, 0);
  EXPECT_FALSE(IsWindow(w));
  const std::string mail = Queued();
  EXPECT_NE(mail.find("\r\nSubject: " + std::string(79, 's') + "\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\r\nTo: ann\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Registered:"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\r\n\r\nline one\r\nline two\r\n"), std::string::npos) << mail;
  EXPECT_EQ(AgentEnv::closes, 0);  // not a job: the program stays
}

TEST_F(ComposeWindowTest, AJobEndsWithTheWindowUnlessTheMessageWasQueued) {
  struct Case {
    int button;
    int closes;
  };
  for (const Case c : {Case{ID_CM_CANCEL, 1}, Case{ID_CM_SEND, 0}}) {
    AgentEnv::closes = 0;
    bAutoStart = 1;
    const HWND w = Open();
    TypeDlgItemText(w, ID_CM_TO, "ann");
    ClickDlgButton(w, c.button);
    DispatchPendingEvents();  // the window's close
    DispatchPendingEvents();  // what it posted to the main window
    EXPECT_EQ(hWndUI, 0) << c.button;
    EXPECT_EQ(AgentEnv::closes, c.closes) << c.button;
  }
  bAutoStart = 0;
}

TEST_F(ComposeWindowTest, ResizingKeepsTheLeastSizeAndTheButtonsFollowTheCorner) {
  const HWND w = Open();
  RECT r{};
  GetWindowRect(w, &r);
  MoveWindow(w, r.left, r.top, 20, 8);  // far below the least size
  GetWindowRect(w, &r);
  EXPECT_EQ(r.right - r.left, 206 / 4);
  EXPECT_EQ(r.bottom - r.top, 164 / 8);
  MoveWindow(w, r.left, r.top, 78, 23);
  RECT client{}, send{}, body{};
  GetClientRect(w, &client);
  GetWindowRect(GetDlgItem(w, ID_CM_SEND), &send);
  GetWindowRect(GetDlgItem(w, ID_CM_BODY), &body);
  EXPECT_EQ(client.right - send.left, 9);               // R - 36 units
  EXPECT_EQ(send.top, client.bottom - 2);               // B - 14 units: in the last row but one
  EXPECT_GE(body.right - body.left, client.right - 1);  // R - 4 units wide
  EXPECT_LE(body.right, client.right);
}

}  // namespace
