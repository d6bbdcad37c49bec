// The command line, the message's lines and its header fields as the
// sendmail program reads them.
#include "sendmail/sendmail.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>

namespace sendmail {

// Turns a sendmail-style command line and the raw message text into the values the program queues.
// ParseArguments fills an Options and sends the recipient arguments through ParseAddressList,
// which ReadHeader also uses for To, Cc and Bcc. SplitMessage cuts the input into the lines that
// ReadHeader and WithoutBcc then work on. Nothing is kept between calls, but the caller's order
// counts: ReadHeader has to collect the recipients before WithoutBcc drops the Bcc lines, or with
// -t those recipients would be lost.
const char kUsage[] =
    "usage: ws_sendmail [-C DIR] [-t] [-i] [-f SENDER] [-F NAME] [-odb|-odi|-odq] [--] [RECIPIENT...]\n"
    "       ws_sendmail [-C DIR] -bp      (mailq: list the queue)\n"
    "       ws_sendmail [-C DIR] -q       (run the queue now)\n"
    "       ws_sendmail --help | --version\n";

namespace {

// Options whose value is the next argument when not attached.
bool TakeValue(const std::vector<std::string>& args, std::size_t* i, std::size_t at, std::string* value,
               std::string* error) {
  // `at` is where an attached value would begin: "-fann" with 2 gives "ann". A bare "-f" takes the
  // next argument, even an empty one or one that begins with "-", and moves *i onto it so that the
  // caller's loop does not read it again as an option.
  const std::string& a = args[*i];
  if (a.size() > at) {
    *value = a.substr(at);
    return true;
  }
  if (*i + 1 >= args.size()) {
    *error = "option " + a + " needs a value";
    return false;
  }
  *value = args[++*i];
  return true;
}

bool IsFieldName(const std::string& line, std::string* name) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t k = 0; k < colon; ++k) {
    const unsigned char c = (unsigned char)line[k];
    // A blank before the colon rules the line out, so a mailbox line such as "From ann 10:20" is
    // not taken for a field. *name is left alone on failure.
    if (c <= ' ' || c >= 0x7f) return false;
  }
  *name = line.substr(0, colon);
  return true;
}

// A line of nothing but blanks still continues a field; only a truly empty one does not.
bool Continues(const std::string& line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

}  // namespace

bool HasControlCharacter(const std::string& text) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and so as
  // control characters. A tab does count, which is why ParseArguments replaces tabs first.
  for (const char c : text)
    if ((unsigned char)c < ' ' || c == 0x7f) return true;
  return false;
}

bool TrustedSettingsFile(uid_t owner, mode_t mode, uid_t caller) {
  // Only the write bit for others is tested: mode 0660 passes, 0666 does not.
  return (owner == caller || owner == 0) && (mode & S_IWOTH) == 0;
}

