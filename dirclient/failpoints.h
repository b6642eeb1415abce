// Failpoints: DIRCLIENT_FAILPOINTS=CALL=STATUS,CALL#N=STATUS makes every call of CALL, or only
// its Nth call in the process (counted from 1), return STATUS without doing anything.
#pragma once

#include <string>
#include <string_view>

#include "dirclient/dirclient.h"

enum class DirCall {
  kCallsInit,
  kLlocaleconv,
  kInitUnicodeTables,
  kFreeUnicodeTables,
  kCreateContext,
  kGetContext,
  kSetContext,
  kFreeContext,
  kAllocBuf,
  kInitBuf,
  kFreeBuf,
  kReadClassDef,
  kGetClassDefCount,
  kGetClassDef,
  kAllocFilter,
  kAddFilterToken,
  kFreeFilter,
  kPutFilter,
  kSearch,
  kGetObjectCount,
  kGetObjectName,
  kCloseIteration,
  kCount,
};

// Reads the failpoints from the text (the environment variable's value, or null). Entries that
// are not understood are skipped; *message then names them (else it is left empty).
void SetFailpoints(const char* text, std::string* message);

// Counts a call and tells whether a failpoint fires for it. Without failpoints this is one test
// of a flag.
bool FailpointFires(DirCall call, DirStatus* status);

extern bool failpointsActive;
inline bool CheckFailpoint(DirCall call, DirStatus* status) {
  return failpointsActive && FailpointFires(call, status);
}
