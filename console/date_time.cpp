// Today's date and the present time as text, each in a static area of its own.
#include <cstdio>
#include <cstring>

#include "console/console.h"

// Indexed by the month number itself, 1 to 12. Entry 0 also serves as the name of a month above
// 12.
const char* const MonthNames[13] = {"",        "January",  "February", "March",  "April",
                                    "May",     "June",     "July",     "August", "September",
                                    "October", "November", "December"};

namespace {

// Room for 19 characters and the terminator. "September 30, 1997" takes 18; a longer text is cut
// by snprintf.
char dateArea[20];
char timeArea[16];

}  // namespace

// The returned pointer leads to dateArea, so the text changes at the next call with any style. A
// caller that needs it longer has to copy it.
const char* DateText(int16_t style) {
  DosDate date = Pc().GetDate();
  unsigned day = date.day;
  unsigned month = date.month;
  // A month the table does not hold shows as the empty name.
  const char* monthName = month <= 12 ? MonthNames[month] : MonthNames[0];
  char year[8];
  std::snprintf(year, sizeof year, "%u", static_cast<unsigned>(date.year));
  // Drops the first two digits instead of taking the last two: 1995 gives 95, but 65535 gives 535.
  // A one-digit year gives the empty text, as year + 2 would lie beyond its terminator.
  const char* shortYear = std::strlen(year) >= 2 ? year + 2 : "";
  switch (style) {
    case 0:
      std::snprintf(dateArea, sizeof dateArea, "%s %u, %s", monthName, day, year);
      break;
    case 1:
      // The precision takes at most three letters, so October becomes Oct and the empty name stays
      // empty.
      std::snprintf(dateArea, sizeof dateArea, "%u %.3s %s", day, monthName, shortYear);
      break;
    case 2:
      std::snprintf(dateArea, sizeof dateArea, "%u-%u-%s", month, day, shortYear);
      break;
    case 3:
    case 4: {
      static const char kSlashed[] = "%u/%u/%s";
      bool monthFirst = style == 3;
      std::snprintf(dateArea, sizeof dateArea, kSlashed, monthFirst ? month : day,
                    monthFirst ? day : month, shortYear);
      break;
    }
    default:
      std::snprintf(dateArea, sizeof dateArea, "%02u/%02u/%s", month, day, shortYear);
      break;
  }
  return dateArea;
}

const char* TimeText(int16_t style) {
  DosTime time = Pc().GetTime();
  unsigned hour = time.hour;
  unsigned minute = time.minute;
  bool afternoon = hour >= 12;
  // Midnight and noon both show as 12: hour 0 gives 12, 12 stays 12, and 13 gives 1.
  unsigned hour12 = hour == 0 ? 12 : hour > 12 ? hour - 12 : hour;
  switch (style) {
    case 0:
      // The longest text, with 255 in all four fields, has 15 characters and just fits with its
      // terminator.
      std::snprintf(timeArea, sizeof timeArea, "%02u:%02u:%02u.%02u", hour, minute,
                    static_cast<unsigned>(time.second), static_cast<unsigned>(time.hundredths));
      break;
    case 1:
      std::snprintf(timeArea, sizeof timeArea, "%02u:%02u:%02u", hour, minute,
                    static_cast<unsigned>(time.second));
      break;
    case 2:
      std::snprintf(timeArea, sizeof timeArea, "%u:%02u %cM", hour12, minute,
                    afternoon ? 'P' : 'A');
      break;
    case 3:
      std::snprintf(timeArea, sizeof timeArea, "%u:%02u%c", hour12, minute, afternoon ? 'p' : 'a');
      break;
    case 4:
      std::snprintf(timeArea, sizeof timeArea, "%u:%02u", hour12, minute);
      break;
    default:
      std::snprintf(timeArea, sizeof timeArea, "%02u:%02u", hour, minute);
      break;
  }
  return timeArea;
}
