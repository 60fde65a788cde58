// A stand-in installer for the Windows pipeline tests, packed as SSL\setup.exe: writes its
// arguments, separated by spaces, to installed.txt in the current folder and exits with the
// code it was built with (DESKFORGE_SETUP_EXIT_CODE). Built with DESKFORGE_SETUP_BUSY_ONCE, it
// finds another installation running (1618) on its first run in a folder instead.
#include <fstream>

int main(int argc, char** argv) {
  std::ofstream out("installed.txt", std::ios::binary | std::ios::trunc);
  for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
  out << "\n";
#ifdef DESKFORGE_SETUP_BUSY_ONCE
  if (!std::ifstream("busy")) {
    std::ofstream("busy") << "busy\n";
    return 1618;
  }
#endif
  return DESKFORGE_SETUP_EXIT_CODE;
}
