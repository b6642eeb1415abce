// The class census: every schema class that passes the class filter, counted and shown as one
// row of the table, with the schema extensions set apart after the class Volume.
#include "census/census.h"

namespace {

constexpr int16_t kTotalWidth = 34;

struct CensusState {
  int32_t iterationHandle;
  int16_t extensionHeadingDue;
  int16_t lastPrintResult;
};

// True when the user pressed Esc at the page prompt: the census stops listing.
bool StoppedOnEsc(CensusState* census, int16_t printResult) {
  census->lastPrintResult = printResult == 1 ? 1 : 0;
  return census->lastPrintResult == 1;
}

// The flags once for the whole run: full names from the root, without type labels.
void SetNameFlags() {
  uint32_t flags = 0;
  DirStatus status = NWDSGetContext(Settings.context, kContextKeyFlags, &flags);
  if (status != kDirSuccess) {
    WriteStatusText("NWDSGetContext2 returned: 0x%x (%d)\n", status);
    Shutdown(1);
  }
  flags |= kContextFlagTypeless;
  flags &= ~kContextFlagRelative;
  status = NWDSSetContext(Settings.context, kContextKeyFlags, &flags);
  if (status != kDirSuccess) {
    WriteStatusText("NWDSSetContext returned: 0x%x (%d)\n", status);
    Shutdown(1);
  }
}

// False when a class filter is given and this is not the class; in diagnostics mode every
// comparison is traced and waits for a key.
bool PassesClassFilter(const char* className) {
  if (Settings.classFilterGiven != 1) return true;
  const bool diagnostics = Settings.diagnostics == 1;
  if (diagnostics) {
    WriteStdoutText("className <%s> ClassName <%s> -- ", className, Settings.classFilter);
  }
  const bool match = ClassNamesEqual(className, Settings.classFilter);
  if (diagnostics) {
    WriteStdoutText(match ? "match!\n" : "no match\n");
    WaitForKey();
  }
  return match;
}

// One class of a batch: returns false when the census stops on Esc.
bool CountAndShowClass(CensusState* census, char* className) {
  SpacesToUnderscores(className);
  if (!PassesClassFilter(className)) return true;

  Settings.classCount = 0;
  if (Settings.writeReport == 1) WriteClassHeading(className, census->extensionHeadingDue == 1);
  CountClassObjects(className);
  if (Settings.writeReport == 1) WriteClassResult(Settings.classCount);

  if (census->extensionHeadingDue == 1) {
    if (StoppedOnEsc(census, ShowLine(kColourGreen, "\n"))) return false;
    if (StoppedOnEsc(census, ShowLine(kColourGreen, "Schema extensions:\n\n"))) return false;
    census->extensionHeadingDue = 0;
  }
  ShowLine(kColourWhite, "%-25s", className);
  if (StoppedOnEsc(census,
                   ShowLine(kColourWhite, "   %6ld\n", static_cast<long>(Settings.classCount)))) {
    return false;
  }
  if (ClassNamesEqual(className, "Volume")) census->extensionHeadingDue = 1;
  return true;
}

// The batches of class names; returns false when the census stops on Esc.
bool ListClasses(CensusState* census, DirBuffer* classBuffer) {
  const bool diagnostics = Settings.diagnostics == 1;
  do {
    DirStatus status = NWDSReadClassDef(Settings.context, kInfoTypeNames, 1, nullptr,
                                        &census->iterationHandle, classBuffer);
    if (status != kDirSuccess) {
      if (diagnostics) WriteStatusText("NWDSReadClassDef returned: 0x%x (%d)\n", status);
      return true;
    }
    uint32_t batchCount = 0;
    status = NWDSGetClassDefCount(Settings.context, classBuffer, &batchCount);
    if (status != kDirSuccess) {
      if (diagnostics) WriteStatusText("NWDSGetClassCount returned: 0x%x (%d)\n", status);
      return true;
    }
    for (int16_t entry = 0; static_cast<uint32_t>(int32_t{entry}) < batchCount; ++entry) {
      char className[kClassNameAreaBytes] = {};
      DirClassInfo classInfo{};
      status = NWDSGetClassDef(Settings.context, classBuffer, className, &classInfo);
      if (status != kDirSuccess) {
        if (diagnostics) WriteStatusText("NWDSGetClassDef returned: 0x%x (%d)\n", status);
        break;
      }
      className[kClassNameAreaBytes - 1] = '\0';
      if (!CountAndShowClass(census, className)) return false;
    }
  } while (census->iterationHandle != kNoIteration);
  return true;
}

// The total line; returns false when the census stops on Esc.
bool ShowTotal(CensusState* census) {
  if (StoppedOnEsc(census, ShowLine(kColourCyan, "\n"))) return false;
  FormatLine("Total objects found: %6ld", static_cast<long>(Settings.totalCount));
  RightJustify(PadToWidth(LineBuffer, kTotalWidth));
  if (StoppedOnEsc(census, PrintLine(LineBuffer, kColourCyan, &Page))) return false;
  StoppedOnEsc(census, ShowLine(kColourCyan, "\n"));
  return true;
}

// A failed write is shown even after Esc: a truncated report must not pass unnoticed.
void FinishReport(const CensusState& census) {
  WriteReportFooter(Settings.totalCount);
  if (!CloseReportFile()) {
    // After Esc the user has ended the listing: the message holds no further page prompt.
    if (census.lastPrintResult == 1) Page.pauseFlag = 0;
    ShowReportWriteError();
  } else if (census.lastPrintResult == 0) {
    ShowReportClosingMessage();
  }
}

}  // namespace

void RunCensus() {
  CensusState census{kNoIteration, 0, 0};
  Settings.totalCount = 0;

  SetNameFlags();
  DirBuffer* classBuffer = nullptr;
  const DirStatus status = NWDSAllocBuf(kDirBufferSize, &classBuffer);
  if (status != kDirSuccess) {
    WriteStatusText("NWDSAllocBuf returned: 0x%x (%d)\n", status);
    Shutdown(1);
  }

  const bool reportReady = Settings.writeReport != 1 || OpenReportFile();
  if (reportReady) {
    if (Settings.writeReport == 1) WriteReportHeader();
    ShowLine(kColourGreen, " Directory Classes            Counts\n");
    ShowLine(kColourGreen, "-------------------------------------\n");
    if (ListClasses(&census, classBuffer)) ShowTotal(&census);
  }

  if (census.iterationHandle != kNoIteration) {
    NWDSCloseIteration(Settings.context, census.iterationHandle, kDirOpCloseIteration);
  }
  if (Settings.writeReport == 1 && Settings.reportFile != nullptr) FinishReport(census);
  NWDSFreeBuf(classBuffer);
}
