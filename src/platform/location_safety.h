// Whether a folder or file that an elevated program loads from can be changed by users without
// administrator rights: the one rule every check of a location uses. And whether a file that
// holds a secret can be read by them.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "platform/files.h"

namespace deskforge::platform {

// Succeeds when only administrators can change `path` (a folder or a file); otherwise the
// error says why not, as words that follow "… is" ("changeable by BUILTIN\Users
// (S-1-5-32-545)", "owned by nobody (uid 65534)"). The path is examined itself: a link is not
// followed, and being a link is a reason.
//
// Windows: the owner must be Administrators, SYSTEM or TrustedInstaller, and no ACE that
// applies to the object itself (inherit-only ones do not) may allow anyone else a right that
// changes it: writing or appending data (in a folder: adding files or subfolders), deleting it
// or its children, changing its permissions or owner, or GENERIC_WRITE / GENERIC_ALL. Changing
// its attributes or extended attributes is allowed (neither changes what is loaded). CREATOR
// OWNER and OWNER RIGHTS count as trusted: the first is never in a token, the second stands for
// the owner, who is checked. Deny ACEs are not credited (a grant is reported even when a deny
// ACE may hide it). An object without an access list is open to everyone. A junction, mount
// point or symbolic link (a reparse point) is a reason.
// POSIX stand-in: the owner must be root and neither group nor others may write (a sticky bit
// does not help: others may still add files); a symbolic link is a reason.
// A path that cannot be examined fails with the system's description.
Result<void> check_location_safety(const std::filesystem::path& path);

// Whose changes a judgement accepts besides those of Administrators, SYSTEM and TrustedInstaller
// (root on the POSIX stand-in).
enum class TrustedAccounts {
  Administrators,
  // And the account this process runs as: what it may change, the program itself could. (Wine
  // reports its one user as the owner of every file, with full control.)
  AlsoThisAccount,
};

// What the rule of check_location_safety finds at a path the program fills.
struct LocationJudgement {
  std::string owner;  // "BUILTIN\Administrators (S-1-5-32-544)", "root (uid 0)"
  bool owner_trusted = false;
  bool link = false;       // a link (Windows: any reparse point), judged as such
  std::string changeable;  // empty when only trusted accounts can change it; else why not
};

// A judgement as a check: fails with why users can change the path, or why it could not be
// examined.
inline Result<void> as_check(const Result<LocationJudgement>& judged) {
  if (!judged) return make_error(judged.error());
  if (!judged.value().changeable.empty()) return make_error(judged.value().changeable);
  return {};
}

// Judges `path` itself (a link is a reason, never followed) as check_location_safety does, with
// `trusted` as the owners and grantees it accepts. Fails only when the path cannot be examined.
Result<LocationJudgement> judge_location(const std::filesystem::path& path,
                                         TrustedAccounts trusted);

// The same judgement of a file already open (through platform::File's handle or descriptor,
// which must allow reading its owner and access list).
Result<LocationJudgement> judge_open_file(const File& file, TrustedAccounts trusted);

// The rule for the folders above a place the program fills: nobody but trusted accounts may
// rename, delete or replace what is in `folder` (Windows: no grant of deleting children,
// deleting, changing permissions or owner, GENERIC_ALL; adding new entries is allowed, as on
// the drive's root; POSIX: not writable by group or others unless the sticky bit is set), its
// owner is trusted, and it is not a link. The error says why, as check_location_safety does.
Result<void> check_parent_safety(const std::filesystem::path& folder, TrustedAccounts trusted);

// Gives the folder `folder` (never a link) the access list of the folders the program makes:
// protected, Administrators and SYSTEM full control, Users read and execute (POSIX: group and
// others lose the write permission).
Result<void> protect_folder(const std::filesystem::path& folder);

// Succeeds when only administrators can read the file `path` (one that holds a secret);
// otherwise the error says who else can, as words that follow "… is" ("readable by
// BUILTIN\Users (S-1-5-32-545)", "readable by every user", "owned by nobody (uid 65534)").
// The path is examined itself: a link is not followed, and being a link is a reason.
//
// Windows: the owner must be Administrators, SYSTEM or TrustedInstaller (any other owner may
// grant itself reading), and no ACE that applies to the object itself may allow anyone else a
// right that reads its data or lets them grant themselves that: reading data, changing its
// permissions or owner, GENERIC_READ, GENERIC_ALL or MAXIMUM_ALLOWED. CREATOR OWNER and OWNER
// RIGHTS count as trusted, as above; deny ACEs are not credited; an object without an access
// list is open to everyone; a reparse point is a reason.
// POSIX stand-in: the owner must be root, others may not read, and the group may read only when
// it is root's (gid 0); a symbolic link is a reason.
// A path that cannot be examined fails with the system's description.
Result<void> check_read_privacy(const std::filesystem::path& path);

#ifdef _WIN32
// The access list of the folders the program makes outside a user's profile, inherited by what
// is made in them: Administrators and SYSTEM full control, Users read and execute; the parent's
// inherited rights cut off (P).
inline constexpr const wchar_t* administrators_folder_sddl =
    L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)";

// The Windows judgement of a security descriptor already read (its owner and access list), as
// `check_location_safety` makes it of a file's. For descriptors made in memory: Wine keeps no
// owner or access list given to a file, it reports ones made up from the Unix owner and mode.
Result<void> check_security_descriptor(const void* descriptor);
// The same as `check_read_privacy` makes it.
Result<void> check_read_security_descriptor(const void* descriptor);
#endif

}  // namespace deskforge::platform
