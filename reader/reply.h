// Answer and forward: the text to quote or pass on goes into a new temporary
// file, and the delivery agent is started with a command line that opens
// its compose window with that file, a subject and (answer) the recipient.
#pragma once

#include <string>

namespace reader {

enum class TextMode { Reply, Forward };

// The body of message index + 1 (past its header), decoded as the view
// shows it, into a new temporary file "MSG*.tmp" after `prefix` and the
// header's closing empty line: in reply mode each line with ">" in front. The file's path, or "" when nothing
// was read.
std::string WriteMessageText(unsigned index, TextMode mode, const char* prefix);
// A command-line value enclosed in DEL characters; the characters that
// would end the value or the line (DEL, CR, LF) are left out, so that text
// from a message can never add an option.
std::string Enclosed(const char* value);
// The Answer and Forward buttons: 0 with no selected message, else 1.
// Answer puts "Re: " and Forward "Fwd: " in front of a subject that
// does not begin with it yet (any letter case).
int AnswerMessage();
int ForwardMessage();
// The Send button: the agent's compose window.
void SendNewMessage();
// The temporary directory of the platform ($TMPDIR, else /tmp).
std::string TempDirectory();

}  // namespace reader
