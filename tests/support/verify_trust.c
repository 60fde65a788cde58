// Asks WinVerifyTrust whether the file named on the command line carries an intact Authenticode
// signature, as Explorer and SmartScreen do: the generic verification policy, no user interface,
// no revocation check. Prints its answer as 0x followed by eight hexadecimal digits and exits 0
// (64 without exactly one argument).
#include <windows.h>

#include <softpub.h>
#include <stdio.h>
#include <wintrust.h>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  WCHAR path[MAX_PATH];
  if (!MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH)) return 64;

  WINTRUST_FILE_INFO file = {0};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path;
  WINTRUST_DATA data = {0};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

  const LONG result = WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
  printf("0x%08lx\n", (unsigned long)result);
  return 0;
}
