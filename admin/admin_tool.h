// What the administration tools (ws_passwd, ws_user, ws_alias) share: the
// installation they work on (the configuration file as the programs find
// it, after an optional "-C DIR"), acting as the owner of that installation
// when started as root, reading a password or an answer from standard
// input, and the rules for names given on a command line.
#pragma once

#include <string>
#include <vector>

namespace admin {

// Takes a leading "-C DIR" off the arguments (argv[0] stays) and changes
// into DIR. Finds the configuration file and the mail directory as the
// programs do. Run as root on an installation that belongs to another user
// (the owner of its configuration file, or of its mail directory), goes on
// as that user, so that every file it writes stays readable and writable
// for the servers. False (after a message on standard error) when DIR
// cannot be entered or the switch fails.
bool OpenInstallation(const char* prog, std::vector<std::string>* args);
// Creates a missing mail directory tree and its default files as a first
// start of a program does (nothing when they are there).
bool CreateMailTree(const char* prog);

// The native path of a suite path, and of the configuration file in use.
std::string Native(const char* suitePath);
std::string ConfigPath();

// The first line of standard input without its line end; typed without
// echo, after a prompt on standard error, when standard input is a terminal.
bool ReadPassword(std::string* out);
// Asks `question` on standard error and reads the answer from standard
// input: true only for an answer that begins with "y" or "Y".
bool Confirm(const char* question);

// A user id a tool may create: 1 to 8 letters, digits, "-" and "_",
// beginning with a letter or digit, and not a name the mail directory uses
// itself (CFG, SPOOL, LOCKS) nor a fixed section of the configuration file.
// `why` gets the reason when it is not.
bool IsValidUserId(const std::string& name, std::string* why);
// An alias name a tool may create: 1 to 19 characters, letters, digits and
// ".", "-", "_", "+", so that it is one word of the alias file and a key of
// the configuration file.
bool IsValidAliasName(const std::string& name, std::string* why);

// "--name=VALUE" or "--name VALUE" at args[*i]: true and the value (moving
// *i past it) when args[*i] is that option.
bool TakeOption(const std::vector<std::string>& args, std::size_t* i, const char* name, std::string* value);

}  // namespace admin
