// The report file OBJTALLY.RPT: header, one section per counted class with every object's name,
// footer. Line ends are CR LF. Every write and the close are checked, so that a full disk is
// reported instead of a truncated report passing for a finished one.
#include <cstdarg>
#include <cstring>

#include "census/census.h"

namespace {

constexpr const char* kObjectIndent = "             ";  // 13 blanks

bool reportWriteFailed = false;

void WriteBytes(const char* bytes, size_t length) {
  if (length == 0 || Settings.reportFile == nullptr) return;
  if (std::fwrite(bytes, 1, length, Settings.reportFile) != length) reportWriteFailed = true;
}

// Writes text with every "\n" as "\r\n".
void WriteText(const char* text) {
  for (;;) {
    const char* lineEnd = std::strchr(text, '\n');
    if (lineEnd == nullptr) {
      WriteBytes(text, std::strlen(text));
      return;
    }
    WriteBytes(text, static_cast<size_t>(lineEnd - text));
    WriteBytes("\r\n", 2);
    text = lineEnd + 1;
  }
}

void WriteFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteFormatted(const char* format, ...) {
  // Room for a name context or class name and the words around it.
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  WriteText(text);
}

}  // namespace

bool OpenReportFile() {
  reportWriteFailed = false;
  Settings.reportFile = std::fopen(kReportFileName, Settings.appendReport == 1 ? "at+" : "wt");
  if (Settings.reportFile != nullptr) {
    // Large reports are one write per 64 KiB rather than per page.
    std::setvbuf(Settings.reportFile, nullptr, _IOFBF, 64 * 1024);
    return true;
  }
  ShowLine(kColourRed, "\nError opening report file (%s)\n", kReportFileName);
  return false;
}

void WriteReportHeader() {
  WriteFormatted("OBJTALLY %s\n", kVersionText);
  WriteText(kMakerLine);
  WriteText(kNoticeLine);
  WriteText("\n");
  WriteFormatted("Report file (%s) generated on ", kReportFileName);
  const char* date = DateText(0);
  const char* time = TimeText(1);
  WriteFormatted("%s at %s\n\n", date, time);
  if (Settings.searchSubtree == 1) {
    WriteFormatted("Searching from context <%s> ", Settings.nameContext);
    WriteText("and below ");
  } else {
    WriteFormatted("Searching context <%s> ", Settings.nameContext);
    WriteText("only ");
  }
  if (Settings.classFilterGiven == 1) {
    WriteFormatted("for ClassName <%s>.\n\n\n", Settings.classFilter);
  } else {
    WriteText("for ALL ClassNames.\n\n\n");
  }
}

void WriteClassHeading(const char* className, bool extensionHeadingFirst) {
  if (extensionHeadingFirst) {
    WriteText("Schema extensions:\n");
    WriteText("******************\n\n");
  }
  WriteFormatted("ObjectClass: %s\n", className);
  WriteText("============\n");
}

void WriteObjectLine(const char* objectName) {
  // The hot path of a large report: one write per object, no formatting.
  char line[13 + kNameAreaBytes + 2];
  std::memcpy(line, kObjectIndent, 13);
  const size_t length = strnlen(objectName, kNameAreaBytes);
  std::memcpy(line + 13, objectName, length);
  std::memcpy(line + 13 + length, "\r\n", 2);
  WriteBytes(line, 13 + length + 2);
}

void WriteClassResult(int32_t classCount) {
  if (classCount == 0) {
    WriteText(kObjectIndent);
    WriteText("--- None Found ---\n\n\n");
  } else {
    WriteFormatted("(found: %ld)\n", static_cast<long>(classCount));
    WriteText("\n\n");
  }
}

void WriteReportFooter(int32_t totalCount) {
  WriteFormatted("\nTotal objects found: %ld", static_cast<long>(totalCount));
  WriteText("\n\n              *** End of Report ***\n");
}

bool CloseReportFile() {
  if (Settings.reportFile == nullptr) return !reportWriteFailed;
  if (std::ferror(Settings.reportFile) != 0) reportWriteFailed = true;
  if (std::fclose(Settings.reportFile) != 0) reportWriteFailed = true;
  Settings.reportFile = nullptr;
  return !reportWriteFailed;
}

void ShowReportClosingMessage() {
  ShowLine(kColourGreen, "\nReport file, %s, generated.\n", kReportFileName);
}

void ShowReportWriteError() {
  ShowLine(kColourRed, "\nError writing report file (%s)\n", kReportFileName);
}
