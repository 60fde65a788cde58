// Loads each DLL named on the command line by name, with the default search order (the program's
// folder first): what a program does that has not limited where libraries come from.
// Exit code: how many did not load.
#include <windows.h>

int main(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    if (!LoadLibraryA(argv[i])) ++failed;
  }
  return failed;
}
