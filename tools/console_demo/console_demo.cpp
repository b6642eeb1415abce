// console_demo: shows the console at work. It colours the screen, shows a banner, a table of
// numbered rows long enough to page, a text written to standard output as a failure message
// would be, and the total. Usage: console_demo [rows] [c]
//   rows  table rows to show (default 40, at most 9999)
//   c     continuous: no page prompt
// Esc at a page prompt ends the table early.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"

namespace {

PageState page = {0, 1};

int16_t Show(int16_t colour, const char* text) {
  std::snprintf(LineBuffer, sizeof LineBuffer, "%s", text);
  return PrintLine(LineBuffer, colour, &page);
}

}  // namespace

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 40;
  if (rows < 0 || rows > 9999) rows = 40;
  if (argc > 2 && (argv[2][0] == 'c' || argv[2][0] == 'C')) page.pauseFlag = 0;

  ScreenSetup(1);
  ScreenClear();
  Show(12, "\nConsole demo\n");
  Show(11, "Paged coloured output on the 80 x 25 text screen\n");
  std::snprintf(LineBuffer, sizeof LineBuffer, "Today is %s, %s.\n\n", DateText(0), TimeText(1));
  PrintLine(LineBuffer, 11, &page);
  std::snprintf(LineBuffer, sizeof LineBuffer, "%-40s%10s\n", "Row", "Count");
  PrintLine(LineBuffer, 10, &page);

  long total = 0;
  bool stopped = false;
  for (long row = 1; row <= rows && !stopped; ++row) {
    char name[32];
    std::snprintf(name, sizeof name, "Row %ld \xB3 \xDB\xB2\xB1\xB0", row);
    std::snprintf(LineBuffer, sizeof LineBuffer, "%-40s%10ld\n", name, row * 7);
    total += row * 7;
    stopped = PrintLine(LineBuffer, 15, &page) == 1;
  }
  static const char kMessage[] = "A plain text on standard output.\n";
  Pc().WriteStdout(kMessage, sizeof kMessage - 1);
  if (stopped) {
    page.pauseFlag = 0;  // the count still stands at the page end: no second prompt
    Show(12, "\nListing ended with Esc.\n");
  } else {
    std::snprintf(LineBuffer, sizeof LineBuffer, "\n%-40s%10ld\n", "Total", total);
    PrintLine(LineBuffer, 11, &page);
  }
  ScreenSetup(2);
  Pc().Exit(0);
}
