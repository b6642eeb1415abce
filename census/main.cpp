// The objtally program.
#include "census/census.h"

int main(int argumentCount, char** arguments) {
  RunObjtally(argumentCount, arguments);
}
