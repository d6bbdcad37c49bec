// Users and aliases: lookups, the stored password form, and the two
// dialogs driven through their models.
#include "common/users.h"

#include <functional>
#include <string>

#include "common/startup.h"
#include "platform/profile.h"
#include "suite_fixture.h"

namespace {

// The tests exercise the user and alias code against real files of the private installation: the
// user list, the alias list, and the configuration file with a section per user and one for
// aliases. SetUp builds the installation, initialises mail and registers the dialogs, in that
// order; each test then writes its own starting state. Dialog tests pass RunDialog a callback that
// plays the user. Saving or deleting there changes the configuration at once, while the list file
// is rewritten only by IDOK, so the tests check both stores separately. The password tests need no
// installation.
class ManageTest : public SuiteTest {
 public:
  void SetUp() override {
    SuiteTest::SetUp();
    ASSERT_EQ(InitializeMail(0, "OXD"), 1);
    RegisterManageDialogs();
    users_ = Native(szSysUserFile);
    aliases_ = Native(szSysAliasFile);
  }

 protected:
  // Index of the entry that equals `item` exactly, or -1. Tests look positions up because the box
  // sorts its names and does not follow the file's order.
  static int IndexOf(HWND hDlg, const char* item) {
    const auto items = GetListItems(hDlg, 5501);
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i] == item) return (int)i;
    return -1;
  }
  std::string users_, aliases_;
};

// ---- passwords ---------------------------------------------------------------

TEST(Passwords, StoredFormIsASaltedHash) {
  const std::string a = HashPassword("secret"), b = HashPassword("secret");
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(a.rfind("{CRYPT}$y$", 0), 0u) << a;
  EXPECT_NE(a, b) << "each hash has its own salt";
  EXPECT_EQ(a.find("secret"), std::string::npos);
}

TEST(Passwords, Matching) {
  // A stored value without the {CRYPT} mark is compared as plain text, with case and length
  // counting. An empty stored value matches nothing, not even an empty password. A marked value
  // that is no valid hash also fails, and "{CRYPT}garbage" given "garbage" shows that it is not
  // compared as plain text instead.
  const std::string hashed = HashPassword("secret");
  const struct {
    std::string stored;
    const char* given;
    bool matches;
  } cases[] = {
      {hashed, "secret", true},       {hashed, "Secret", false},
      {hashed, "secret ", false},     {hashed, "", false},
      {"Secret", "Secret", true},     {"Secret", "secret", false},
      {"Secret", "Secre", false},     {"Secret", "Secret1", false},
      {"Secret", "", false},          {"", "", false},
      {"{CRYPT}", "", false},         {"{CRYPT}garbage", "garbage", false},
      {"{CRYPT}garbage", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " / " + c.given);
    EXPECT_EQ(PasswordMatches(c.stored.c_str(), c.given), c.matches);
  }
  // A null on either side is a mismatch and must not crash.
  EXPECT_FALSE(PasswordMatches(nullptr, "x"));
  EXPECT_FALSE(PasswordMatches("x", nullptr));
}

// Three kinds of stored value are set up: plain text, a hash and an empty string. The empty one
// counts as no password at all, so CheckUserPassword refuses it and UserHasPassword denies it.
TEST_F(ManageTest, UserPasswordChecks) {
  IniWriteText("old", "PASSWORD", "Clear1");
  IniWriteText("new", "PASSWORD", HashPassword("hashed").c_str());
  IniWriteText("none", "PASSWORD", "");
  EXPECT_TRUE(CheckUserPassword("old", "Clear1"));
  EXPECT_FALSE(CheckUserPassword("old", "clear1"));
  EXPECT_TRUE(CheckUserPassword("NEW", "hashed")) << "sections compare without case";
  EXPECT_FALSE(CheckUserPassword("none", ""));
  EXPECT_FALSE(CheckUserPassword("root", "")) << "root has no password without an installation one";
  EXPECT_TRUE(UserHasPassword("old"));
  EXPECT_TRUE(UserHasPassword("new"));
  EXPECT_FALSE(UserHasPassword("none"));
  EXPECT_FALSE(UserHasPassword("root"));
  EXPECT_FALSE(UserHasPassword(""));
}

