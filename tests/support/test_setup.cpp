// A stand-in installer for the Windows pipeline tests, packed as SSL\setup.exe: writes its
// arguments, separated by spaces, to installed.txt in the current folder and exits with the
// code it was built with (DESKFORGE_SETUP_EXIT_CODE). Built with DESKFORGE_SETUP_BUSY_ONCE, it
// finds another installation running (1618) on its first run in a folder instead. With
// DESKFORGE_SETUP_RECORD set in its environment, it writes the same line to the file it names
// too: the current folder is the program's work folder, which is gone once the program ends.
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  line += "\n";
  std::ofstream("installed.txt", std::ios::binary | std::ios::trunc) << line;
  if (const char* record = std::getenv("DESKFORGE_SETUP_RECORD")) {
    std::ofstream(record, std::ios::binary | std::ios::trunc) << line;
  }
#ifdef DESKFORGE_SETUP_BUSY_ONCE
  if (!std::ifstream("busy")) {
    std::ofstream("busy") << "busy\n";
    return 1618;
  }
#endif
  return DESKFORGE_SETUP_EXIT_CODE;
}
