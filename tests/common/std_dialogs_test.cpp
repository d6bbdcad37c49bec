// The shared dialogs Options and Input with StdInput (the About box, which
// looks the host name up, is tried in the network namespace).
#include "common/std_dialogs.h"

#include <functional>
#include <string>

#include "common/startup.h"
#include "suite_fixture.h"

namespace {

// Runs each test on a complete fresh installation, because the Options dialog takes its initial
// values from the settings that InitializeMail writes. The dialog variant and the prompt and edit
// texts are globals, so both ends of a test set them.
class DialogsTest : public SuiteTest {
 public:
  void SetUp() override {
    SuiteTest::SetUp();
    ASSERT_EQ(InitializeMail(0, "OXD"), 1);
    // Set before the registration. The listener test likewise registers again after switching the
    // variant, which is how the dialog gets its other form.
    optionsVariant = OptionsVariant::AgentOrReader;
    RegisterStdDialogs();
    ini_ = settings() + "/WS_ORVEX.INI";
  }
  void TearDown() override {
    optionsVariant = OptionsVariant::AgentOrReader;
    // StdInput keeps the last prompt when it is given none, so a prompt left here would show up in
    // a later test.
    szDlgPrompt = "input:";
    szDlgEdit = "";
    SuiteTest::TearDown();
  }