// ---- lookups -----------------------------------------------------------------

TEST_F(ManageTest, LocalUsers) {
  // The line ends are mixed on purpose: CR LF, a bare LF, a blank line, and a last name with no
  // line end.
  WriteFile(users_, "root\r\nJoe\r\nlongusername\n\r\nann");
  // "jo" and "longuser" are mere beginnings of listed names and must not match. "root\r" must not
  // either, although the file's line holds those very bytes: the CR belongs to the line end, not
  // to the name.
  const struct {
    const char* name;
    bool local;
  } cases[] = {{"root", true},         {"JOE", true},       {"jo", false}, {"", false},
               {"longusername", true}, {"longuser", false}, {"ann", true}, {"root\r", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLocalUser(c.name), c.local);
  }
  // The listing keeps the file's order and spelling and leaves out the blank line.
  EXPECT_EQ(ListUserIds(), (std::vector<std::string>{"root", "Joe", "longusername", "ann"}));
  WriteFile(users_, "root\r\n");
  EXPECT_FALSE(IsLocalUser("Joe")) << "the file is read afresh";
  // A missing file reads as a list without users, even for root.
  std::remove(users_.c_str());
  EXPECT_FALSE(IsLocalUser("root"));
  EXPECT_TRUE(ListUserIds().empty());
}

TEST_F(ManageTest, AliasTargets) {
  const std::string longTarget(100, 't');
  IniWriteText("_aliases", "sales", "joe@mailhost.test");
  IniWriteText("_aliases", "empty", "");
  IniWriteText("_aliases", "long", longTarget.c_str());
  char buf[128];
  EXPECT_TRUE(GetAliasTarget("SALES", buf, sizeof buf));
  EXPECT_STREQ(buf, "joe@mailhost.test");
  // An alias with an empty target is treated like one that does not exist.
  EXPECT_FALSE(GetAliasTarget("empty", buf, sizeof buf));
  EXPECT_FALSE(GetAliasTarget("nobody", buf, sizeof buf));
  EXPECT_FALSE(GetAliasTarget("", buf, sizeof buf));
  EXPECT_TRUE(GetAliasTarget("long", buf, sizeof buf));
  // The buffer has room for 128 bytes, so the cut from 100 characters to 78 is the function's own
  // limit and not the caller's.
  EXPECT_EQ(std::string(buf), longTarget.substr(0, 78));
  char small[5];
  EXPECT_TRUE(GetAliasTarget("sales", small, sizeof small));
  EXPECT_STREQ(small, "joe@");

  // Only the first word of a line is the alias, so "sales team list" gives "sales". A name of 25
  // characters is cut to 19.
  WriteFile(aliases_, "author\r\npostmaster\r\nsales team list\r\n" + std::string(25, 'a') + "\r\n");
  EXPECT_EQ(ListAliases(), (std::vector<std::string>{"author", "postmaster", "sales", std::string(19, 'a')}));
}

TEST_F(ManageTest, UserDetails) {
  IniWriteText("joe", "FULLNAME", "Joe Bloggs");
  IniWriteText("joe", "MAILADDR", "joe@mailhost.test");
  char full[40], addr[80];
  GetUserDetails("joe", full, sizeof full, addr, sizeof addr);
  EXPECT_STREQ(full, "Joe Bloggs");
  EXPECT_STREQ(addr, "joe@mailhost.test");
  // The buffers still hold Joe's details here, so the empty strings show that an unknown user
  // overwrites them.
  GetUserDetails("nobody", full, sizeof full, addr, sizeof addr);
  EXPECT_STREQ(full, "");
  EXPECT_STREQ(addr, "");
}

// ---- the user dialog -----------------------------------------------------------

