// The requester settings: NET.CFG, found and read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dirclient/engine.h"

// Parses the text of a NET.CFG file named path. False with *message "path:line: reason" when a
// line is malformed or DIRECTORY is missing.
bool ParseRequesterSettings(std::string_view text, const std::string& path,
                            RequesterSettings* settings, std::string* message);

// The folders looked in for NET.CFG, in order: the current directory, the program's own
// directory, ~/.config/objtally, /etc/objtally.
std::vector<std::string> SettingsFolders(const std::string& programFolder);

// Finds and reads NET.CFG. False with *message when none is found or it cannot be read.
bool LoadRequesterSettings(const std::string& programFolder, RequesterSettings* settings,
                           std::string* message);
