// The census: the run settings shared by start-up, the class census, the class search and the
// report writer, and the operations they call of one another.
#pragma once

#include <cstdint>
#include <cstdio>

#include "console/console.h"
#include "dirclient/dirclient.h"

inline constexpr int kClassFilterChars = 257;  // longer class names from the command line are cut
inline constexpr const char* kReportFileName = "OBJTALLY.RPT";
inline constexpr const char* kVersionText = "Version MT-1.00";
// The banner's and the report header's maker and rights notice lines, each with its line end.
inline constexpr const char* kMakerLine = "Written by the OBJTALLY authors\n";
inline constexpr const char* kNoticeLine =
    "Copyright (c) 2026 The OBJTALLY authors, under the MIT License\n";

// Colour numbers of PrintLine.
inline constexpr int16_t kColourGreen = 10;
inline constexpr int16_t kColourCyan = 11;
inline constexpr int16_t kColourRed = 12;
inline constexpr int16_t kColourYellow = 14;
inline constexpr int16_t kColourWhite = 15;

// The one record of run state, from start-up to the process exit.
struct RunSettings {
  int16_t searchSubtree;
  int16_t appendReport;
  int16_t writeReport;
  int16_t diagnostics;
  char classFilter[kClassFilterChars + 1];
  int16_t classFilterGiven;
  FILE* reportFile;
  DirectoryContext context;
  char nameContext[kNameAreaBytes];
  int32_t classCount;
  int32_t totalCount;
};
extern RunSettings Settings;

// The page counter handed to every PrintLine of the run.
extern PageState Page;

// The option scanner's position between calls.
struct OptionScanState {
  int16_t optionIndex;
  const char* optionArgument;
  int16_t reportOptionErrors;
  const char* nextOptionChar;  // nullptr: the next call starts on a fresh argument
};
extern OptionScanState OptionScan;

// Puts RunSettings, Page and OptionScan back to their start values and closes a report file left
// open, so that one process can run the program many times (tests).
void ResetRunState();

// ---- Command line ----------------------------------------------------------------------------
// Returns the next option letter, '?' for a letter not in optionList, or -1 when the options end.
// A letter followed by ':' in optionList takes an argument (OptionScan.optionArgument).
int16_t ScanOption(int argumentCount, char* const* arguments, const char* optionList);
void AdvanceArgument();

int16_t IsBlank(const char* text);
char* TrimLeft(char* text);
char* TrimRight(char* text);
char* SpacesToUnderscores(char* text);

// Scans the whole command line into Settings and Page; returns the number of rejected letters.
int16_t ScanCommandLine(int argumentCount, char** arguments);

// Option n: a blank name is ignored; otherwise it becomes the class filter, cut to 257
// characters, trimmed, with spaces turned into underscores.
void SetClassFilter(const char* argument);

// ---- The run ---------------------------------------------------------------------------------
// The program: scans the options, starts the directory client, runs the census and ends the
// process through Pc().Exit with status 0 or 1. main() only calls this.
[[noreturn]] void RunObjtally(int argumentCount, char** arguments);

// Restores the cursor, releases the Unicode tables and the context, ends the process.
[[noreturn]] void Shutdown(int status);

void RunCensus();
void CountClassObjects(const char* className);
void ReadSearchResults(DirBuffer* resultBuffer);

// Case-blind for A to Z only, as the directory's class names are compared.
bool ClassNamesEqual(const char* left, const char* right);

// ---- Report file -----------------------------------------------------------------------------
// Opens OBJTALLY.RPT for writing, or for appending with option a; shows the failure on screen.
// A regular file (or none) is replaced only when the report is closed whole.
bool OpenReportFile();
void WriteReportHeader();
void WriteClassHeading(const char* className, bool extensionHeadingFirst);
// One object of a class: indented, its blanks written as underscores. The name ends in its
// area of kNameAreaBytes, all of which may be read.
void WriteObjectLine(const char* objectName);
void WriteClassResult(int32_t classCount);
void WriteReportFooter(int32_t totalCount);
// Closes the report and puts it in place of the old one; false when the close or any write
// since the opening failed (the old report then stays as it was).
bool CloseReportFile();
// Drops a report that is being written: the old report stays as it was.
void DiscardReportFile();
void ShowReportClosingMessage();
void ShowReportWriteError();

// ---- Output ----------------------------------------------------------------------------------
// Formats into LineBuffer, cut at 99 characters.
void FormatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into LineBuffer and shows it; returns PrintLine's result.
int16_t ShowLine(int16_t colour, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Plain text on the standard output stream, outside the paged output.
void WriteStdoutText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a format holding "0x%x (%d)" with the status's low 16 bits and its signed 16-bit value.
void WriteStatusText(const char* format, int32_t status);