TEST_F(ManageTest, ChoosingAUserFillsTheFields) {
  WriteFile(users_, "root\r\njoe\r\n");
  IniWriteText("joe", "FULLNAME", "Joe Bloggs");
  IniWriteText("joe", "MAILADDR", "joe@mailhost.test");
  IniWriteText("joe", "PASSWORD", HashPassword("pw").c_str());
  // Leaves root without a mail address, for the check below on what an empty value does to the
  // field.
  IniDeleteKey("root", "MAILADDR");
  RunDialog("DLG_USERS", USERMSGPROC, [&](HWND hDlg) {
    EXPECT_EQ(GetListItems(hDlg, 5501), (std::vector<std::string>{"joe", "root"}));
    // Something is typed first, so that the empty password field after the selection proves it was
    // cleared.
    TypeDlgItemText(hDlg, 5504, "typed");
    SelectDlgItem(hDlg, 5501, IndexOf(hDlg, "joe"));
    EXPECT_EQ(DlgField(hDlg, 5502), "Joe Bloggs");
    EXPECT_EQ(DlgField(hDlg, 5503), "joe@mailhost.test");
    EXPECT_EQ(DlgField(hDlg, 5504), "") << "a stored password is never shown";

    SelectDlgItem(hDlg, 5501, IndexOf(hDlg, "root"));
    EXPECT_EQ(DlgField(hDlg, 5502), "System Administrator");
    EXPECT_EQ(DlgField(hDlg, 5503), "joe@mailhost.test") << "an empty value leaves the field as it was";

    // The typed name differs in case from the section "joe" and still finds it. The lookup comes
    // when the focus leaves the field.
    TypeDlgItemText(hDlg, 5501, "JOE");
    SetFocus(GetDlgItem(hDlg, 5502));  // leaving the field shows the typed user
    EXPECT_EQ(DlgField(hDlg, 5502), "Joe Bloggs");
  });
  EXPECT_EQ(ReadFile(users_), "root\r\njoe\r\n") << "closing without Exit writes nothing";
}

TEST_F(ManageTest, SaveWritesAtOnceAndExitWritesTheList) {
  WriteFile(users_, "root\r\njoe\r\n");
  const int r = RunDialog("DLG_USERS", USERMSGPROC, [&](HWND hDlg) {
    TypeDlgItemText(hDlg, 5501, "ann");
    TypeDlgItemText(hDlg, 5502, "Ann Smith");
    TypeDlgItemText(hDlg, 5503, "ann@mailhost.test");
    TypeDlgItemText(hDlg, 5504, "PassWord");
    ClickDlgButton(hDlg, 5512);
    EXPECT_EQ(IniValue("ann", "FULLNAME"), "Ann Smith");
    EXPECT_EQ(IniValue("ann", "MAILADDR"), "ann@mailhost.test");
    EXPECT_EQ(GetListItems(hDlg, 5501), (std::vector<std::string>{"ann", "joe", "root"}));
    // Save has stored Ann's section and added her to the box, but the user file must not change
    // before IDOK.
    EXPECT_EQ(ReadFile(users_), "root\r\njoe\r\n");
    ClickDlgButton(hDlg, IDOK);
  });
  EXPECT_EQ(r, 1);
  // The new name goes to the end of the file, although the box shows it first.
  EXPECT_EQ(ReadFile(users_), "root\r\njoe\r\nann\r\n");
  EXPECT_EQ(IniValue("ann", "PASSWORD").rfind("{CRYPT}", 0), 0u);
  EXPECT_TRUE(CheckUserPassword("ann", "password")) << "the field lower-cases what is typed";
  EXPECT_FALSE(CheckUserPassword("ann", "PassWord"));
}

