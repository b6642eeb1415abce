// Helpers shared by the tests of the client calls, over either engine.
#pragma once

#include <gtest/gtest.h>

#include "dirclient/dirclient.h"

// A filter buffer holding "base class equals className", as the census builds it.
inline DirBuffer* ClassFilter(DirectoryContext context, const char* className) {
  DirBuffer* filter = nullptr;
  FilterCursor* cursor = nullptr;
  EXPECT_EQ(NWDSAllocBuf(kDirBufferSize, &filter), kDirSuccess);
  EXPECT_EQ(NWDSInitBuf(context, kDirOpSearchFilter, filter), kDirSuccess);
  EXPECT_EQ(NWDSAllocFilter(&cursor), kDirSuccess);
  EXPECT_EQ(NWDSAddFilterToken(cursor, kFilterTokenBaseClass, nullptr, kSyntaxNone), kDirSuccess);
  EXPECT_EQ(NWDSAddFilterToken(cursor, kFilterTokenName, className, kSyntaxCaseIgnoreString),
            kDirSuccess);
  EXPECT_EQ(NWDSAddFilterToken(cursor, kFilterTokenEnd, nullptr, kSyntaxNone), kDirSuccess);
  EXPECT_EQ(NWDSPutFilter(context, filter, cursor, nullptr), kDirSuccess);
  return filter;
}