bool ParseArguments(const std::string& prog, const std::vector<std::string>& args, Options* o,
                    std::string* error) {
  const std::size_t slash = prog.rfind('/');
  // This is just the starting mode: a later -q or -bp replaces it, and the last one given wins,
  // while -bm leaves it as it is.
  if ((slash == std::string::npos ? prog : prog.substr(slash + 1)) == "mailq") o->mode = Options::ListQueue;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // The first argument that is not an option ends the options, and so does a lone "-"; whatever
    // follows is read as recipients, even if it looks like "-t".
    if (a.size() < 2 || a[0] != '-') break;
    switch (a[1]) {
      case 't':
        if (a != "-t") goto unknown;
        o->fromHeaders = true;
        break;
      case 'i':
        if (a != "-i") goto unknown;
        o->ignoreDots = true;
        break;
      case 'f':
      case 'r':
        if (!TakeValue(args, &i, 2, &o->sender, error)) return false;
        // Kept apart from the value because an empty sender is a valid choice ("-f <>") and
        // differs from no -f at all.
        o->haveSender = true;
        break;
      case 'F':
        if (!TakeValue(args, &i, 2, &o->fullName, error)) return false;
        break;
      case 'C':
        if (!TakeValue(args, &i, 2, &o->installDir, error)) return false;
        break;
      case 'o':
        // -oi; -od with its mode; -oem and the other error modes, -om and
        // the rest of the old option letters are taken and have no effect.
        if (a == "-oi") {
          o->ignoreDots = true;
        } else if (a.compare(0, 3, "-od") == 0) {
          if (a.size() != 4 || std::strchr("biq", a[3]) == nullptr) goto unknown;
          o->deliveryMode = a[3];
        } else if (a.size() == 2) {
          goto unknown;
        }
        break;
      case 'b':
        if (a == "-bp") {
          o->mode = Options::ListQueue;
        } else if (a != "-bm") {
          goto unknown;
        }
        break;
      case 'q':
        // "-q" with an interval ("-q30m") runs once as well.
        o->mode = Options::RunQueue;
        break;
      case 'v':
        break;
      case 'B':
      case 'N':
      case 'R':
      case 'V':
      // The braces end the scope of `ignored` before the default label; without them the jump
      // there would cross its initialization and not compile.
      case 'X': {
        // Body type, DSN and verbose-log options: taken, no effect.
        std::string ignored;
        if (!TakeValue(args, &i, 2, &ignored, error)) return false;
        break;
      }
      default:
      unknown:
        *error = "unknown option " + a;
        return false;
    }
  }
  for (; i < args.size(); ++i) {
    // A tab separates the words of an address list; nothing else below a
    // blank belongs in one.
    std::string list = args[i];
    for (char& c : list)
      if (c == '\t') c = ' ';
    if (HasControlCharacter(list)) {
      *error = "the recipient list \"" + args[i] + "\" holds a control character";
      return false;
    }
    for (const std::string& r : ParseAddressList(list)) o->recipients.push_back(r);
  }
  // Both values can go into a From line that the caller builds, where a line break would split the
  // field.
  if (HasControlCharacter(o->sender) || HasControlCharacter(o->fullName)) {
    *error = "the sender or full name holds a control character";
    return false;
  }
  return true;
}

std::vector<std::string> SplitMessage(const std::string& input, bool ignoreDots) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t nl = input.find('\n', at);
    const bool ended = nl != std::string::npos;
    if (!ended) nl = input.size();
    std::size_t len = nl - at;
    // The CR goes only as part of a CR LF pair; one at the end of an unfinished last line stays. A
    // final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
    if (ended && len > 0 && input[nl - 1] == '\r') --len;
    std::string line = input.substr(at, len);
    if (!ignoreDots && line == ".") break;
    lines.push_back(std::move(line));
    at = nl + 1;
  }
  return lines;
}

// One pass collects each item until a comma or semicolon. For `Team: "Doe, J" <j@x> (home), k@y;`
// the colon discards "Team", the quoted comma does not split, and j@x and k@y come out.
std::vector<std::string> ParseAddressList(const std::string& text) {
  std::vector<std::string> out;
  std::string plain;  // the item's text outside comments and angle brackets
  std::string angle;  // the text inside its angle brackets
  bool inAngle = false, hadAngle = false;
  int comment = 0;
  const auto finish = [&] {
    // Blanks go, except inside a quoted local part.
    std::string t;
    bool quoted = false;
    // Once brackets were seen the text outside them is just a display name, so "Ann <>" yields no
    // address.
    for (const char c : hadAngle ? angle : plain) {
      if (c == '"') quoted = !quoted;
      if (quoted || (c != ' ' && c != '\t')) t += c;
    }
    // A source route in front of the address goes ("@a,@b:user@c").
    if (!t.empty() && t[0] == '@' && t.find(':') != std::string::npos) t = t.substr(t.find(':') + 1);
    if (!t.empty()) out.push_back(t);
    plain.clear();
    angle.clear();
    inAngle = hadAngle = false;
  };
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    std::string& cur = inAngle ? angle : plain;
    if (comment > 0) {
      // An escaped parenthesis does not change the nesting depth.
      if (c == '\\' && k + 1 < text.size())
        ++k;
      else if (c == '(')
        ++comment;
      else if (c == ')')
        --comment;
      continue;
    }
    if (c == '"') {
      // A quoted string, kept whole with its quotes.
      cur += c;
      for (++k; k < text.size() && text[k] != '"'; ++k) {
        // Copies the backslash here and the escaped character below, so that \" does not close the
        // string.
        if (text[k] == '\\' && k + 1 < text.size()) cur += text[k++];
        cur += text[k];
      }
      cur += '"';
    } else if (c == '(') {
      comment = 1;
    } else if (c == '<' && !inAngle) {
      inAngle = hadAngle = true;
      angle.clear();
    } else if (c == '>' && inAngle) {
      inAngle = false;
    } else if (inAngle) {
      // Tested before the colon and comma cases, so the separators of "<@a,@b:user@c>" stay in the
      // item until finish cuts the route.
      angle += c;
    } else if (c == ':') {
      plain.clear();  // the name of a group
    } else if (c == ',' || c == ';') {
      finish();
    } else {
      plain += c;
    }
  }
  finish();
  return out;
}