 protected:
  // Installs a user for the next Input dialog.
  static void NextInput(std::function<void(HWND)> act) {
    // The action is copied into the driver, so it outlives this call. Unlike RunDialog, nothing
    // removes the driver after the dialog; it stays until the next one is set or the fixture
    // clears it.
    SetDialogDriver([act](HWND hDlg, const char*) { act(hDlg); });
  }
  std::string ini_;
};

TEST_F(DialogsTest, OptionsOfAFreshInstallation) {
  const std::string before = ReadFile(ini_);
  const int r = RunDialog("DLG_OPTIONS", WS_OPTIONSMSGPROC, [&](HWND hDlg) {
    EXPECT_EQ(DlgField(hDlg, 5801), "30");
    EXPECT_TRUE(IsDlgButtonChecked(hDlg, 5802));
    EXPECT_EQ(DlgField(hDlg, 5803), "");
    EXPECT_FALSE(IsDlgButtonChecked(hDlg, 5804));
    EXPECT_FALSE(IsDlgButtonChecked(hDlg, 5805));
    EXPECT_EQ(DlgField(hDlg, 5806), "C:\\MAIL");
    EXPECT_EQ(DlgField(hDlg, 5807), "root");
    EXPECT_EQ(DlgField(hDlg, 5808), "EST");
    // Changes a text and a check box before cancelling; without a change, the comparison of the
    // file below would prove nothing.
    TypeDlgItemText(hDlg, 5803, "gate.example.org");
    ClickDlgButton(hDlg, 5804);
    ClickDlgButton(hDlg, IDCANCEL);
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ReadFile(ini_), before) << "Cancel writes nothing";
  EXPECT_TRUE(MessageBoxes().empty());
}

TEST_F(DialogsTest, OptionsSaveWritesEveryField) {
  // 90 characters against a stored limit of 78, so the last 12 must be gone.
  const std::string longGate(90, 'g');
  const int r = RunDialog("DLG_OPTIONS", WS_OPTIONSMSGPROC, [&](HWND hDlg) {
    TypeDlgItemText(hDlg, 5801, "often");
    // A click toggles the box. This one starts checked on a fresh installation and ends as 0,
    // while 5804 starts clear and ends as 1.
    ClickDlgButton(hDlg, 5802);
    TypeDlgItemText(hDlg, 5803, longGate.c_str());
    ClickDlgButton(hDlg, 5804);
    TypeDlgItemText(hDlg, 5806, "D:\\POST");
    TypeDlgItemText(hDlg, 5807, "joe");
    // The time zone keeps three characters, so CETX is stored as CET.
    TypeDlgItemText(hDlg, 5808, "CETX");
    ClickDlgButton(hDlg, IDOK);
  });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(IniValue("_SMTP", "TIMER"), "0") << "letters are no number";
  EXPECT_EQ(IniValue("_SMTP", "DIRECT"), "0");
  EXPECT_EQ(IniValue("_SMTP", "GATE"), longGate.substr(0, 78));
  EXPECT_EQ(IniValue("_GLOBAL", "VERBOSE"), "1");
  EXPECT_EQ(IniValue("_GLOBAL", "DEBUG"), "0");
  EXPECT_EQ(IniValue("_GLOBAL", "MAILDIR"), "D:\\POST");
  EXPECT_EQ(IniValue("_GLOBAL", "TZ"), "CET");
  EXPECT_EQ(IniValue("_aliases", "postmaster"), "joe");
  EXPECT_EQ(MessageBoxes(),
            std::vector<std::string>{
                "WS_ORVEX Option Change: Options are loaded when programs start, you have to restart!"});
}

TEST_F(DialogsTest, ListenerOptionsHaveNoTimeZone) {
  optionsVariant = OptionsVariant::Listener;
  RegisterStdDialogs();
  // Written before the dialog opens, so the field shows 45 instead of the 30 that appears when no
  // value is stored.
  IniWriteText("_SMTP", "TIMER", "45");
  RunDialog("DLG_OPTIONS", WS_OPTIONSMSGPROC, [&](HWND hDlg) {
    // A window handle of 0 means that the control does not exist in this variant. Saving must then
    // leave the stored TZ alone, which the check for EST below confirms.
    EXPECT_EQ(GetDlgItem(hDlg, 5808), 0);
    EXPECT_EQ(DlgField(hDlg, 5801), "45");
    ClickDlgButton(hDlg, 5805);
    ClickDlgButton(hDlg, IDOK);
  });
  EXPECT_EQ(IniValue("_SMTP", "TIMER"), "45");
  EXPECT_EQ(IniValue("_GLOBAL", "DEBUG"), "1");
  EXPECT_EQ(IniValue("_GLOBAL", "TZ"), "EST");
  EXPECT_EQ(MessageBoxes(),
            std::vector<std::string>{"WS_ORVEX Option Change: You will have to restart any WS_ORVEX "
                                     "programs for changes to take effect!"});
}

TEST_F(DialogsTest, InputDialog) {
  const std::string eighty(80, 'e');
  // Larger than the 80 typed characters, so the cut to 69 is the dialog's own limit and not the
  // size of this buffer.
  char edit[100] = "start";
  NextInput([&](HWND hDlg) {
    EXPECT_EQ(DlgField(hDlg, 5610), "Enter filename:");
    EXPECT_EQ(DlgField(hDlg, 5620), "start");
    TypeDlgItemText(hDlg, 5620, eighty.c_str());
    ClickDlgButton(hDlg, IDOK);
  });
  EXPECT_EQ(std::string(StdInput("Enter filename:", edit, sizeof edit)), eighty.substr(0, 69));
  EXPECT_EQ(std::string(edit), eighty.substr(0, 69));

  NextInput([&](HWND hDlg) {
    EXPECT_EQ(DlgField(hDlg, 5610), "Enter filename:") << "the prompt stays";
    TypeDlgItemText(hDlg, 5620, "typed");
    ClickDlgButton(hDlg, IDOK);
  });
  // A null prompt keeps the one shown before, and a null buffer leaves the return value as the way
  // to the typed text.
  EXPECT_STREQ(StdInput(nullptr, nullptr, 0), "typed");

  char kept[8] = "keep";
  // The driver returns without pressing a button, which ends the dialog as not confirmed. The text
  // passed in comes back unchanged, both as the result and in the buffer.
  NextInput([&](HWND hDlg) { TypeDlgItemText(hDlg, 5620, "discarded"); });  // closed without Ok
  EXPECT_STREQ(StdInput(nullptr, kept, sizeof kept), "keep");
  EXPECT_STREQ(kept, "keep");

  // Room for three characters and the terminator, so "longer" arrives as "lon".
  char small[4] = "";
  NextInput([&](HWND hDlg) {
    TypeDlgItemText(hDlg, 5620, "longer");
    ClickDlgButton(hDlg, IDOK);
  });
  // The prompt of 200 characters is cut to the 79 that are kept.
  StdInput(std::string(200, 'p').c_str(), small, sizeof small);
  EXPECT_STREQ(small, "lon");
  EXPECT_EQ(szDlgPrompt.size(), 79u);
}

}  // namespace
