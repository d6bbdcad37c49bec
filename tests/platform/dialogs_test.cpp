// Dialog models and the headless front end: templates, control state and
// notifications, the driver, the close command, message boxes, log lines.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/winapi.h"

namespace {

// Opens one dialog template with a scripted user and checks what its controls and its procedure
// report. A case that acts as the user hands a callback to Run, which installs it as the dialog
// driver and calls DialogBox; TestDlgProc fills the lists, writes command codes to notes and ends
// the dialog. The globals notes, handleClose and ignoreAll carry state between a test and the
// procedure, so SetUp resets them. StdoutCapture serves the cases that check log text, and the
// last two tests work on the front end without a dialog.
constexpr int ID_NAME = 100;   // sorted combo with an edit field
constexpr int ID_PASS = 101;   // lower-case edit, at most 6 characters
constexpr int ID_TZ = 102;     // edit, at most 3
constexpr int ID_CHECK = 103;  // check box
constexpr int ID_LIST = 104;   // unsorted list
constexpr int ID_NUM = 105;    // edit for numbers

// The order of the entries matters: the label comes first but takes no input, so the opening focus
// must fall on ID_NAME. The optional values after the four coordinates are sorting, lower-casing
// and the text limit, so ID_PASS is unsorted, lower-cased and cut at 6.
void RegisterTestDialog() {
  RegisterDialogTemplate({"DLG_TEST",
                          "Test Dialog",
                          200,
                          100,
                          {
                              {-1, ControlKind::Label, "USERID:", 4, 4, 40, 8},
                              {ID_NAME, ControlKind::ComboBox, "", 50, 4, 60, 50, true},
                              {ID_PASS, ControlKind::Password, "", 50, 20, 60, 12, false, true, 6},
                              {ID_TZ, ControlKind::Edit, "EST", 50, 36, 20, 12, false, false, 3},
                              {ID_CHECK, ControlKind::Check, "Verbose", 4, 52, 60, 12},
                              {ID_LIST, ControlKind::ListBox, "", 4, 60, 60, 30},
                              {ID_NUM, ControlKind::Edit, "30", 4, 70, 30, 12},
                              {IDOK, ControlKind::DefButton, "OK", 4, 84, 40, 14},
                              {IDCANCEL, ControlKind::Button, "Cancel", 50, 84, 40, 14},
                          }});
}

std::vector<std::string> notes;  // "id:code" of every WM_COMMAND
bool handleClose = false;        // the procedure takes WM_CLOSE itself
bool ignoreAll = false;          // the procedure never ends the dialog

// Returning 1 claims a message and 0 leaves it to the dialog's default handling. That difference
// decides what WM_CLOSE does.
BOOL TestDlgProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM) {
  // This comes before the switch, so in this mode the lists stay empty, nothing is noted and
  // EndDialog is never called, even when handleClose is set as well.
  if (ignoreAll) return msg == WM_INITDIALOG;
  switch (msg) {
    case WM_INITDIALOG:
      // The names are added out of order so that the sorted combo has work to do: it must hold
      // Ann, bob, joe, root.
      for (const char* n : {"root", "joe", "Ann", "bob"})
        SendDlgItemMessage(hDlg, ID_NAME, CB_ADDSTRING, 0, (LPARAM)n);
      // The list box takes the combo's add message too. It is unsorted, so zeta has to stay ahead
      // of alpha.
      for (const char* n : {"zeta", "alpha"}) SendDlgItemMessage(hDlg, ID_LIST, CB_ADDSTRING, 0, (LPARAM)n);
      return 1;
    case WM_CLOSE:
      // With 0 returned, the close request comes back as an IDCANCEL command, which the WM_COMMAND
      // case then handles.
      if (!handleClose) return 0;
      notes.push_back("close");
      EndDialog(hDlg, 7);
      return 1;
    case WM_COMMAND:
      // The low word is the control id and the high word the notification code, so a cancel is
      // noted as "2:0". The note is taken before EndDialog, so the command that ends the dialog is
      // in the list as well.
      notes.push_back(std::to_string(LOWORD(wParam)) + ":" + std::to_string(HIWORD(wParam)));
      if (LOWORD(wParam) == IDOK) EndDialog(hDlg, 1);
      if (LOWORD(wParam) == IDCANCEL) EndDialog(hDlg, 0);
      return 1;
  }
  return 0;
}

