// Helpers shared by the tests of the client calls, over either engine.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// What one class search read: its status (the first failure, if any), the chunks, the objects
// counted and the names read.
struct ClassSearch {
  DirStatus status = kDirSuccess;
  int32_t chunks = 0;
  uint32_t objects = 0;
  std::vector<std::string> names;
};

// Searches one class as the census does, reading every name unless told not to (as the census
// without a report); stops after maxChunks chunks, closing the iteration then.
inline ClassSearch SearchClass(DirectoryContext context, const char* base, int32_t scope,
                               const char* className, int32_t maxChunks = 1 << 30,
                               bool readNames = true) {
  ClassSearch search;
  DirBuffer* filter = ClassFilter(context, className);
  DirBuffer* results = nullptr;
  EXPECT_EQ(NWDSAllocBuf(kDirBufferSize, &results), kDirSuccess);
  int32_t iteration = kNoIteration;
  do {
    int32_t searched = 0;
    search.status = NWDSSearch(context, base, scope, 0, filter, kInfoTypeNames, 0, nullptr,
                               &iteration, 0, &searched, results);
    if (search.status != kDirSuccess) break;
    ++search.chunks;
    uint32_t count = 0;
    EXPECT_EQ(NWDSGetObjectCount(context, results, &count), kDirSuccess);
    search.objects += count;
    for (uint32_t i = 0; readNames && i < count; ++i) {
      char name[kNameAreaBytes];
      uint32_t attributes = 0;
      DirObjectInfo info;
      EXPECT_EQ(NWDSGetObjectName(context, results, name, &attributes, &info), kDirSuccess);
      search.names.emplace_back(name);
    }
  } while (iteration != kNoIteration && search.chunks < maxChunks);
  if (iteration != kNoIteration) NWDSCloseIteration(context, iteration, kDirOpCloseIteration);
  NWDSFreeBuf(results);
  NWDSFreeBuf(filter);
  return search;
}
