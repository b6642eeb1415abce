// Start-up and shutdown: the options, the screen, the banner or the usage text, the directory
// client, the search header, the census, and the one orderly end.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "census/census.h"
#include "console/pc/host_services.h"

RunSettings Settings;
PageState Page;

namespace {

constexpr const char* kOptionList = "aAcCdDn:N:rRsS";
constexpr int16_t kSearchHeaderWidth = 75;

void ResetSettings() {
  DiscardReportFile();
  Settings = RunSettings{};
  std::strcpy(Settings.classFilter, "*");
}

}  // namespace

int16_t ScanCommandLine(int argumentCount, char** arguments) {
  int16_t usageErrors = 0;
  for (;;) {
    const int16_t option = ScanOption(argumentCount, arguments, kOptionList);
    switch (option) {
      case -1:
        return usageErrors;
      case 'a':
      case 'A':
        Settings.appendReport = 1;
        break;
      case 'c':
      case 'C':
        Page.pauseFlag = 0;
        break;
      case 'd':
      case 'D':
        Settings.diagnostics = 1;
        break;
      case 'n':
      case 'N':
        SetClassFilter(OptionScan.optionArgument);
        break;
      case 'r':
      case 'R':
        Settings.writeReport = 1;
        break;
      case 's':
      case 'S':
        Settings.searchSubtree = 1;
        break;
      default:
        ++usageErrors;
        break;
    }
  }
}

namespace {

void ShowBanner() {
  ShowLine(kColourRed, "\nOBJTALLY ");
  ShowLine(kColourRed, "%s\n", kVersionText);
  ShowLine(kColourRed, "(Counts Directory Objects base on object class)\n");
  ShowLine(kColourCyan, "%s", kMakerLine);
  ShowLine(kColourCyan, "%s", kNoticeLine);
}

void ShowUsage() {
  ShowLine(kColourGreen, "\n");
  ShowLine(kColourGreen, "Usage: OBJTALLY [-a] [-c] [-n] [-r] [-s]\n\n");
  ShowLine(kColourGreen, "where\n\n");
  ShowLine(kColourGreen, "      -a           Append to report file, ");
  ShowLine(kColourGreen, "if exists\n");
  ShowLine(kColourGreen, "      -c           Continuous scroll on display\n");
  ShowLine(kColourGreen, "      -n ClassName Looks for a specific class\n");
  ShowLine(kColourGreen, "      -r           Generates a report file (%s)\n", kReportFileName);
  ShowLine(kColourGreen, "      -s           Searches subtree\n\n");
}

// LineBuffer, already formatted, padded or cut to 75 columns and ending in the last of them.
void ShowHeaderLine() {
  RightJustify(PadToWidth(LineBuffer, kSearchHeaderWidth));
  PrintLine(LineBuffer, kColourYellow, &Page);
}

void ShowSearchHeader() {
  ShowLine(kColourYellow, "\n");
  if (Settings.searchSubtree == 1) {
    FormatLine("Searching from context <%s> and below", Settings.nameContext);
  } else {
    FormatLine("Searching context <%s> only", Settings.nameContext);
  }
  ShowHeaderLine();
  ShowLine(kColourYellow, "\n");
  if (Settings.classFilterGiven == 1) {
    FormatLine("for ClassName <%s>.", Settings.classFilter);
  } else {
    FormatLine("for ALL ClassNames.");
  }
  ShowHeaderLine();
  ShowLine(kColourYellow, "\n\n");
}

void SendClientMessage(const char* text, size_t length) {
  Pc().WriteStderr(text, length);
}

// The directory client up to the name context; every failure ends the process.
void StartDirectoryClient() {
  DirStatus status = NWCallsInit(nullptr, nullptr);
  if (status != kDirSuccess) {
    WriteStdoutText("\n");
    WriteStdoutText("Can not initialize Directory API.\n");
    if (Settings.diagnostics == 1) WriteStatusText("[Error code = 0x%x (%d)]\n", status);
    WriteStdoutText("Make sure the network requester is loaded.\n");
    Pc().Exit(1);
  }

  DirLocale locale{};
  NWLlocaleconv(&locale);
  status = NWInitUnicodeTables(locale.country, locale.codePage);
  if (status != kDirSuccess) {
    WriteStdoutText("\n");
    WriteStatusText("Error in NWInitUnicodeTables: 0x%x (%d)\n", status);
    WriteStdoutText("Please make sure you have the unicode files ");
    WriteStdoutText("on a search path.\n");
    Pc().Exit(1);
  }

  // Only context 0 is ours: the client numbers its contexts from 0 and this is the first.
  Settings.context = NWDSCreateContext();
  if (Settings.context != 0) {
    WriteStdoutText("\n");
    WriteStatusText("Error in NWDSCreateContext: 0x%x (%d)\n", Settings.context);
    Shutdown(1);
  }

  status = NWDSGetContext(Settings.context, kContextKeyNameContext, Settings.nameContext);
  if (status != kDirSuccess) {
    WriteStdoutText("\n");
    WriteStatusText("Error in NWDSGetContext: 0x%x (%d)\n", status);
    Shutdown(1);
  }
  // The client writes at most 256 characters; the area's last byte keeps the text bounded anyway.
  Settings.nameContext[kNameAreaBytes - 1] = '\0';
}

// The class name of option n came in the terminal's character set; the class names come in the
// code page. Converted once the client has its tables, before it is shown or compared.
void ClassFilterToCodePage() {
  if (Settings.classFilterGiven != 1) return;
  char typed[sizeof Settings.classFilter];
  std::memcpy(typed, Settings.classFilter, sizeof typed);
  DirTypedTextToLocal(typed, nullptr, Settings.classFilter, sizeof Settings.classFilter);
}

// With option r, a directory file that is the report file itself (as DIRECTORY = OBJTALLY.RPT)
// would be replaced by the report: the run stops before it starts.
void RefuseReportOverDirectory() {
  if (Settings.writeReport != 1) return;
  uint64_t device = 0, inode = 0;
  struct stat report;
  if (!DirClientDirectoryFile(&device, &inode) || stat(kReportFileName, &report) != 0) return;
  if (static_cast<uint64_t>(report.st_dev) != device ||
      static_cast<uint64_t>(report.st_ino) != inode)
    return;
  WriteStdoutText("\n");
  WriteStdoutText("The directory file is the report file (%s): the report would replace it.\n",
                  kReportFileName);
  Shutdown(1);
}

}  // namespace

void ResetRunState() {
  ResetSettings();
  Page = PageState{0, 1};
  OptionScan = OptionScanState{0, nullptr, 1, nullptr};
}

void Shutdown(int status) {
  ScreenSetup(2);
  NWFreeUnicodeTables();
  NWDSFreeContext(Settings.context);
  Pc().Exit(status);
  std::abort();  // Exit does not return
}

void RunObjtally(int argumentCount, char** arguments) {
  PrepareStandardStreams();
  ResetRunState();
  const int16_t usageErrors = ScanCommandLine(argumentCount, arguments);
  SetConsoleDiagnostics(Settings.diagnostics == 1);
  DirClientSetMessageSink(SendClientMessage);
  DirClientSetNamesWanted(Settings.writeReport == 1);

  ScreenSetup(1);
  ScreenClear();
  ShowBanner();
  if (usageErrors != 0) {
    ShowUsage();
    ScreenSetup(2);
    Pc().Exit(1);
  }

  StartDirectoryClient();
  ClassFilterToCodePage();
  RefuseReportOverDirectory();
  ShowSearchHeader();
  RunCensus();
  Shutdown(0);
}
