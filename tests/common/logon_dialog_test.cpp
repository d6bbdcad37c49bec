// The delivery agent's logon dialog: the user list, the chosen user's
// details, OK storing them and Cancel storing nothing.
#include "common/logon_dialog.h"

#include <gtest/gtest.h>

#include <string>

#include "common/startup.h"
#include "tests/common/suite_fixture.h"
#include "tests/support/files.h"

namespace {

// Runs DoLogon with a scripted user in place of a person: the driver set by SetDialogDriver
// receives the dialog, types into it and clicks a button. The tests then check the global user
// fields and the INI sections. Initialization comes first, then the user file and joe's details
// are written, with root as the current user.
class LogonTest : public SuiteTest {
 protected:
  std::vector<std::string> listed;
  void SetUp() override {
    SuiteTest::SetUp();
    ASSERT_EQ(InitializeMail(0, "OXD"), 1);
    RegisterLogonDialog();
    WriteFile(Native(szSysUserFile), "root\r\njoe\r\n");
    IniWriteText("joe", "FULLNAME", "Joe User");
    IniWriteText("joe", "MAILADDR", "joe@mailhost.test");
    IniWriteText("joe", "PASSWORD", "secret");
    szUserID = "root";
  }
  void TearDown() override {
    // The driver captures the test's locals by reference, so it must not outlive the test.
    SetDialogDriver(nullptr);
    SuiteTest::TearDown();
  }
  // The default text tells a missing key from one stored empty.
  std::string Ini(const char* section, const char* key) {
    char buf[100];
    IniGetText(section, key, "(absent)", buf, sizeof buf);
    return buf;
  }
};

TEST_F(LogonTest, ChoosingAUserShowsItsDetailsAndOkStoresThem) {
  SetDialogDriver([&](HWND dlg, const char*) {
    listed = GetListItems(dlg, IDC_LOGON_USER);
    // Choosing the user fills in the other fields, which are read back next.
    TypeDlgItemText(dlg, IDC_LOGON_USER, "joe");
    char name[64], addr[96];
    GetDlgItemText(dlg, IDC_LOGON_NAME, name, sizeof name);
    GetDlgItemText(dlg, IDC_LOGON_ADDR, addr, sizeof addr);
    EXPECT_STREQ(name, "Joe User");
    EXPECT_STREQ(addr, "joe@mailhost.test");
    TypeDlgItemText(dlg, IDC_LOGON_ADDR, "");
    ClickDlgButton(dlg, IDOK);
  });
  EXPECT_EQ(DoLogon(), 1);
  // The file lists root first, so the dialog sorts the names.
  EXPECT_EQ(listed, (std::vector<std::string>{"joe", "root"}));
  EXPECT_STREQ(szUserID, "joe");
  EXPECT_STREQ(szFullName, "Joe User");
  EXPECT_STREQ(szMailAddress, "");
  // Written also when empty; the other keys stay, and no USERID is stored.
  EXPECT_EQ(Ini("joe", "MAILADDR"), "");
  EXPECT_EQ(Ini("joe", "PASSWORD"), "secret");
  EXPECT_EQ(Ini("_MAIL", "USERID"), "root");
}

// The choice itself changes szUserID, but the edited name is not written.
TEST_F(LogonTest, CancelKeepsTheChoiceButStoresNothing) {
  SetDialogDriver([&](HWND dlg, const char*) {
    TypeDlgItemText(dlg, IDC_LOGON_USER, "joe");
    TypeDlgItemText(dlg, IDC_LOGON_NAME, "Somebody Else");
    ClickDlgButton(dlg, IDCANCEL);
  });
  EXPECT_EQ(DoLogon(), 0);
  EXPECT_STREQ(szUserID, "joe");
  EXPECT_EQ(Ini("joe", "FULLNAME"), "Joe User");
}

// Ten characters are cut to eight, and the cut id also names the INI section.
TEST_F(LogonTest, LongUserIdIsCutAtOk) {
  SetDialogDriver([&](HWND dlg, const char*) {
    TypeDlgItemText(dlg, IDC_LOGON_USER, "abcdefghij");
    TypeDlgItemText(dlg, IDC_LOGON_NAME, "Long Name");
    ClickDlgButton(dlg, IDOK);
  });
  DoLogon();
  EXPECT_STREQ(szUserID, "abcdefgh");
  EXPECT_EQ(Ini("abcdefgh", "FULLNAME"), "Long Name");
}

}  // namespace
