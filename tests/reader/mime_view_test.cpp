// Decoding for the screen on small messages as today's mail programs write
// them: encoded words, transfer encodings, character sets, multipart mail,
// attachments, HTML; and the text an answer quotes.
#include "reader/mime_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/compose.h"
#include "common/logon_dialog.h"
#include "tests/reader/reader_env.h"

using namespace reader;

namespace {

const char* const kSep = "From a@b.test Tue Mar 01 10:00:00 1994\r\n";

// A stored message: the separator, then `text` with its LF line ends made
// CR LF as the mailbox keeps them.
std::string Stored(const std::string& text) {
  std::string out = kSep;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The body part of the view (after the header's empty line).
std::string ShownBody(const std::string& stored) {
  const std::string text = DisplayMessage(stored).text;
  return text.substr(text.find("\n\n") + 2);
}

TEST(MimeHeaders, EncodedWordsAreDecodedInEveryCharsetAndBothEncodings) {
  struct Case {
    const char* raw;
    const char* shown;
  } cases[] = {
      {"=?UTF-8?B?w4ljaGFudGlsbG9uIGVuY29kw6kg4oCUIOaXpeacrOiqng==?=", "Échantillon encodé — 日本語"},
      {"=?ISO-8859-1?Q?Fran=E7ois_P=E9rez?= <fp@example.org>", "François Pérez <fp@example.org>"},
      {"=?iso-8859-15?q?Preis_20_=A4?=", "Preis 20 €"},
      {"=?windows-1252?Q?=93quoted=94?=", "\u201Cquoted\u201D"},
      {"=?KOI8-R?B?8NLJ18XU?=", "Привет"},
      {"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "日本語"},
      {"=?utf-8?q?caf=C3=A9?= au lait", "café au lait"},
      // Blanks between two encoded words go; those next to text stay.
      {"=?utf-8?q?one?= =?utf-8?q?_two?= three", "one two three"},
      // Folded: the line end goes, the blank that followed it stays.
      {"=?utf-8?q?first_half?=\r\n =?utf-8?q?_second_half?=", "first half second half"},
      // Base64 words that end in padding, as most mail programs split a
      // long subject; a character split between two unpadded words.
      {"=?utf-8?B?w6ksIOaXpQ==?= =?utf-8?B?5pys6Kqe?= =?UTF-8?B?IMOp?=\r\n =?UTF-8?B?w6k=?=", "é, 日本語 éé"},
      {"=?utf-8?B?eOaX?= =?utf-8?B?peacrA==?=", "x日本"},
      {"=?utf-8?q?=E6=97?= =?utf-8?q?=A5?=", "日"},
      // Malformed words are shown as they stand.
      {"=?utf-8?q?never closed", "=?utf-8?q?never closed"},
      {"=?utf-8?x?unknown_encoding?=", "=?utf-8?x?unknown_encoding?="},
      {"plain subject", "plain subject"},
      // Raw 8-bit text: UTF-8 when it is, else Windows-1252.
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Grüße"},
      {"Gr\xFC\xDF"
       "e",
       "Grüße"},
      // What would steer the terminal shows as the replacement mark.
      {"=?utf-8?q?red_=1B[31m_alert=C2=9B?=", "red \u241B[31m alert\uFFFD"},
      {"=?utf-8?q?two=0D=0Alines=09tab?=", "two  lines tab"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeHeaderText(c.raw), c.shown) << c.raw;
}

TEST(MimeHeaders, TheViewDecodesSubjectFromToAndCcAndLeavesOthersAsStored) {
  const std::string m = Stored(
      "From: =?ISO-8859-1?Q?Fran=E7ois?= <f@x.test>\n"
      "To: =?utf-8?B?Q2FybGEgRMOtYXo=?= <c@x.test>\n"
      "Cc: =?utf-8?q?J=C3=BCrgen?= <j@x.test>\n"
      "Subject: =?utf-8?q?long_subject_that?=\n"
      " =?utf-8?q?_goes_on_in_a_second_line?=\n"
      "X-Other: =?utf-8?q?kept?=\n"
      "\n"
      "body\n");
  const MessageDisplay d = DisplayMessage(m);
  EXPECT_EQ(d.text,
            "From a@b.test Tue Mar 01 10:00:00 1994\n"
            "From: François <f@x.test>\n"
            "To: Carla Díaz <c@x.test>\n"
            "Cc: Jürgen <j@x.test>\n"
            "Subject: long subject that goes on in a second line\n"
            "X-Other: =?utf-8?q?kept?=\n"
            "\n"
            "body\n");
  EXPECT_EQ(d.headerLines, 6);
}

TEST(MimeBodies, TransferEncodingsAndCharsetsAreUndone) {
  struct Case {
    const char* name;
    std::string message;
    const char* body;
  } cases[] = {
      {"quoted-printable with soft breaks",
       "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
       "Hallo, sch=C3=B6ne Gr=C3=BC=C3=9Fe. A long line that was cut =\nby a soft break.\n",
       "Hallo, schöne Grüße. A long line that was cut by a soft break.\n"},
      {"base64 with CR LF in its lines",
       "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: base64\n\n"
       "TGluZSBvbmUKTMOtbmVhIGRvcwo=\n",
       "Line one\nLínea dos\n"},
      {"Latin-1 quoted-printable",
       "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
       "na=EFve caf=E9\n",
       "naïve café\n"},
      {"8-bit UTF-8 without a MIME header", "Subject: old\n\nGrüße aus Köln\n", "Grüße aus Köln\n"},
      {"8-bit Latin-1 without a MIME header",
       "Subject: old\n\nGr\xFC\xDF"
       "e\n",
       "Grüße\n"},
      {"bytes that are not UTF-8 in a UTF-8 part",
       "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\nbad \xFF\xFE end\n",
       "bad \uFFFD\uFFFD end\n"},
      {"an unknown charset is read as undeclared",
       "Content-Type: text/plain; charset=x-no-such-set\n\nplain é\n", "plain é\n"},
      {"escape sequences and tabs",
       "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
       "a=09b =1B]2;title=07 =1B[2J\n",
       "a       b \u241B]2;title\u2407 \u241B[2J\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownBody(Stored(c.message)), c.body) << c.name;
}

std::string AlternativeMessage() {
  return Stored(
      "Subject: both\nMIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"b1\"\n\n"
      "--b1\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
      "The plain text, caf=C3=A9.\n"
      "--b1\nContent-Type: text/html; charset=utf-8\n\n<p>The <b>HTML</b> text</p>\n"
      "--b1--\n");
}

std::string MixedMessage() {
  return Stored(
      "Subject: report\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"xyz\"\n\n"
      "preamble no one reads\n"
      "--xyz\nContent-Type: text/plain; charset=us-ascii\n\nSee the attached file.\n"
      "--xyz\nContent-Type: application/pdf\n"
      "Content-Disposition: attachment;\n filename*=UTF-8''%C3%9Cbersicht%20M%C3%A4rz.pdf\n"
      "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQKJcOkw7zDtsOfCg==\n"
      "--xyz--\n");
}

TEST(MimeParts, AlternativeShowsThePlainTextAndListsTheOtherParts) {
  const MessageDisplay d = DisplayMessage(AlternativeMessage());
  EXPECT_EQ(ShownBody(AlternativeMessage()),
            "The plain text, café.\n"
            "\n-- Parts (Alt+V saves one) --\n"
            "  1  text/plain                        22 B  (shown above)\n"
            "  2  text/html                         27 B\n");
  ASSERT_EQ(d.parts.size(), 2u);
  EXPECT_TRUE(d.parts[0].shown);
  EXPECT_FALSE(d.html);
}

TEST(MimeParts, MixedListsTheAttachmentWithItsRfc2231NameAndDecodedSize) {
  const std::vector<MessagePart> parts = ListParts(MixedMessage());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].type, "application/pdf");
  EXPECT_EQ(parts[1].filename, "Übersicht März.pdf");
  EXPECT_EQ(parts[1].size, 19u);
  const std::string body = ShownBody(MixedMessage());
  EXPECT_EQ(body.rfind("See the attached file.\n", 0), 0u) << body;
  EXPECT_NE(body.find("  2  application/pdf                   19 B  Übersicht März.pdf\n"), std::string::npos)
      << body;
  EXPECT_EQ(body.find("preamble"), std::string::npos);
}

TEST(MimeParts, APartIsSavedDecodedAndNoFileIsOverwritten) {
  ReaderEnv env;
  std::string why;
  const std::string path = env.dir() + "/saved.pdf";
  ASSERT_TRUE(SavePart(MixedMessage(), 2, path, &why)) << why;
  EXPECT_EQ(ReadFile(path), "%PDF-1.4\n%\xC3\xA4\xC3\xBC\xC3\xB6\xC3\x9F\n");
  EXPECT_FALSE(SavePart(MixedMessage(), 1, path, &why));
  EXPECT_EQ(why, path + " exists, not overwritten");
  EXPECT_EQ(ReadFile(path).substr(0, 8), "%PDF-1.4");
  EXPECT_FALSE(SavePart(MixedMessage(), 3, env.dir() + "/none", &why));
  EXPECT_FALSE(Exists(env.dir() + "/none"));
}

bool FakeRenderer(const std::string& html, int width, std::string* text) {
  *text = "rendered(" + std::to_string(width) + "): " + html;
  return true;
}

bool FailingRenderer(const std::string&, int, std::string*) {
  return false;
}

TEST(MimeParts, HtmlAloneIsRenderedAndItsSourceIsOneOptionAway) {
  const std::string m = Stored(
      "Subject: news\nContent-Type: text/html; charset=iso-8859-1\nContent-Transfer-Encoding: "
      "quoted-printable\n\n"
      "<p>Caf=E9</p>\n");
  const HtmlRenderer saved = pfnRenderHtml;
  pfnRenderHtml = FakeRenderer;
  MessageDisplay d = DisplayMessage(m);
  EXPECT_TRUE(d.html);
  EXPECT_TRUE(d.htmlText);
  EXPECT_EQ(ShownBody(m), "rendered(78): <p>Café</p>\n");
  DisplayOptions source;
  source.source = true;
  d = DisplayMessage(m, source);
  EXPECT_FALSE(d.html);
  EXPECT_EQ(d.text.substr(d.text.find("\n\n") + 2), "<p>Café</p>\n");
  // Without a renderer the HTML shows as it is.
  pfnRenderHtml = FailingRenderer;
  EXPECT_EQ(ShownBody(m), "<p>Café</p>\n");
  pfnRenderHtml = saved;
}

TEST(MimeParts, W3mRendersHtmlToPlainText) {
  std::string text;
  if (!RenderHtmlWithW3m("<p>one</p><p>two <b>caf\xC3\xA9</b></p>", 40, &text)) GTEST_SKIP() << "no w3m here";
  EXPECT_EQ(text, "one\n\ntwo café\n");
}

TEST(MimeParts, AMessageWithoutTextSaysSoAndListsItsPart) {
  const std::string m = Stored(
      "Subject: pic\nContent-Type: image/png; name=\"dot.png\"\n"
      "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=\n");
  const std::string body = ShownBody(m);
  EXPECT_EQ(body.rfind("(this message has no text part)\n", 0), 0u) << body;
  EXPECT_NE(body.find("  1  image/png                          8 B  dot.png\n"), std::string::npos) << body;
}

TEST(MimeQuoting, BodyTextIsTheDecodedTextPartWithoutHeaders) {
  EXPECT_EQ(BodyText(AlternativeMessage()), "The plain text, café.\n");
  EXPECT_EQ(BodyText(MixedMessage()), "See the attached file.\n");
  EXPECT_EQ(BodyText(Stored("Subject: x\n\n>From here\nline two\n")), ">From here\nline two\n");
}

// The composer writes 8-bit text as quoted-printable and a subject with
// non-ASCII characters as encoded words: read back, both are as typed.
TEST(MimeComposed, MailTheSuitesComposerWroteReadsAsItWasTyped) {
  ReaderEnv env;
  szFullName = "J\xC3\xB6rg M\xC3\xBCller";
  const std::string subject =
      "Grüße — Échantillon encodé, 日本語, and a subject long enough to take several encoded words";
  const std::string typed = "Schöne Grüße aus Köln.\r\nFrom the start of a line\r\n" + std::string(30, '-') +
                            " a long line with ümlauts " + std::string(120, 'x') +
                            " = sign and tab\tend\r\n\r\nLast line ✓";
  ASSERT_EQ(agent::SendMailMessage("joe", "ann", "", subject.c_str(), 0, typed.c_str()), 1);
  std::string body;
  for (const auto& e : std::filesystem::directory_iterator(env.spool()))
    if (e.path().filename().string().rfind("DBDY", 0) == 0) body = ReadFile(e.path().string());
  ASSERT_FALSE(body.empty());
  ASSERT_EQ(body.find("Schöne"), std::string::npos) << "the text went out 8-bit";
  const std::string stored = kSep + body;
  const MessageDisplay d = DisplayMessage(stored);
  EXPECT_NE(d.text.find("\nSubject: " + subject + "\n"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find(" (Jörg Müller)\nReply-To: "), std::string::npos) << d.text;
  std::string expected = ScreenText(typed) + "\n";
  EXPECT_EQ(d.text.substr(d.text.find("\n\n") + 2), expected);
  EXPECT_EQ(BodyText(stored), expected);
}

}  // namespace

// Mail built to hurt the reader: multiparts nested far deeper than any
// mail program writes, and a great many parts. The view must come back
// (the text found, the parts listed) without running out of stack.
TEST(MimeHostile, DeeplyNestedAndVeryWideMultipartsAreShown) {
  for (const int depth : {200, 20000}) {
    std::string m = "Subject: deep\n";
    for (int i = 0; i < depth; ++i)
      m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" +
           std::to_string(i) + "\n";
    m += "Content-Type: text/plain\n\ninnermost text\n";
    for (int i = depth - 1; i >= 0; --i) m += "--b" + std::to_string(i) + "--\n";
    const MessageDisplay d = DisplayMessage(Stored(m));
    EXPECT_NE(d.text.find("\n\n"), std::string::npos) << depth;
    (void)BodyText(Stored(m));
    (void)ListParts(Stored(m));
  }
  // Messages attached in messages, as deep.
  std::string inner;
  for (int i = 0; i < 20000; ++i) inner += "Subject: m\nContent-Type: message/rfc822\n\n";
  inner += "Subject: inner\n\ninnermost text\n";
  EXPECT_NE(DisplayMessage(Stored(inner)).text.find("\n\n"), std::string::npos);
  std::string wide = "Subject: wide\nContent-Type: multipart/mixed; boundary=\"w\"\n\n";
  for (int i = 0; i < 20000; ++i) wide += "--w\nContent-Type: application/octet-stream\n\nx\n";
  wide += "--w--\n";
  EXPECT_EQ(ListParts(Stored(wide)).size(), 20000u);
}

// HTML in mail is the sender's: w3m must not load what it names, even
// where the user's own w3m settings render frames, follow refreshes and
// load images. A frame naming a local file would otherwise show the file
// in the view and in the quoted text of an answer.
TEST(MimeHostile, W3mLoadsNothingTheHtmlNames) {
  ReaderEnv env;
  const std::string secret = env.dir() + "/secret.txt";
  WriteFile(secret, "private-words-of-the-user\n");
  const std::string home = env.dir() + "/home";
  std::filesystem::create_directories(home + "/.w3m");
  WriteFile(home + "/.w3m/config", "frame 1\nmeta_refresh 1\nauto_image 1\n");
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  std::string text;
  const bool ran = RenderHtmlWithW3m("<html><head><meta http-equiv=\"refresh\" content=\"0; url=file://" +
                                         secret + "\"></head><body>hello<frameset><frame src=\"file://" +
                                         secret + "\"></frameset></body></html>",
                                     78, &text);
  if (oldHome)
    setenv("HOME", savedHome.c_str(), 1);
  else
    unsetenv("HOME");
  if (!ran) GTEST_SKIP() << "no w3m here";
  EXPECT_EQ(text.find("private-words"), std::string::npos) << text;
  EXPECT_NE(text.find("hello"), std::string::npos) << text;
}

// The part's file is made new: a name that is a symbolic link (even one
// pointing nowhere yet) is not followed.
TEST(MimeHostile, SavingAPartFollowsNoSymbolicLink) {
  ReaderEnv env;
  const std::string target = env.dir() + "/elsewhere";
  const std::string link = env.dir() + "/offered.pdf";
  std::filesystem::create_symlink(target, link);
  std::string why;
  EXPECT_FALSE(SavePart(MixedMessage(), 2, link, &why));
  EXPECT_FALSE(Exists(target));
  EXPECT_NE(why.find("exists"), std::string::npos) << why;
}

TEST(MimeHostile, TheOfferedFileNameHasNoDirectoryOrDrive) {
  const struct {
    const char* name;
    const char* offered;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", ".bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\AUTOEXEC.BAT", "AUTOEXEC.BAT"},
      {"C:USERS.SYS", "USERS.SYS"},
      {"d:\\x", "x"},
      {"..", ""},
      {"dir/..", ""},
      {"notes 10:30.txt", "notes 10:30.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(OfferedFileName(c.name), c.offered) << c.name;
}