TEST_F(ManageTest, SaveWithoutPasswordKeepsTheStoredOne) {
  WriteFile(users_, "root\r\njoe\r\n");
  const std::string stored = HashPassword("kept");
  IniWriteText("joe", "PASSWORD", stored.c_str());
  RunDialog("DLG_USERS", USERMSGPROC, [&](HWND hDlg) {
    // Selecting joe empties the password field, so the Save below runs with no password typed and
    // must not replace the stored hash.
    SelectDlgItem(hDlg, 5501, IndexOf(hDlg, "joe"));
    TypeDlgItemText(hDlg, 5502, "Joseph");
    TypeDlgItemText(hDlg, 5503, "");
    ClickDlgButton(hDlg, 5512);
  });
  EXPECT_EQ(IniValue("joe", "PASSWORD"), stored);
  EXPECT_EQ(IniValue("joe", "FULLNAME"), "Joseph");
  // IniValue gives "<absent>" for a missing key, so the empty string shows that the key is there
  // with an empty value.
  EXPECT_EQ(IniValue("joe", "MAILADDR"), "") << "an empty field writes an empty value";
}

TEST_F(ManageTest, DeleteRemovesFromTableAndSection) {
  WriteFile(users_, "root\r\njoe\r\n");
  // ghost has a section but no line in the user file; Delete has to remove the section all the
  // same.
  IniWriteText("ghost", "FULLNAME", "Not In The File");
  RunDialog("DLG_USERS", USERMSGPROC, [&](HWND hDlg) {
    TypeDlgItemText(hDlg, 5501, "root");
    ClickDlgButton(hDlg, 5511);
    EXPECT_EQ(IniValue("root", "FULLNAME"), "<absent>");
    EXPECT_EQ(GetListItems(hDlg, 5501), (std::vector<std::string>{"joe", "root"})) << "the list keeps it";
    TypeDlgItemText(hDlg, 5501, "ghost");
    ClickDlgButton(hDlg, 5511);
    EXPECT_EQ(IniValue("ghost", "FULLNAME"), "<absent>");
    ClickDlgButton(hDlg, IDOK);
  });
  // The file is written from the table and not from the box, which still showed root after the
  // deletion.
  EXPECT_EQ(ReadFile(users_), "joe\r\n");
}

TEST_F(ManageTest, NamesAreCutAndEmptyNamesIgnored) {
  RunDialog("DLG_USERS", USERMSGPROC, [&](HWND hDlg) {
    // Ten characters are typed; the name is cut to the first eight, "abcdefgh", both for the
    // section and in the user file.
    TypeDlgItemText(hDlg, 5501, "abcdefghij");
    TypeDlgItemText(hDlg, 5502, "Ten Letters");
    ClickDlgButton(hDlg, 5512);
    TypeDlgItemText(hDlg, 5501, "");
    TypeDlgItemText(hDlg, 5502, "Nobody");
    ClickDlgButton(hDlg, 5512);
    // Delete with an empty name must do nothing either: root and the user just saved are still in
    // the file afterwards.
    ClickDlgButton(hDlg, 5511);
    ClickDlgButton(hDlg, IDOK);
  });
  EXPECT_EQ(IniValue("abcdefgh", "FULLNAME"), "Ten Letters");
  EXPECT_EQ(ReadFile(users_), "root\r\nabcdefgh\r\n");
  // The whole configuration file is searched, since a wrongly saved entry could sit under any
  // section name.
  EXPECT_EQ(ReadFile(settings() + "/WS_ORVEX.INI").find("Nobody"), std::string::npos);
}

TEST_F(ManageTest, ClearEmptiesTheFields) {
  RunDialog("DLG_USERS", USERMSGPROC, [&](HWND hDlg) {
    SelectDlgItem(hDlg, 5501, 0);
    TypeDlgItemText(hDlg, 5504, "secret");
    ClickDlgButton(hDlg, 5513);
    // Clear empties the three detail fields and leaves the chosen name in 5501.
    for (int id : {5502, 5503, 5504}) EXPECT_EQ(DlgField(hDlg, id), "") << id;
    EXPECT_EQ(DlgField(hDlg, 5501), "root");
  });
}

