// The code page tables: loading the four table files and converting texts between UTF-8 (what
// the directory holds) and the local code page (what the program reads and writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dirclient/dirclient.h"

// Looks for each of the four files of the country and code page in the folders in order and
// loads the first one found. kDirSuccess once all four are loaded and whole; else
// kDirErrUnicodeTables with *message naming the file and what is wrong with it.
DirStatus LoadCodePageTables(int32_t country, int32_t codePage,
                             const std::vector<std::string>& folders, std::string* message);
void FreeCodePageTables();
bool CodePageTablesLoaded();

// UTF-8 to the local code page, written into area (areaBytes including the NUL) and cut to fit.
// Characters that the code page lacks become '?'. Without loaded tables the text stays UTF-8 and
// is cut at a character boundary.
void Utf8ToLocal(std::string_view utf8, char* area, size_t areaBytes);

// A directory text handed to the program in the local code page, with the tables loaded, in one
// pass: the same as ReplaceControlCharacters, then Utf8ToLocal, then every byte below 0x20 or DEL
// as '?' up to the text's end. So control characters (C0, DEL and the C1 controls) and the
// characters that the code page shows on a control code become '?'. Returns the text's length.
size_t Utf8ToLocalWithoutControls(std::string_view utf8, char* area, size_t areaBytes);

// Local code page to UTF-8. Without loaded tables the text is taken as UTF-8 already.
void LocalToUtf8(std::string_view local, std::string* utf8);