HeaderInfo ReadHeader(const std::vector<std::string>& lines) {
  HeaderInfo h;
  std::string name, value;
  const auto field = [&] {
    // Clearing the name at the end makes a second call harmless, and this test covers the call
    // before the first field.
    if (name.empty()) return;
    if (strcasecmp(name.c_str(), "To") == 0 || strcasecmp(name.c_str(), "Cc") == 0 ||
        strcasecmp(name.c_str(), "Bcc") == 0)
      for (const std::string& r : ParseAddressList(value)) h.recipients.push_back(r);
    h.hasFrom = h.hasFrom || strcasecmp(name.c_str(), "From") == 0;
    h.hasDate = h.hasDate || strcasecmp(name.c_str(), "Date") == 0;
    h.hasMessageId = h.hasMessageId || strcasecmp(name.c_str(), "Message-Id") == 0;
    name.clear();
  };
  std::size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::string n;
    // A field is evaluated only when the next one starts or the header ends, so a folded address
    // list is parsed as one text. An indented line before any field fails both tests and begins
    // the body.
    if (Continues(l) && !name.empty()) {
      value += " " + l;
    } else if (IsFieldName(l, &n)) {
      field();
      name = n;
      value = l.substr(n.size() + 1);
    } else {
      break;
    }
  }
  field();
  // The count leaves out the empty line that separates header and body.
  h.headerLines = i;
  h.endsWithEmptyLine = i < lines.size() && lines[i].empty();
  return h;
}

std::vector<std::string> WithoutBcc(const std::vector<std::string>& lines) {
  const std::size_t n = ReadHeader(lines).headerLines;
  std::vector<std::string> out;
  bool inBcc = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    // A continuation line leaves inBcc unchanged and so shares the fate of its field: "Bcc: a@x,"
    // and an indented "b@y" below it both go. The limit n keeps a body line that begins with
    // "Bcc:".
    if (i < n && !Continues(lines[i]))
      inBcc = IsFieldName(lines[i], &name) && strcasecmp(name.c_str(), "Bcc") == 0;
    if (i < n && inBcc) continue;
    out.push_back(lines[i]);
  }
  return out;
}

std::vector<std::string> WithoutRepeats(const std::vector<std::string>& recipients) {
  std::vector<std::string> out;
  for (const std::string& r : recipients) {
    bool seen = false;
    // The whole address is compared without regard to case; the first spelling and the original
    // order remain.
    for (const std::string& o : out) seen = seen || strcasecmp(o.c_str(), r.c_str()) == 0;
    if (!seen) out.push_back(r);
  }
  return out;
}

std::string EnvelopeSender(const std::string& value) {
  std::string v = value;
  const std::size_t lt = v.find('<');
  if (lt != std::string::npos) {
    const std::size_t gt = v.find('>', lt);
    // "Ann <a@b>" gives "a@b" and "<>" gives the empty sender; without a closing bracket the rest
    // of the text is taken.
    v = v.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
  }
  std::string t;
  for (const char c : v)
    if (c != ' ' && c != '\t') t += c;
  return t;
}

}  // namespace sendmail