// The 120 names must survive loading, one addition and rewriting. Comparing with the original text
// plus "extra" shows that none is lost and that the file's order is kept, whatever order the box
// uses.
TEST_F(ManageTest, EveryNameOfALongFileIsKept) {
  std::string file;
  for (int i = 0; i < 120; ++i) file += "user" + std::to_string(i) + "\r\n";
  WriteFile(users_, file);
  RunDialog("DLG_USERS", USERMSGPROC, [&](HWND hDlg) {
    EXPECT_EQ(GetListItems(hDlg, 5501).size(), 120u);
    TypeDlgItemText(hDlg, 5501, "extra");
    ClickDlgButton(hDlg, 5512);
    ClickDlgButton(hDlg, IDOK);
  });
  EXPECT_EQ(ReadFile(users_), file + "extra\r\n");
}

// ---- the alias dialog ------------------------------------------------------------

TEST_F(ManageTest, AliasDialog) {
  WriteFile(aliases_, "author\r\npostmaster\r\nsales team list\r\n");
  IniWriteText("_aliases", "sales", "joe");
  const int r = RunDialog("DLG_ALIASES", ALIASMSGPROC, [&](HWND hDlg) {
    EXPECT_EQ(GetListItems(hDlg, 5501), (std::vector<std::string>{"author", "postmaster", "sales"}));
    SelectDlgItem(hDlg, 5501, IndexOf(hDlg, "sales"));
    EXPECT_EQ(DlgField(hDlg, 5503), "joe");

    TypeDlgItemText(hDlg, 5501, "");
    TypeDlgItemText(hDlg, 5503, "lost@example.org");
    ClickDlgButton(hDlg, 5512);
    // The three keys are sales, written above, and two that the section already had.
    EXPECT_EQ(GetProfileKeys("_aliases", "WS_ORVEX.INI").size(), 3u) << "an empty name adds nothing";

    TypeDlgItemText(hDlg, 5501, "information-desk-of-the-house");
    TypeDlgItemText(hDlg, 5503, "ann");
    ClickDlgButton(hDlg, 5512);
    // 29 characters are typed and 19 kept, the same limit that ListAliases applies when it reads
    // the file.
    EXPECT_EQ(IniValue("_aliases", "information-desk-of"), "ann");

    TypeDlgItemText(hDlg, 5501, "author");
    ClickDlgButton(hDlg, 5511);
    EXPECT_EQ(IniValue("_aliases", "author"), "<absent>");

    // A target mail cannot go to is refused with the reason; nothing is
    // saved and the name is not added to the list.
    ClearMessageBoxes();
    TypeDlgItemText(hDlg, 5501, "desk");
    TypeDlgItemText(hDlg, 5503, "/tmp/x");
    ClickDlgButton(hDlg, 5512);
    EXPECT_NE(LastMessageBox().find("/tmp/x cannot be the target of desk: \"/tmp/x\" is a file path"),
              std::string::npos)
        << LastMessageBox();
    EXPECT_EQ(IniValue("_aliases", "desk"), "<absent>");
    // The target sales is itself an alias for joe, so accepting joe -> sales would make joe lead
    // back to itself.
    TypeDlgItemText(hDlg, 5501, "joe");
    TypeDlgItemText(hDlg, 5503, "sales");  // sales leads to joe: a loop
    ClickDlgButton(hDlg, 5512);
    EXPECT_NE(LastMessageBox().find("an alias loop"), std::string::npos) << LastMessageBox();
    EXPECT_EQ(IniValue("_aliases", "joe"), "<absent>");
    ClickDlgButton(hDlg, IDOK);
  });
  EXPECT_EQ(r, 1);
  // The deleted author and the refused desk and joe are missing, and the new alias comes last. The
  // line "sales team list" is written back as its first word only.
  EXPECT_EQ(ReadFile(aliases_), "postmaster\r\nsales\r\ninformation-desk-of\r\n");
}

}  // namespace
