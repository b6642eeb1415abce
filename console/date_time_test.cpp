/*
 * Checks the date and time texts against a memory PC whose clock the tests set themselves. The two
 * tables pair a clock reading and a style with the exact text expected, including styles without a
 * case of their own and readings no real clock gives. The last test holds on to returned pointers
 * across calls to show which static area a call overwrites.
 */
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "console/pc/memory_pc.h"

namespace {

class DateTimeText : public ::testing::Test {
 protected:
  void SetUp() override { SetPc(&pc); }
  // Runs before the member pc is destroyed, so the console is not left pointing at a PC that has
  // gone.
  void TearDown() override { SetPc(nullptr); }
  MemoryPc pc;
};

TEST_F(DateTimeText, DateStyles) {
  struct Case {
    DosDate date;
    int16_t style;
    const char* text;
  };
  // Styles 5, -1 and 99 have no case of their own and take the default form with two-digit month
  // and day.
  const Case cases[] = {
      {{1995, 10, 8}, 0, "October 8, 1995"},
      {{1995, 10, 8}, 1, "8 Oct 95"},
      {{1995, 10, 8}, 2, "10-8-95"},
      {{1995, 10, 8}, 3, "10/8/95"},
      {{1995, 10, 8}, 4, "8/10/95"},
      {{1995, 10, 8}, 5, "10/08/95"},
      {{1995, 10, 8}, -1, "10/08/95"},
      {{2000, 1, 1}, 0, "January 1, 2000"},
      {{2000, 1, 1}, 2, "1-1-00"},
      {{2005, 3, 9}, 99, "03/09/05"},
      {{1997, 9, 30}, 0, "September 30, 1997"},
      {{1997, 9, 30}, 1, "30 Sep 97"},
      // Years and months a host clock may give beyond the DOS range stay inside the area.
      {{5, 13, 1}, 0, " 1, 5"},
      {{5, 12, 1}, 3, "12/1/"},
      {{65535, 9, 255}, 0, "September 255, 6553"},
      {{65535, 9, 25}, 2, "9-25-535"},
  };
  // The text is compared before the next round, because the following call writes over the same
  // area.
  for (const Case& c : cases) {
    pc.SetDate(c.date);
    EXPECT_STREQ(DateText(c.style), c.text) << c.date.year << " style " << c.style;
  }
}

TEST_F(DateTimeText, TimeStyles) {
  struct Case {
    DosTime time;
    int16_t style;
    const char* text;
  };
  // Hours 0, 11, 12 and 13 are the edges of the 12-hour clock, where the hour shown or the A/P
  // letter changes.
  const Case cases[] = {
      {{14, 3, 27, 45}, 0, "14:03:27.45"},
      {{14, 3, 27, 45}, 1, "14:03:27"},
      {{14, 3, 27, 45}, 2, "2:03 PM"},
      {{14, 3, 27, 45}, 3, "2:03p"},
      {{14, 3, 27, 45}, 4, "2:03"},
      {{14, 3, 27, 45}, 7, "14:03"},
      {{0, 5, 9, 0}, 0, "00:05:09.00"},
      {{0, 5, 9, 0}, 1, "00:05:09"},
      {{0, 5, 9, 0}, 2, "12:05 AM"},
      {{0, 5, 9, 0}, 3, "12:05a"},
      {{0, 5, 9, 0}, 4, "12:05"},
      {{0, 5, 9, 0}, -3, "00:05"},
      {{12, 0, 0, 0}, 2, "12:00 PM"},
      {{12, 0, 0, 0}, 3, "12:00p"},
      {{13, 1, 0, 0}, 2, "1:01 PM"},
      {{11, 59, 59, 99}, 2, "11:59 AM"},
      {{255, 255, 255, 255}, 0, "255:255:255.255"},
  };
  for (const Case& c : cases) {
    pc.SetTime(c.time);
    EXPECT_STREQ(TimeText(c.style), c.text) << int(c.time.hour) << " style " << c.style;
  }
}

TEST_F(DateTimeText, EachOperationOverwritesOnlyItsOwnArea) {
  pc.SetDate({1995, 10, 8});
  pc.SetTime({14, 3, 27, 45});
  const char* date = DateText(0);
  const char* time = TimeText(1);
  pc.SetDate({2001, 2, 3});
  const char* second = DateText(2);
  // Equal pointers show that the second date was written over the first, so the old pointer now
  // reads 2-3-01. The time text, made between the two calls, has to survive.
  EXPECT_EQ(date, second);
  EXPECT_STREQ(date, "2-3-01");
  EXPECT_STREQ(time, "14:03:27");
  EXPECT_STREQ(MonthNames[0], "");
  EXPECT_STREQ(MonthNames[12], "December");
}

}  // namespace