// Captures what the front end writes to standard output.
class StdoutCapture {
 public:
  // Both flushes come before the switch, so text written earlier still goes to the real output and
  // does not turn up in the capture.
  StdoutCapture() {
    FlushLogLines();
    std::fflush(stdout);
    // dup2 closes the descriptor it replaces, so this copy is the only way back to the real
    // output.
    saved_ = dup(STDOUT_FILENO);
    tmp_ = std::tmpfile();
    // The switch is made on the descriptor, not on the stdio stream, so output written straight to
    // descriptor 1 is captured too.
    dup2(fileno(tmp_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::fclose(tmp_);
  }
  std::string Text() {
    // Lines can still be held by the front end or by stdio; both have to be emptied before the
    // file is read.
    FlushLogLines();
    std::fflush(stdout);
    std::string out;
    // tmp_ and descriptor 1 share one file offset. Reading to the end puts it back behind the last
    // byte, so later output is appended and another call returns the whole text again.
    std::rewind(tmp_);
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  int saved_;
  std::FILE* tmp_;
};

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestDialog();
    SetHeadless(true);
    notes.clear();
    handleClose = ignoreAll = false;
    main = CreateWindowModel("main", "Main", DefWindowProc);
  }
  void TearDown() override {
    // Drivers are global and outlive the test that set them. Some callbacks hold references to
    // locals of the test body, so none may stay installed.
    SetDialogDriver(nullptr);
    SetMessageBoxDriver(nullptr);
    DestroyWindow(main);
  }
  // Runs the dialog with `drive` as the user.
  int Run(std::function<void(HWND)> drive) {
    // The callback is captured by value because the installed driver lives on after Run and its
    // parameter are gone.
    SetDialogDriver([drive](HWND hDlg, const char* name) {
      EXPECT_STREQ(name, "DLG_TEST");
      drive(hDlg);
    });
    // The call returns only when the dialog is over, with the value given to EndDialog, so the
    // callback has run by the time Run returns.
    return DialogBox("DLG_TEST", main, TestDlgProc);
  }
  HWND main = 0;
};

// cch may be at most 256, the size of buf. The buffer starts uninitialised, so this relies on
// GetDlgItemText writing a terminator even for an unknown id, which the case with id 999 checks.
std::string Text(HWND hDlg, int id, int cch = 256) {
  char buf[256];
  GetDlgItemText(hDlg, id, buf, cch);
  return buf;
}

TEST_F(DialogTest, DriverTypesChecksAndConfirms) {
  std::string name, pass, tz;
  // 9 is no check state the test expects, so a callback that never ran cannot pass as a ticked
  // box.
  unsigned checked = 9;
  std::vector<std::string> list, sortedNames;
  // What the controls hold is copied into locals here, since the dialog's window is gone once Run
  // returns.
  const int result = Run([&](HWND hDlg) {
    EXPECT_STREQ(GetWindowTitle(hDlg), "Test Dialog");
    EXPECT_EQ(GetFocus(), GetDlgItem(hDlg, ID_NAME));  // the first control that takes input
    sortedNames = GetListItems(hDlg, ID_NAME);
    list = GetListItems(hDlg, ID_LIST);
    TypeDlgItemText(hDlg, ID_NAME, "Newbie");
    TypeDlgItemText(hDlg, ID_PASS, "SeCrEt-Word");  // leaving the combo
    TypeDlgItemText(hDlg, ID_TZ, "CEST");
    ClickDlgButton(hDlg, ID_CHECK);
    name = Text(hDlg, ID_NAME);
    pass = Text(hDlg, ID_PASS);
    tz = Text(hDlg, ID_TZ);
    checked = IsDlgButtonChecked(hDlg, ID_CHECK);
    ClickDlgButton(hDlg, IDOK);
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(sortedNames, (std::vector<std::string>{"Ann", "bob", "joe", "root"}));
  EXPECT_EQ(list, (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(name, "Newbie");
  EXPECT_EQ(pass, "secret");  // lower case, cut to the limit
  // Typing replaces the template's "EST", and the limit of 3 then cuts "CEST" to "CES".
  EXPECT_EQ(tz, "CES");
  EXPECT_EQ(checked, 1u);
  const auto code = [](int id, unsigned n) { return std::to_string(id) + ":" + std::to_string(n); };
  // An edit reports its change at once, but its loss of focus only when the next control is used.
  // So each KILLFOCUS stands right before the next control's first note.
  EXPECT_EQ(notes, (std::vector<std::string>{code(ID_NAME, CBN_EDITCHANGE), code(ID_NAME, CBN_KILLFOCUS),
                                             code(ID_PASS, EN_CHANGE), code(ID_PASS, EN_KILLFOCUS),
                                             code(ID_TZ, EN_CHANGE), code(ID_TZ, EN_KILLFOCUS),
                                             code(ID_CHECK, BN_CLICKED), code(IDOK, BN_CLICKED)}));
}

TEST_F(DialogTest, CloseActsAsCancelUnlessTheProcedureTakesIt) {
  EXPECT_EQ(Run([](HWND) {}), 0);  // the driver leaves it open: WM_CLOSE
  // Id 2 is IDCANCEL and code 0 is BN_CLICKED, so the close looks to the procedure like a click on
  // Cancel.
  EXPECT_EQ(notes, std::vector<std::string>{"2:0"});

  notes.clear();
  handleClose = true;
  // Only "close" is noted: once the procedure takes WM_CLOSE, no cancel command follows, and the 7
  // from its EndDialog is the result.
  EXPECT_EQ(Run([](HWND) {}), 7);
  EXPECT_EQ(notes, std::vector<std::string>{"close"});

  ignoreAll = true;  // never ends: still returns, and the window is gone
  HWND seen = 0;
  EXPECT_EQ(Run([&](HWND hDlg) { seen = hDlg; }), 0);
  EXPECT_FALSE(IsWindow(seen));
  // Looking up a control of the destroyed dialog must not yield a live window either.
  EXPECT_FALSE(IsWindow(GetDlgItem(seen, ID_NAME)));
}

TEST_F(DialogTest, WithoutDriverTheDialogIsLoggedAndClosed) {
  StdoutCapture out;
  SetDialogDriver(nullptr);
  EXPECT_EQ(DialogBox("dlg_test", main, TestDlgProc), 0);  // names compare without case
  // The -1 keeps a missing template apart from the 0 of a cancelled dialog.
  EXPECT_EQ(DialogBox("DLG_MISSING", main, TestDlgProc), -1);
  EXPECT_EQ(out.Text(), "[dialog] Test Dialog\n[dialog] no template DLG_MISSING\n");
}

TEST_F(DialogTest, ComboMessagesKeepListAndSelectionInStep) {
  Run([](HWND hDlg) {
    const auto send = [hDlg](UINT m, WPARAM w, const char* s = nullptr) {
      return SendDlgItemMessage(hDlg, ID_NAME, m, w, (LPARAM)s);
    };
    EXPECT_EQ(send(CB_GETCOUNT, 0), 4);
    EXPECT_EQ(send(CB_GETCURSEL, 0), CB_ERR);
    // A start of -1 searches from the top. With Ann, bob, joe, root at 0 to 3, "JOE" is found at
    // 2; the next line shows that a mere prefix is no match.
    EXPECT_EQ(send(CB_FINDSTRINGEXACT, (WPARAM)-1, "JOE"), 2);  // case ignored
    EXPECT_EQ(send(CB_FINDSTRINGEXACT, (WPARAM)-1, "jo"), CB_ERR);
    EXPECT_EQ(send(CB_SETCURSEL, 2), 2);
    EXPECT_EQ(Text(hDlg, ID_NAME), "joe");  // the edit field shows the choice
    // Index 0 proves that sorting ignores case: in byte order "Ann" would come before "al", since
    // 'A' is 65 and 'a' is 97.
    EXPECT_EQ(send(CB_ADDSTRING, 0, "al"), 0);
    EXPECT_EQ(send(CB_GETCURSEL, 0), 3);  // the selection moved with its item
    char buf[16];
    // The first 3 is the index and the expected 3 is the length of "joe". The message carries no
    // buffer size, so buf must be large enough for the item.
    EXPECT_EQ(SendDlgItemMessage(hDlg, ID_NAME, CB_GETLBTEXT, 3, (LPARAM)buf), 3);
    EXPECT_STREQ(buf, "joe");
    EXPECT_EQ(send(CB_GETLBTEXTLEN, 4), 4);
    // The result is the number of items left, 5 - 1 = 4. The item deleted was the selected one, so
    // the selection is cleared instead of passing to "root".
    EXPECT_EQ(send(CB_DELETESTRING, 3), 4);
    EXPECT_EQ(send(CB_GETCURSEL, 0), CB_ERR);
    EXPECT_EQ(send(CB_DELETESTRING, 9), CB_ERR);
    EXPECT_EQ(send(CB_GETLBTEXT, 9, buf), CB_ERR);
    EXPECT_EQ(GetListItems(hDlg, ID_NAME), (std::vector<std::string>{"al", "Ann", "bob", "root"}));

    SelectDlgItem(hDlg, ID_NAME, 1);  // the user picks from the list
    EXPECT_EQ(Text(hDlg, ID_NAME), "Ann");
    EXPECT_EQ(notes.back(), std::to_string(ID_NAME) + ":" + std::to_string(CBN_SELCHANGE));

    send(CB_RESETCONTENT, 0);
    EXPECT_EQ(send(CB_GETCOUNT, 0), 0);
    EXPECT_EQ(Text(hDlg, ID_NAME), "");
    EXPECT_EQ(send(CB_FINDSTRINGEXACT, (WPARAM)-1, "Ann"), CB_ERR);

    // The new limit of 1 takes the place of the template's 3, so "GMT" is cut to "G".
    SendDlgItemMessage(hDlg, ID_TZ, EM_LIMITTEXT, 1, 0);
    TypeDlgItemText(hDlg, ID_TZ, "GMT");
    EXPECT_EQ(Text(hDlg, ID_TZ), "G");
    ClickDlgButton(hDlg, IDCANCEL);
  });
}

TEST_F(DialogTest, TextAndNumbersOfControls) {
  Run([](HWND hDlg) {
    EXPECT_EQ(Text(hDlg, ID_TZ), "EST");  // the template's text
    // The limit of 3 binds typing only. Text set by the program is stored longer, as the four
    // characters read back next show.
    SetDlgItemText(hDlg, ID_TZ, "a long value");
    // The size counts the terminator, so 5 leaves room for four characters.
    EXPECT_EQ(Text(hDlg, ID_TZ, 5), "a lo");  // cut to the buffer
    EXPECT_EQ(Text(hDlg, 999), "");

    // The whole text must be a number, with blanks allowed around it. Unsigned values reach
    // 4294967295 and signed ones 2147483647; one more, or a minus sign in an unsigned read, gives
    // value 0 and ok 0.
    const struct {
      const char* text;
      BOOL isSigned;
      unsigned value;
      BOOL ok;
    } cases[] = {
        {"30", 0, 30, 1},        {" 12 ", 0, 12, 1}, {"abc", 0, 0, 0},
        {"", 0, 0, 0},           {"12x", 0, 0, 0},   {"4294967295", 0, 4294967295u, 1},
        {"4294967296", 0, 0, 0}, {"-5", 0, 0, 0},    {"-5", 1, (unsigned)-5, 1},
        {"2147483648", 1, 0, 0},
    };
    for (const auto& c : cases) {
      SetDlgItemText(hDlg, ID_NUM, c.text);
      // 9 is neither result, so the check fails if the call leaves ok untouched.
      BOOL ok = 9;
      EXPECT_EQ(GetDlgItemInt(hDlg, ID_NUM, &ok, c.isSigned), c.value) << c.text;
      EXPECT_EQ(ok, c.ok) << c.text;
    }
    SetDlgItemInt(hDlg, ID_NUM, 4000000000u, 0);
    EXPECT_EQ(Text(hDlg, ID_NUM), "4000000000");
    // The same 32 bits read as 4294967293 without the sign flag; with it they must print as -3.
    SetDlgItemInt(hDlg, ID_NUM, (unsigned)-3, 1);
    EXPECT_EQ(Text(hDlg, ID_NUM), "-3");

    CheckDlgButton(hDlg, ID_CHECK, 1);
    EXPECT_EQ(IsDlgButtonChecked(hDlg, ID_CHECK), 1u);
    // A click toggles the box, here from the 1 just set back to 0.
    ClickDlgButton(hDlg, ID_CHECK);
    EXPECT_EQ(IsDlgButtonChecked(hDlg, ID_CHECK), 0u);
    EndDialog(hDlg, 3);
  });
}

TEST_F(DialogTest, MessageBoxesAreLoggedAndAnsweredWithTheDefaultButton) {
  // MB_DEFBUTTON2 moves the default to the second button: Cancel beside OK, No beside Yes.
  // MB_ICONSTOP alone carries no button bits, which means a single OK.
  const struct {
    UINT flags;
    int answer;
  } cases[] = {
      {MB_OK | MB_ICONINFORMATION, IDOK},      {MB_OKCANCEL, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL}, {MB_YESNO, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},        {MB_ICONSTOP, IDOK},
  };
  {
    // The inner scope ends this capture before the next begins, so the lines of the loop do not
    // show up in the text compared below.
    StdoutCapture quiet;
    for (const auto& c : cases) EXPECT_EQ(MessageBox(main, "t", "c", c.flags), c.answer) << c.flags;
  }

  StdoutCapture out;
  MessageBox(main, "Options are loaded\nwhen programs start", "WS_ORVEX Option Change", MB_OK);
  // A driver result of 0 means no answer, and the default button is used. So "ask" gives IDNO,
  // while "other" falls back to IDYES.
  SetMessageBoxDriver(
      [](const char* text, const char*, UINT) { return std::strcmp(text, "ask") ? 0 : IDNO; });
  EXPECT_EQ(MessageBox(main, "ask", "Q", MB_YESNO), IDNO);
  EXPECT_EQ(MessageBox(main, "other", "Q", MB_YESNO), IDYES);
  // A line break in the message becomes " / ", so one box stays one log line. Boxes that a driver
  // answers are logged as well.
  EXPECT_EQ(out.Text(),
            "[messagebox] WS_ORVEX Option Change: Options are loaded / when programs start\n"
            "[messagebox] Q: ask\n[messagebox] Q: other\n");
}

// A client's bytes in a log line reach standard output (a terminal, a
// journal) only as visible escapes; a tab and the programs' own line breaks stay.
TEST_F(DialogTest, HeadlessLogLinesShowControlCharactersAsEscapes) {
  StdoutCapture out;
  // Each control byte turns into \x and two hex digits, while the two bytes of the UTF-8 letter at
  // the end pass unchanged. The space after \x07 is needed: without it the literal's hex escape
  // would take in the letter a.
  FrontEndLogLine(0, "HELO \x1b[2J\x1b]2;pwned\x07 a\rb\x7f\tc\xc3\xa9");
  FrontEndLogLine(0, "own \n continued");
  EXPECT_EQ(out.Text(), "HELO \\x1b[2J\\x1b]2;pwned\\x07 a\\x0db\\x7f\tc\xc3\xa9\nown \n continued\n");
}

// Two processes writing lines to one pipe: every line arrives whole.
TEST(FrontEnd, LinesOfProcessesSharingStdoutNeverMix) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Each line is made of one letter only, so any mixing of the two writers, or a cut line, shows
  // in the comparison.
  const std::string a(200, 'a'), b(200, 'b');
  std::vector<pid_t> kids;
  for (const std::string* line : {&a, &b}) {
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      for (int i = 0; i < 300; ++i) FrontEndLogLine(0, line->c_str());
      // _exit skips the normal exit handlers, so lines still held in the child would be lost
      // without this flush. Skipping them also keeps the forked copy of the test program from
      // running its own shutdown.
      FlushLogLines();
      _exit(0);
    }
    kids.push_back(pid);
  }
  // The parent must drop its write end, or the read loop would never see the end of the pipe after
  // both children exit.
  close(fds[1]);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, (std::size_t)n);
  close(fds[0]);
  // Waiting comes after reading: 2 * 300 * 201 = 120600 bytes are more than a pipe usually holds,
  // so children nobody reads from could block forever.
  for (pid_t p : kids) waitpid(p, nullptr, 0);

  int lines = 0;
  std::size_t pos = 0, nl;
  while ((nl = all.find('\n', pos)) != std::string::npos) {
    const std::string line = all.substr(pos, nl - pos);
    EXPECT_TRUE(line == a || line == b) << "mixed line at " << pos;
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 600);
  // Together with the 600 lines from two children, this shows that no partial line is left after
  // the last line break.
  EXPECT_EQ(pos, all.size());
}

TEST(FrontEnd, HeadlessCanBeForced) {
  SetHeadless(true);
  EXPECT_TRUE(IsHeadless());
  SetHeadless(false);
  EXPECT_FALSE(IsHeadless());
  // The setting is global, so it is left on and later tests do not look for a display.
  SetHeadless(true);
}

}  // namespace
