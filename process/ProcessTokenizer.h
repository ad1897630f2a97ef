#pragma once
// Command-line tokenizer: splits a command line into an exec argument vector without a
// shell. Blanks separate tokens, double quotes group, a backslash escapes the next byte;
// nothing else is interpreted. Lines of any length are split; positions are not limited
// to 16 bits.

#include <string>
#include <vector>

// One text per argument, in order, owned by the vector; an empty argument is an empty text.
// The exec call's null entry is added by whoever makes the call.
using ArgvType = std::vector<std::string>;

// A line without tokens gives an empty vector. Keeps no state: calls may overlap.
ArgvType BuildArgv(const std::string& command);
void CleanLiterals(std::string& token);
std::string GetNameOnly(const std::string& path);
void TrimLastToken(std::string& path);
