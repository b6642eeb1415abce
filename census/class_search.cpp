// The search that counts one class below the name context, chunk by chunk, and lists its objects
// in the report.
#include "census/census.h"

namespace {

struct SearchState {
  DirBuffer* filterBuffer;
  FilterCursor* filterCursor;  // held until NWDSPutFilter takes it over
  DirBuffer* resultBuffer;
  int32_t iterationHandle;
};

// Builds the filter "base class equals className" into a new filter buffer; false on failure,
// after its message.
bool BuildClassFilter(SearchState* search, const char* className) {
  DirStatus status = NWDSAllocBuf(kDirBufferSize, &search->filterBuffer);
  if (status != kDirSuccess) {
    search->filterBuffer = nullptr;
    WriteStatusText("NWDSAllocBuf returned: 0x%x (%d)\n", status);
    return false;
  }
  status = NWDSInitBuf(Settings.context, kDirOpSearchFilter, search->filterBuffer);
  if (status != kDirSuccess) {
    WriteStatusText("NWDSInitBuf returned: 0x%x (%d)\n", status);
    return false;
  }
  status = NWDSAllocFilter(&search->filterCursor);
  if (status != kDirSuccess) {
    search->filterCursor = nullptr;
    WriteStatusText("NWDSAllocFilter returned: 0x%x (%d)\n", status);
    return false;
  }
  struct Token {
    uint16_t token;
    const void* value;
    uint32_t syntax;
    const char* failure;
  };
  const Token tokens[] = {
      {kFilterTokenBaseClass, nullptr, kSyntaxNone, "NWDSAddFilterToken1 returned: 0x%x (%d)\n"},
      {kFilterTokenName, className, kSyntaxCaseIgnoreString,
       "NWDSAddFilterToken2 returned: 0x%x (%d)\n"},
      {kFilterTokenEnd, nullptr, kSyntaxNone, "NWDSAddFilterToken3 returned: 0x%x (%d)\n"},
  };
  for (const Token& token : tokens) {
    status = NWDSAddFilterToken(search->filterCursor, token.token, token.value, token.syntax);
    if (status != kDirSuccess) {
      WriteStatusText(token.failure, status);
      return false;
    }
  }
  // The client takes the cursor over whatever the result.
  FilterCursor* cursor = search->filterCursor;
  search->filterCursor = nullptr;
  status = NWDSPutFilter(Settings.context, search->filterBuffer, cursor, nullptr);
  if (status != kDirSuccess) {
    WriteStatusText("NWDSPutFilter returned: 0x%x (%d)\n", status);
    return false;
  }
  return true;
}

void SearchChunks(SearchState* search) {
  const DirStatus allocated = NWDSAllocBuf(kDirBufferSize, &search->resultBuffer);
  if (allocated != kDirSuccess) {
    search->resultBuffer = nullptr;
    WriteStatusText("NWDSAllocBuf(2) returned: 0x%x (%d)\n", allocated);
    return;
  }
  const int32_t scope = Settings.searchSubtree == 1 ? kScopeSubtree : kScopeOneLevel;
  do {
    int32_t objectsSearched = 0;
    const DirStatus status = NWDSSearch(
        Settings.context, Settings.nameContext, scope, 0, search->filterBuffer, kInfoTypeNames, 0,
        nullptr, &search->iterationHandle, 0, &objectsSearched, search->resultBuffer);
    if (status != kDirSuccess) {
      WriteStatusText("NWDSSearch returned: 0x%x (%d)\n", status);
      return;
    }
    ReadSearchResults(search->resultBuffer);
  } while (search->iterationHandle != kNoIteration);
}

}  // namespace

void CountClassObjects(const char* className) {
  SearchState search{nullptr, nullptr, nullptr, kNoIteration};
  if (BuildClassFilter(&search, className)) SearchChunks(&search);

  if (search.iterationHandle != kNoIteration) {
    NWDSCloseIteration(Settings.context, search.iterationHandle, kDirOpCloseIteration);
  }
  if (search.resultBuffer != nullptr) NWDSFreeBuf(search.resultBuffer);
  if (search.filterCursor != nullptr) NWDSFreeFilter(search.filterCursor, nullptr);
  if (search.filterBuffer != nullptr) NWDSFreeBuf(search.filterBuffer);
}

void ReadSearchResults(DirBuffer* resultBuffer) {
  uint32_t chunkCount = 0;
  DirStatus status = NWDSGetObjectCount(Settings.context, resultBuffer, &chunkCount);
  if (status != kDirSuccess) {
    WriteStatusText("\nNWDSGetObjectCount returned : 0x%x (%d)\n", status);
    return;
  }
  // Deliberately unchecked: the counters wrap as the directory's 32-bit counts do.
  Settings.classCount =
      static_cast<int32_t>(static_cast<uint32_t>(Settings.classCount) + chunkCount);
  Settings.totalCount =
      static_cast<int32_t>(static_cast<uint32_t>(Settings.totalCount) + chunkCount);
  if (Settings.writeReport == 0) return;

  // Each name goes to the report once the next one is read: read back at once, a name just
  // written into its area waits for those writes to land (a load that spans several of them).
  // Not cleared: this loop runs once per object. Each area starts a cache line, so that fewer of
  // the copies' sixteen-byte steps span two.
  struct alignas(64) NameArea {
    char bytes[kNameAreaBytes];
  };
  NameArea objectNames[2];
  const char* readBefore = nullptr;
  // A wrapped 16-bit index compares as a huge unsigned value and ends the loop.
  for (int16_t object = 0; static_cast<uint32_t>(int32_t{object}) < chunkCount; ++object) {
    char* objectName = objectNames[object & 1].bytes;
    objectName[0] = '\0';
    uint32_t attributeCount = 0;
    DirObjectInfo objectInfo{};
    status =
        NWDSGetObjectName(Settings.context, resultBuffer, objectName, &attributeCount, &objectInfo);
    if (status != kDirSuccess) {
      if (readBefore != nullptr) WriteObjectLine(readBefore);
      WriteStatusText("\nNWDSGetObjectName returned: 0x%x (%d)\n", status);
      return;
    }
    objectName[kNameAreaBytes - 1] = '\0';
    if (readBefore != nullptr) WriteObjectLine(readBefore);
    readBefore = objectName;
  }
  if (readBefore != nullptr) WriteObjectLine(readBefore);
}
