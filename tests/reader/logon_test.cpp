// The reader's logon dialog and POP Host dialog: which keys OK writes and
// removes, the focus, the cut user id, and the password that is never
// stored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "common/logon_dialog.h"
#include "common/startup.h"
#include "reader/reader_dialogs.h"
#include "reader/reader_state.h"
#include "tests/reader/reader_env.h"

namespace {

// Fixture for the logon and POP Host dialogs. SetUp stores a complete POP account for joe, except
// for the password and the delete choice; each test then acts as the user through a dialog driver
// and checks both the globals and the keys in the INI file.
class ReaderLogonTest : public ::testing::Test {
 protected:
  ReaderEnv env;
  void SetUp() override {
    WriteFile(env.mail() + "/CFG/USERS.SYS", "root\r\njoe\r\n");
    IniWriteText("joe", "PASSWORD", "{CRYPT}$y$stored");
    IniWriteText("joe", "FULLNAME", "Joe User");
    IniWriteText("joe", "POP_HOST", "pop.test");
    IniWriteText("joe", "POP_USERID", "joeremote");
    IniWriteText("joe", "POP_CHECK", "1");
    IniWriteText("joe", "POP_DELAY", "12");
    szUserID = "joe";
  }
  // Runs the POP Host dialog once. The driver has to be set before DialogBox, since act works
  // inside that call, and it is cleared afterwards so that a later dialog does not run an old act.
  static void RunHost(const std::function<void(HWND)>& act) {
    SetDialogDriver([act](HWND dlg, const char*) { act(dlg); });
    DialogBox("DLG_HOST", hWndMain, reader::WS_HOSTMSGPROC);
    SetDialogDriver(nullptr);
  }
  // Gives "(absent)" for a key that is not there, so a removed key can be told from one stored
  // empty.
  std::string Ini(const char* section, const char* key) {
    char buf[100];
    IniGetText(section, key, "(absent)", buf, sizeof buf);
    return buf;
  }
};

TEST_F(ReaderLogonTest, OkStoresTheAccountButNeverThePassword) {
  int focus = 0;
  SetDialogDriver([&](HWND dlg, const char*) {
    // Focus stays 0 if the driver never runs, so both a missing dialog and a wrong field fail the
    // check for 1.
    focus = GetFocus() == GetDlgItem(dlg, IDC_LOGON_POPPASS) ? 1 : 2;
    char delay[8];
    GetDlgItemText(dlg, IDC_LOGON_DELAY, delay, sizeof delay);
    EXPECT_STREQ(delay, "12");
    TypeDlgItemText(dlg, IDC_LOGON_POPPASS, "topsecret");
    // SetUp stores no POP_DELETE, so the 1 expected below can only come from this click.
    ClickDlgButton(dlg, IDC_LOGON_DELETE);
    ClickDlgButton(dlg, IDOK);
  });
  EXPECT_EQ(DoLogon(), 1);
  EXPECT_EQ(focus, 1);  // the account is complete: only the password is left
  EXPECT_STREQ(szPopPassword, "topsecret");
  EXPECT_EQ(bPopCheck, 1);
  EXPECT_EQ(bPopDelete, 1);
  EXPECT_EQ(nPopDelay, 12);
  EXPECT_EQ(Ini("_MAIL", "USERID"), "joe");
  // PASSWORD holds the user's own hashed password; the POP password typed above must not replace
  // it.
  EXPECT_EQ(Ini("joe", "PASSWORD"), "{CRYPT}$y$stored");
  EXPECT_EQ(Ini("joe", "POP_DELETE"), "1");
  EXPECT_EQ(Ini("joe", "POP_DELAY"), "12");
  EXPECT_EQ(Ini("joe", "MAILADDR"), "(absent)");
  // Searches the whole file, so the password would be found under any section or key.
  EXPECT_EQ(ReadFile(env.dir() + "/WS_ORVEX.INI").find("topsecret"), std::string::npos);
}

TEST_F(ReaderLogonTest, ClearingTheHostRemovesThePopKeys) {
  SetDialogDriver([&](HWND dlg, const char*) {
    TypeDlgItemText(dlg, IDC_LOGON_POPHOST, "");
    ClickDlgButton(dlg, IDOK);
  });
  DoLogon();
  // Only the POP keys go with the host; the user's name and password hash must survive.
  for (const char* key : {"POP_HOST", "POP_USERID", "POP_CHECK", "POP_DELETE", "POP_DELAY"})
    EXPECT_EQ(Ini("joe", key), "(absent)") << key;
  EXPECT_EQ(Ini("joe", "FULLNAME"), "Joe User");
  EXPECT_EQ(Ini("joe", "PASSWORD"), "{CRYPT}$y$stored");
}

TEST_F(ReaderLogonTest, OkThatChangesNothingLeavesTheFileInPlace) {
  // Each write replaces the file durably; a second OK with the same
  // fields must not replace it (a new inode would tell).
  SetDialogDriver([&](HWND dlg, const char*) { ClickDlgButton(dlg, IDOK); });
  // This first OK may still add keys that SetUp left out, such as POP_DELETE=0, so the inode and
  // text to compare with are taken after it.
  DoLogon();
  const std::string ini = env.dir() + "/WS_ORVEX.INI";
  struct stat before {};
  ASSERT_EQ(stat(ini.c_str(), &before), 0);
  const std::string text = ReadFile(ini);
  DoLogon();
  struct stat after {};
  ASSERT_EQ(stat(ini.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(ini), text);
  EXPECT_EQ(Ini("joe", "POP_CHECK"), "1");
  EXPECT_EQ(Ini("joe", "POP_DELETE"), "0");
  EXPECT_EQ(Ini("joe", "POP_TLS"), "(absent)");
}

TEST_F(ReaderLogonTest, AnotherUserChosenAndCancelledIsInForceUnsaved) {
  IniWriteText("ann", "POP_HOST", "other.test");
  const std::string before = Ini("_MAIL", "USERID");
  int focus = 0;
  SetDialogDriver([&](HWND dlg, const char*) {
    // Typing the name is enough to load that user's settings. ann has a host but no POP_USERID, so
    // the focus is not on the password, and the check and delay take their defaults, 0 and 5.
    TypeDlgItemText(dlg, IDC_LOGON_USER, "ann");
    focus = GetFocus() == GetDlgItem(dlg, IDC_LOGON_POPPASS) ? 1 : 2;
    ClickDlgButton(dlg, IDCANCEL);
  });
  EXPECT_EQ(DoLogon(), 0);
  EXPECT_STREQ(szUserID, "ann");
  EXPECT_STREQ(szPopHost, "other.test");
  EXPECT_EQ(bPopCheck, 0);
  EXPECT_EQ(nPopDelay, 5);  // none stored
  EXPECT_EQ(focus, 2);
  EXPECT_EQ(Ini("_MAIL", "USERID"), before);
}

TEST_F(ReaderLogonTest, ANineCharacterUserIdKeepsEightAndAShortDelayBecomesFive) {
  SetDialogDriver([&](HWND dlg, const char*) {
    TypeDlgItemText(dlg, IDC_LOGON_USER, "abcdefghi");
    TypeDlgItemText(dlg, IDC_LOGON_POPHOST, "pop.test");
    TypeDlgItemText(dlg, IDC_LOGON_DELAY, "1");
    ClickDlgButton(dlg, IDOK);
  });
  DoLogon();
  EXPECT_STREQ(szUserID, "abcdefgh");
  // The section name is the cut id too: "abcdefghi" is stored under "abcdefgh", and the delay
  // typed as 1 is raised to 5.
  EXPECT_EQ(Ini("abcdefgh", "POP_DELAY"), "5");
}

TEST_F(ReaderLogonTest, PopHostOkStoresHostAndUserCancelChangesNothing) {
  RunHost([](HWND dlg) {
    TypeDlgItemText(dlg, reader::IDC_HOST_HOST, "new.test");
    TypeDlgItemText(dlg, reader::IDC_HOST_USER, "newuser");
    TypeDlgItemText(dlg, reader::IDC_HOST_PASS, "pw2");
    ClickDlgButton(dlg, IDCANCEL);
  });
  EXPECT_EQ(Ini("joe", "POP_HOST"), "pop.test");
  // Reloads joe from the file, so the second dialog starts from the stored account.
  SetUserInfo(0, "joe");
  RunHost([](HWND dlg) {
    char host[80];
    GetDlgItemText(dlg, reader::IDC_HOST_HOST, host, sizeof host);
    EXPECT_STREQ(host, "pop.test");
    TypeDlgItemText(dlg, reader::IDC_HOST_HOST, "new.test");
    TypeDlgItemText(dlg, reader::IDC_HOST_USER, "newuser");
    TypeDlgItemText(dlg, reader::IDC_HOST_PASS, "pw2");
    ClickDlgButton(dlg, IDOK);
  });
  EXPECT_EQ(Ini("joe", "POP_HOST"), "new.test");
  EXPECT_EQ(Ini("joe", "POP_USERID"), "newuser");
  // OK keeps the password in memory for this run, while the file must not hold it.
  EXPECT_STREQ(szPopPassword, "pw2");
  EXPECT_EQ(ReadFile(env.dir() + "/WS_ORVEX.INI").find("pw2"), std::string::npos);
}

// The two TLS boxes give the user's POP_TLS: none (no key), STLS required,
// TLS on port 995 (which needs no second box); the dialog shows it again.
TEST_F(ReaderLogonTest, PopHostTlsBoxesAreStoredAndShownAgain) {
  // shownRequire differs from require in one case: port alone is stored as "2", and the dialog
  // then shows both boxes ticked.
  struct Case {
    bool require, port;
    const char* stored;
    bool shownRequire;
  };
  // The order matters, as the cases share one file: the last one follows a stored "2" and so
  // proves that clearing both boxes removes the key.
  const Case cases[] = {{true, false, "1", true},
                        {false, true, "2", true},
                        {true, true, "2", true},
                        {false, false, "(absent)", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("stored ") + c.stored);
    RunHost([&](HWND dlg) {
      // Both boxes are set outright, because the dialog may open with the choice of the case
      // before.
      CheckDlgButton(dlg, reader::IDC_HOST_TLS, c.require ? 1U : 0U);
      CheckDlgButton(dlg, reader::IDC_HOST_TLSPORT, c.port ? 1U : 0U);
      ClickDlgButton(dlg, IDOK);
    });
    EXPECT_EQ(Ini("joe", "POP_TLS"), c.stored);
    // Reads the choice back from the file, so the second dialog tests what was stored.
    SetUserInfo(0, "joe");
    RunHost([&](HWND dlg) {
      EXPECT_EQ(IsDlgButtonChecked(dlg, reader::IDC_HOST_TLS) != 0, c.shownRequire);
      EXPECT_EQ(IsDlgButtonChecked(dlg, reader::IDC_HOST_TLSPORT) != 0, c.port);
      ClickDlgButton(dlg, IDCANCEL);
    });
  }
}

}  // namespace
