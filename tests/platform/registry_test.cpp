/*
 * Tests RegistryKey and the registry value helpers. On Windows they run against the real registry,
 * below a randomly named key that is deleted afterwards. On POSIX they run against text hive files
 * in a temporary folder that DESKFORGE_REGISTRY_DIR points to. Every test opens or creates keys,
 * writes values through one handle and usually reads them back through a handle opened afresh.
 * Error texts are compared with system_text() of the platform error code, so the layer's messages
 * must match the system's wording. The POSIX-only tests also check the exact file format, parsing
 * of hand-written and wrapped exports, damage reports, per-user hives, concurrent writers and
 * writers killed mid-write.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/env_override.h"
#include "support/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace deskforge::platform {
namespace {

using deskforge::testing::random_tag;

using deskforge::testing::EnvOverride;
using deskforge::testing::read_text;
using deskforge::testing::TempDir;
using deskforge::testing::write_text;

#ifdef _WIN32
// Platform codes whose system description the registry layer's errors are expected to equal; the
// POSIX branch uses the matching errno values.
constexpr std::uint32_t not_found = ERROR_FILE_NOT_FOUND;
constexpr std::uint32_t access_denied = ERROR_ACCESS_DENIED;

// Converts UTF-8 to UTF-16 in two passes. The first call, with no output buffer, returns the
// needed length in wide characters; the second fills a string of exactly that size. The byte count
// is passed explicitly, so no terminator is added and inner nulls are kept. Empty input gives n ==
// 0 and an empty string.
std::wstring wide(const std::string& utf8) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), n);
  return text;
}

// The same two-pass conversion in the other direction, UTF-16 to UTF-8, with the length passed
// explicitly and no terminator added.
std::string narrow(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n,
                      nullptr, nullptr);
  return utf8;
}

// The system's own description of an error code, as the registry layer must report it.
std::string system_text(std::uint32_t code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the pointer passed, which is why &buffer is cast. The memory is then released with
  // LocalFree. n counts characters without the terminator.
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer, n);
  LocalFree(buffer);
  // Messages from the system table end with a line break. Trailing CR, LF and blanks are dropped
  // so that the text compares equal to the message the registry layer returns.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return narrow(text);
}

#else
// errno values, so that system_text() below yields the same wording the registry layer reports
// from failing file operations.
constexpr std::uint32_t not_found = ENOENT;
constexpr std::uint32_t access_denied = EACCES;

std::string system_text(std::uint32_t code) {
  // On POSIX, system_category() maps an errno value to its strerror-style description.
  return std::error_code(static_cast<int>(code), std::system_category()).message();
}

#endif

// Each test works below a key of its own: on Windows a fresh key below Software that is
// deleted with everything in it at the end; on POSIX a fresh registry folder as well.
class Registry : public ::testing::Test {
 protected:
  // Deletes the whole test tree in both roots. A root the test never wrote to has no such key;
  // RegDeleteTreeW then returns an error, which is ignored. On POSIX the hives live in dir_, which
  // this destructor does not touch.
  ~Registry() override {
#ifdef _WIN32
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(base_).c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, wide(base_).c_str());
#endif
  }

  // Creates the key with any missing parents below the test's base key. A failure is recorded with
  // EXPECT, not ASSERT, so the test goes on, and the key is moved out of the result. The defaults
  // are all-access rights and the current-user root.
  RegistryKey create(const std::string& sub, std::uint32_t access = key_all_access,
                     RegistryRoot root = RegistryRoot::CurrentUser) {
    auto key = RegistryKey::create(root, path(sub), access);
    EXPECT_TRUE(key.ok()) << key.error();
    return std::move(key).value();
  }
  // Joins a relative key path to base_ with a backslash, and returns base_ itself for an empty
  // sub. For example, "Outer\\Inner" becomes "Software\\DeskforgeTest-<tag>\\Outer\\Inner".
  std::string path(const std::string& sub) const {
    return sub.empty() ? base_ : base_ + "\\" + sub;
  }

#ifndef _WIN32
  // Declared before registry_dir_ because members are initialized in declaration order and
  // registry_dir_'s initializer reads dir_.path(). In reverse order at destruction, the variable
  // is restored before the folder object goes away.
  TempDir dir_;
  // Sends every hive file of this test to its own temporary folder for the fixture's lifetime.
  EnvOverride registry_dir_{"DESKFORGE_REGISTRY_DIR", path_to_utf8(dir_.path())};
#endif
  // A random tag per test keeps runs in parallel, and keys left by earlier runs, from colliding
  // with this test's tree.
  const std::string base_ = "Software\\DeskforgeTest-" + random_tag();
};

// Opening a missing path fails with the not-found text. create() makes both levels at once, and
// open() matches every path component regardless of case. A sibling that was never created stays
// missing.
TEST_F(Registry, CreateMakesMissingParentsAndOpenFindsKeysIgnoringCase) {
  auto missing = RegistryKey::open(RegistryRoot::CurrentUser, path("Outer\\Inner"), key_read);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), system_text(not_found));

  // Creates both "Outer" and its child "Inner" in one call; each spelling in the loop below must
  // then find them.
  create("Outer\\Inner");
  for (const char* sub : {"Outer", "Outer\\Inner", "OUTER\\inner", "outer\\INNER"}) {
    auto key = RegistryKey::open(RegistryRoot::CurrentUser, path(sub), key_read);
    EXPECT_TRUE(key.ok()) << sub << ": " << key.error();
  }
  auto sibling = RegistryKey::open(RegistryRoot::CurrentUser, path("Outer\\Other"), key_read);
  ASSERT_FALSE(sibling.ok());
  EXPECT_EQ(sibling.error(), system_text(not_found));

  // Creating it again under another spelling opens the same key; the first spelling stays.
  create("OUTER\\INNER\\Leaf");
  // The second create() went through the existing keys: the child list shows the first spelling,
  // "Inner", not "INNER".
  auto outer = RegistryKey::open(RegistryRoot::CurrentUser, path("outer"), key_read);
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(outer.value().subkeys(), std::vector<std::string>{"Inner"});
  auto inner = RegistryKey::open(RegistryRoot::CurrentUser, path("outer\\inner"), key_read);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner.value().subkeys(), std::vector<std::string>{"Leaf"});
}

// These names and texts hold backslashes, quotes, blanks, non-ASCII letters, line breaks and a
// text shaped like a section header. An empty name stands for the default value. On POSIX each
// must survive escaping into the hive file and parsing back.
TEST_F(Registry, ValuesRoundTripWithAwkwardNamesAndTexts) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Plain", "~ RUNASADMIN"},
      {"Name with blanks", "text with  two blanks "},
      {"C:\\kd\\swdir\\desktop.exe", "C:\\Program Files (x86)\\Norvex\\"},
      {"say \"hi\"", "\"quoted\" and \\\" mixed \\\\"},
      {"Connexion réseau", "Connexion réseau"},
      {"Bob’s LAN", "Bob’s LAN — Ärger ✓ 😀"},
      {"", "the default value"},
      {"Empty", ""},
      {"Two lines", "first\r\nsecond\nthird"},
      {"trailing backslash\\", "[HKEY_CURRENT_USER\\not a section]"},
  };
  // Zero, a small number, all bits set, and only the high bit set, which turns negative if read as
  // a signed 32-bit number.
  const std::vector<std::uint32_t> numbers = {0, 10, 0xFFFFFFFF, 0x80000000};

  auto key = create("Values");
  for (const auto& c : cases) {
    ASSERT_TRUE(key.set_string(c.name, c.text).ok()) << c.name;
    // Each case's name also gets four DWORD values, "<name> #0" to "<name> #3". Names that share a
    // prefix with a string value must stay distinct.
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const std::string name = c.name + " #" + std::to_string(i);
      ASSERT_TRUE(key.set_dword(name, numbers[i]).ok()) << name;
    }
  }

  // Read back through a key opened afresh, after every write is done.
  auto reader = RegistryKey::open(RegistryRoot::CurrentUser, path("Values"), key_read);
  ASSERT_TRUE(reader.ok()) << reader.error();
  for (const auto& c : cases) {
    auto text = reader.value().get_string(c.name);
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error();
    EXPECT_EQ(text.value(), c.text) << c.name;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const std::string name = c.name + " #" + std::to_string(i);
      auto number = reader.value().get_dword(name);
      ASSERT_TRUE(number.ok()) << name << ": " << number.error();
      EXPECT_EQ(number.value(), numbers[i]) << name;
    }
  }

  // A missing value yields the system's not-found text.
  auto missing = reader.value().get_string("Not there");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), system_text(not_found));
  EXPECT_FALSE(reader.value().get_dword("Not there").ok());
  // A text is not a number and a number is not a text.
  EXPECT_FALSE(reader.value().get_dword("Plain").ok());
  // "Plain #1" holds a DWORD, so get_string refuses it.
  EXPECT_FALSE(reader.value().get_string("Plain #1").ok());
}

// Writes under other spellings hit the same value and keep the first spelling. "Index" and then
// "INDEX" leave one value, named "Index", holding 0xFFFFFFFF.
TEST_F(Registry, WritingAgainReplacesTheValueUnderItsFirstSpelling) {
  auto key = create("Layers");
  ASSERT_TRUE(key.set_string("C:\\kd\\swdir\\Desktop.exe", "first").ok());
  ASSERT_TRUE(key.set_string("c:\\KD\\swdir\\desktop.EXE", "~ RUNASADMIN").ok());
  ASSERT_TRUE(key.set_string("C:\\kd\\swdir\\Desktop.exe", "~ RUNASADMIN").ok());
  ASSERT_TRUE(key.set_dword("Index", 10).ok());
  ASSERT_TRUE(key.set_dword("INDEX", 0xFFFFFFFF).ok());

  // Two names remain, each in its first spelling, although five writes were made.
  EXPECT_EQ(key.value_names(), (std::vector<std::string>{"C:\\kd\\swdir\\Desktop.exe", "Index"}));
  EXPECT_EQ(key.get_string("C:\\KD\\SWDIR\\DESKTOP.EXE").value(), "~ RUNASADMIN");
  EXPECT_EQ(key.get_dword("index").value(), 0xFFFFFFFFu);

  // A value may change its type.
  ASSERT_TRUE(key.set_string("index", "ten").ok());
  // set_string on "index" replaced the DWORD with text under the existing name, so the count stays
  // 2 and get_dword now fails.
  EXPECT_EQ(key.get_string("Index").value(), "ten");
  EXPECT_FALSE(key.get_dword("Index").ok());
  EXPECT_EQ(key.value_names().size(), 2u);
}

// delete_value matches names regardless of case: "DROP" removes "Drop".
TEST_F(Registry, DeletedValueIsGone) {
  auto key = create("Deleting");
  ASSERT_TRUE(key.set_string("Keep", "1").ok());
  ASSERT_TRUE(key.set_dword("Drop", 2).ok());
  ASSERT_TRUE(key.set_string("Last", "3").ok());
  ASSERT_TRUE(key.delete_value("DROP").ok());
  EXPECT_EQ(key.value_names(), (std::vector<std::string>{"Keep", "Last"}));
  EXPECT_FALSE(key.get_dword("Drop").ok());

  // Deleting the same value again reports the not-found text.
  auto again = key.delete_value("Drop");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), system_text(not_found));
  auto reader = RegistryKey::open(RegistryRoot::CurrentUser, path("Deleting"), key_read);
  ASSERT_TRUE(reader.ok());
  // A handle opened with key_read cannot delete; it gets the access-denied text and the value
  // stays.
  auto refused = reader.value().delete_value("Keep");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), system_text(access_denied));
  EXPECT_EQ(reader.value().value_names(), (std::vector<std::string>{"Keep", "Last"}));
}

// remove_tree matches names regardless of case and takes the whole subtree, values included. It
// returns true when it removed something, and false with no error when the key is absent.
TEST_F(Registry, RemovedTreeTakesItsSubkeysAndValuesAndLeavesItsSiblings) {
  ASSERT_TRUE(create("Tree\\Branch\\Leaf").set_string("Deep", "1").ok());
  ASSERT_TRUE(create("Tree").set_dword("Top", 2).ok());
  ASSERT_TRUE(create("Sibling").set_string("Stays", "3").ok());
  auto removed = RegistryKey::remove_tree(RegistryRoot::CurrentUser, path("TREE"));
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(removed.value());
  for (const char* sub : {"Tree", "Tree\\Branch", "Tree\\Branch\\Leaf"}) {
    EXPECT_FALSE(RegistryKey::open(RegistryRoot::CurrentUser, path(sub), key_read).ok()) << sub;
  }
  auto sibling = RegistryKey::open(RegistryRoot::CurrentUser, path("Sibling"), key_read);
  ASSERT_TRUE(sibling.ok());
  EXPECT_EQ(sibling.value().get_string("Stays").value(), "3");
  // A key that is not there: nothing removed, no error.
  auto again = RegistryKey::remove_tree(RegistryRoot::CurrentUser, path("Tree"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again.value());
}

// Child keys come back sorted regardless of case. Digits come first, "alpha" precedes "ALPHA2"
// precedes "Beta", and "{" sorts after the letters. "Bobs" precedes "Bob’s LAN" because the
// apostrophe's code is above "s".
TEST_F(Registry, SubkeysComeInAlphabeticalOrderIgnoringCase) {
  const std::vector<std::string> created = {
      "gamma",     "Beta",  "alpha", "0007",      "Delta",
      "ALPHA2",    "beta2", "Bobs",  "Bob’s LAN", "Connexion réseau",
      "{4D36E972}"};
  for (const auto& name : created) create("Parent\\" + name);
  auto parent = RegistryKey::open(RegistryRoot::CurrentUser, path("Parent"), key_read);
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(
      parent.value().subkeys(),
      (std::vector<std::string>{"0007", "alpha", "ALPHA2", "Beta", "beta2", "Bobs", "Bob’s LAN",
                                "Connexion réseau", "Delta", "gamma", "{4D36E972}"}));

#ifndef _WIN32
  // Windows compares the upper-case forms, so "_" (after "Z") follows the letters and "[" too.
  for (const auto& name : {"A_", "a[", "AB"}) create(std::string("Order\\") + name);
  // Upper-cased, the names are "A_", "A[" and "AB". By code, 'B' (0x42) < '[' (0x5B) < '_' (0x5F),
  // which gives AB, a[, A_. Lower-casing would put "a[" first and "AB" last instead.
  auto order = RegistryKey::open(RegistryRoot::CurrentUser, path("Order"), key_read);
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order.value().subkeys(), (std::vector<std::string>{"AB", "a[", "A_"}));
#endif

  // A key without children gives an empty list, not an error.
  auto leaf = RegistryKey::open(RegistryRoot::CurrentUser, path("Parent\\gamma"), key_read);
  ASSERT_TRUE(leaf.ok());
  EXPECT_TRUE(leaf.value().subkeys().empty());
}

// A handle opened with key_read refuses both kinds of write with the access-denied text. Reads and
// listings through it still work, and nothing was written.
TEST_F(Registry, ReadOnlyKeyRefusesWrites) {
  ASSERT_TRUE(create("Guarded").set_string("Name", "kept").ok());
  create("Guarded\\Child");

  auto key = RegistryKey::open(RegistryRoot::CurrentUser, path("Guarded"), key_read);
  ASSERT_TRUE(key.ok());
  auto text = key.value().set_string("Name", "changed");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), system_text(access_denied));
  auto number = key.value().set_dword("Number", 1);
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error(), system_text(access_denied));

  EXPECT_EQ(key.value().get_string("Name").value(), "kept");
  EXPECT_FALSE(key.value().get_dword("Number").ok());
  EXPECT_EQ(key.value().subkeys(), std::vector<std::string>{"Child"});
}

// With only the set-value right, listing children or value names yields an empty list rather than
// an error, since both return plain vectors. Writing succeeds; reading back through the same
// handle fails.
TEST_F(Registry, KeyWithoutTheEnumerateRightListsNothing) {
  create("Listing\\Child");
  constexpr std::uint32_t set_value_only = 0x0002;  // KEY_SET_VALUE
  auto key = RegistryKey::open(RegistryRoot::CurrentUser, path("Listing"), set_value_only);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_TRUE(key.value().subkeys().empty());
  EXPECT_TRUE(key.value().set_dword("Written", 1).ok());
  EXPECT_FALSE(key.value().get_dword("Written").ok());
  EXPECT_TRUE(key.value().value_names().empty());
}

// The same path under the machine root and the user root names two separate keys. Their values do
// not mix, and names still match regardless of case under each root.
TEST_F(Registry, MachineAndUserKeysAreSeparate) {
  auto machine = create("Scope", key_all_access, RegistryRoot::LocalMachine);
  ASSERT_TRUE(machine.set_dword("NetworkThrottlingIndex", 0xFFFFFFFF).ok());
  ASSERT_TRUE(machine.set_string("Where", "machine").ok());
  auto user = create("Scope");
  ASSERT_TRUE(user.set_string("Where", "user").ok());

  auto reopened = RegistryKey::open(RegistryRoot::LocalMachine, path("scope"), key_read);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(reopened.value().get_dword("networkthrottlingindex").value(), 0xFFFFFFFFu);
  EXPECT_EQ(reopened.value().get_string("Where").value(), "machine");
  EXPECT_EQ(user.get_string("Where").value(), "user");
  EXPECT_FALSE(user.get_dword("NetworkThrottlingIndex").ok());
}

// Move construction and move assignment keep the underlying key usable. Assigning over "third"
// replaces the key it held ("Other") with "Moved".
TEST_F(Registry, MovedKeyStaysUsable) {
  auto first = create("Moved");
  RegistryKey second = std::move(first);
  ASSERT_TRUE(second.set_dword("Value", 7).ok());
  auto third = create("Other");
  third = std::move(second);
  EXPECT_EQ(third.get_dword("Value").value(), 7u);
}

// Values written raw, as other programs may store them: each comes back with its type and bytes.
struct StoredValue {
  std::string name;
  RegistryValue value;
};

// Mixes values made by the builders with raw {type, bytes} pairs in forms the builders never
// produce. These include texts without a terminator, of odd length, with inner nulls or a lone
// surrogate, a DWORD that is too short, an unterminated list, type 0 and an unknown type code. The
// tests below store them unchanged.
std::vector<StoredValue> values_of_every_type() {
  using namespace std::string_literals;
  return {
      {"Text", registry_string("Bob’s LAN — Ärger ✓ 😀")},
      {"Empty text", registry_string("")},
      {"Quoted", registry_string("say \"hi\" \\ C:\\kd\\\r\n")},
      {"Expandable", registry_string("%SystemRoot%\\system32", reg_expand_sz)},
      {"Empty expandable", registry_string("", reg_expand_sz)},
      {"List", registry_multi_string({"first", "Connexion réseau", "😀"})},
      {"Empty list", registry_multi_string({})},
      {"Dword", registry_dword(0xFFFFFFFF)},
      {"Qword", registry_qword(0x0123456789ABCDEF)},
      {"Bytes", registry_binary("\x00\xFF\x10\x7F"s)},
      {"No bytes", registry_binary("")},
      {"Unterminated text", {reg_sz, "a\0b\0"s}},
      {"Odd text", {reg_sz, "a\0b"s}},
      {"Text with inner null", {reg_sz, "a\0\0\0b\0\0\0"s}},
      {"Lone surrogate", {reg_sz, "\x00\xD8\0\0"s}},
      {"Short dword", {reg_dword, "\x01\x02"s}},
      {"Unterminated list", {reg_multi_sz, "a\0"s}},
      {"None", {0, "\x01"s}},
      {"Unknown type", {0x1234, "\xAB\xCD"s}},
  };
}

// set_value and get_value keep the type and every data byte, even for malformed texts and unknown
// types.
TEST_F(Registry, ValuesOfEveryTypeRoundTripExactly) {
  const auto cases = values_of_every_type();
  auto key = create("Typed");
  for (const auto& c : cases) ASSERT_TRUE(key.set_value(c.name, c.value).ok()) << c.name;

  // Read back through a key opened afresh, after every write is done.
  auto reader = RegistryKey::open(RegistryRoot::CurrentUser, path("Typed"), key_read);
  ASSERT_TRUE(reader.ok()) << reader.error();
  for (const auto& c : cases) {
    auto value = reader.value().get_value(c.name);
    ASSERT_TRUE(value.ok()) << c.name << ": " << value.error();
    // A present value comes back as a filled optional. The missing-name check below shows the
    // other case: ok, but empty.
    ASSERT_TRUE(value.value().has_value()) << c.name;
    EXPECT_EQ(value.value()->type, c.value.type) << c.name;
    EXPECT_EQ(value.value()->data, c.value.data) << c.name;
  }
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  auto listed = reader.value().value_names();
  // Both lists are sorted first, so only the set of names is compared, not the order value_names
  // returns.
  std::sort(names.begin(), names.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, names);

  auto missing = reader.value().get_value("Not there");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing.value().has_value());

  // Writing again replaces type and data.
  ASSERT_TRUE(key.set_value("TEXT", registry_qword(7)).ok());
  // Writing "TEXT" as a QWORD replaced both type and data of "Text". The reader opened earlier
  // sees the change, and the count of names is unchanged.
  EXPECT_EQ(reader.value().get_value("Text").value(), registry_qword(7));
  EXPECT_EQ(reader.value().value_names().size(), cases.size());
}

// get_string accepts plain and expandable text; raw REG_SZ data is read up to its first null or to
// its end. A lone surrogate, a list or any number fails. get_dword takes only a DWORD of exactly
// four bytes, so a short DWORD and a QWORD both fail.
TEST_F(Registry, TextAndNumberReadersTakeTheirTypesOnly) {
  auto key = create("Readers");
  for (const auto& c : values_of_every_type()) ASSERT_TRUE(key.set_value(c.name, c.value).ok());

  struct Case {
    std::string name;
    std::optional<std::string> text;
    std::optional<std::uint32_t> number;
  };
  const std::vector<Case> cases = {
      {"Text", "Bob’s LAN — Ärger ✓ 😀", std::nullopt},
      {"Empty text", "", std::nullopt},
      {"Expandable", "%SystemRoot%\\system32", std::nullopt},
      // A text is read up to its first null, or to its end when it has none.
      {"Unterminated text", "ab", std::nullopt},
      {"Text with inner null", "a", std::nullopt},
      {"Lone surrogate", std::nullopt, std::nullopt},
      {"List", std::nullopt, std::nullopt},
      {"Dword", std::nullopt, 0xFFFFFFFF},
      {"Short dword", std::nullopt, std::nullopt},
      {"Qword", std::nullopt, std::nullopt},
      {"Bytes", std::nullopt, std::nullopt},
  };
  // Whether each reader succeeds must match whether the case expects a value. The value itself is
  // compared only when both hold.
  for (const auto& c : cases) {
    auto text = key.get_string(c.name);
    EXPECT_EQ(text.ok(), c.text.has_value()) << c.name;
    if (text.ok() && c.text) {
      EXPECT_EQ(text.value(), *c.text) << c.name;
    }
    auto number = key.get_dword(c.name);
    EXPECT_EQ(number.ok(), c.number.has_value()) << c.name;
    if (number.ok() && c.number) {
      EXPECT_EQ(number.value(), *c.number) << c.name;
    }
  }
  // The text and number writers store what the value builders make.
  ASSERT_TRUE(key.set_string("Set text", "Connexion réseau").ok());
  ASSERT_TRUE(key.set_dword("Set number", 0x80000001).ok());
  // set_string and set_dword store the same type and bytes as registry_string and registry_dword.
  EXPECT_EQ(key.get_value("Set text").value(), registry_string("Connexion réseau"));
  EXPECT_EQ(key.get_value("Set number").value(), registry_dword(0x80000001));
  // set_string rejects invalid UTF-8 and writes nothing, although registry_string would turn the
  // same input into U+FFFD, as the builder test shows.
  EXPECT_FALSE(key.set_string("Not UTF-8", "\xC3").ok());
  EXPECT_FALSE(key.has_value("Not UTF-8").value());
}

// Rights are checked per handle. Reading through a set-value-only handle and writing through a
// read-only handle both give the access-denied text, and the stored QWORD is unchanged.
TEST_F(Registry, ValueAccessNeedsTheRights) {
  ASSERT_TRUE(create("Rights").set_value("Kept", registry_qword(1)).ok());
  constexpr std::uint32_t set_value_only = 0x0002;  // KEY_SET_VALUE
  auto writer = RegistryKey::open(RegistryRoot::CurrentUser, path("Rights"), set_value_only);
  ASSERT_TRUE(writer.ok()) << writer.error();
  auto read = writer.value().get_value("Kept");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), system_text(access_denied));

  auto reader = RegistryKey::open(RegistryRoot::CurrentUser, path("Rights"), key_read);
  ASSERT_TRUE(reader.ok()) << reader.error();
  auto written = reader.value().set_value("Kept", registry_binary("x"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), system_text(access_denied));
  EXPECT_EQ(reader.value().get_value("Kept").value(), registry_qword(1));
}

// The bytes Windows stores for each kind of value.
TEST(RegistryValues, BuildersMakeWindowsForm) {
  using namespace std::string_literals;
  // A value made by a builder beside the exact type and bytes it must equal.
  struct Case {
    RegistryValue built;
    RegistryValue expected;
  };
  // Texts are UTF-16 with the low byte first and a two-byte null terminator; "A" becomes 'A', 0,
  // then 0, 0. A list ends each entry with a terminator and adds one more at the end, and an empty
  // list is that final terminator alone. Numbers are stored with the low byte first.
  const std::vector<Case> cases = {
      {registry_string("A"), {reg_sz, "A\0\0\0"s}},
      {registry_string(""), {reg_sz, "\0\0"s}},
      {registry_string("é€😀", reg_expand_sz),
       {reg_expand_sz, "\xE9\0\xAC\x20\x3D\xD8\x00\xDE\0\0"s}},
      // A text ends at its first null; invalid UTF-8 becomes U+FFFD.
      {registry_string("a\0b"s), {reg_sz, "a\0\0\0"s}},
      {registry_string("\xC3"), {reg_sz, "\xFD\xFF\0\0"s}},
      {registry_multi_string({"a", "bc"}), {reg_multi_sz, "a\0\0\0b\0c\0\0\0\0\0"s}},
      {registry_multi_string({}), {reg_multi_sz, "\0\0"s}},
      // Empty entries would end the list early: they are left out, as Windows does.
      {registry_multi_string({"", "a", ""}), {reg_multi_sz, "a\0\0\0\0\0"s}},
      {registry_dword(0x01020304), {reg_dword, "\x04\x03\x02\x01"s}},
      {registry_qword(0x0102030405060708), {reg_qword, "\x08\x07\x06\x05\x04\x03\x02\x01"s}},
      {registry_binary("\0\xFF"s), {reg_binary, "\0\xFF"s}},
  };
  // Type and data are compared apart, with the case index, so a failure shows which part differs.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].built.type, cases[i].expected.type) << i;
    EXPECT_EQ(cases[i].built.data, cases[i].expected.data) << i;
  }
}

// Decoders are stricter than get_string. registry_text needs a text type, an even length, exactly
// one terminating null at the very end and valid UTF-16. registry_texts needs a list closed by a
// final empty entry and no empty entry before it. registry_number needs exactly four bytes of
// REG_DWORD or eight of REG_QWORD. Anything else gives an empty optional.
TEST(RegistryValues, DecodersTakeExactFormsOnly) {
  using namespace std::string_literals;
  using Texts = std::vector<std::string>;
  struct Case {
    RegistryValue value;
    std::optional<std::string> text;
    std::optional<Texts> texts;
    std::optional<std::uint64_t> number;
  };
  const std::vector<Case> cases = {
      {registry_string("Bob’s LAN 😀"), "Bob’s LAN 😀", {}, {}},
      {registry_string("", reg_expand_sz), "", {}, {}},
      {{reg_sz, ""}, {}, {}, {}},                     // no terminator at all
      {{reg_sz, "a\0"s}, {}, {}, {}},                 // no terminator
      {{reg_sz, "a\0\0"s}, {}, {}, {}},               // odd length
      {{reg_sz, "a\0\0\0\0\0"s}, {}, {}, {}},         // a second null
      {{reg_sz, "a\0\0\0b\0\0\0"s}, {}, {}, {}},      // text after the terminator
      {{reg_sz, "\x00\xD8\0\0"s}, {}, {}, {}},        // a lone high surrogate
      {{reg_sz, "\x00\xDC\0\0"s}, {}, {}, {}},        // a lone low surrogate
      {{reg_sz, "\x00\xD8\x41\0\0\0"s}, {}, {}, {}},  // a high surrogate before a letter
      {{reg_binary, "a\0\0\0"s}, {}, {}, {}},         // a text's bytes, not a text's type
      {{reg_multi_sz, "a\0\0\0"s}, {}, {}, {}},       // one entry, no final null
      {registry_multi_string({"a", "Ärger"}), {}, Texts{"a", "Ärger"}, {}},
      {registry_multi_string({}), {}, Texts{}, {}},
      {{reg_multi_sz, ""}, {}, {}, {}},                   // not even the final null
      {{reg_multi_sz, "\0\0\0\0"s}, {}, {}, {}},          // an empty entry
      {{reg_multi_sz, "a\0\0\0\0\0\0\0"s}, {}, {}, {}},   // an empty entry after one
      {{reg_multi_sz, "a\0\0\0\0\0b\0"s}, {}, {}, {}},    // bytes after the final null
      {{reg_multi_sz, "a\0\0\0\0"s}, {}, {}, {}},         // odd length
      {{reg_multi_sz, "\x00\xDC\0\0\0\0"s}, {}, {}, {}},  // a lone surrogate
      {{reg_sz, "\0\0"s}, ""s, {}, {}},
      {registry_dword(0xFFFFFFFF), {}, {}, 0xFFFFFFFF},
      {registry_qword(0xFFFFFFFFFFFFFFFF), {}, {}, 0xFFFFFFFFFFFFFFFF},
      {registry_qword(0x0123456789ABCDEF), {}, {}, 0x0123456789ABCDEF},
      {{reg_dword, "\x01\x02\x03"s}, {}, {}, {}},
      {{reg_dword, "\x01\x02\x03\x04\x05"s}, {}, {}, {}},
      {{reg_dword, "\x01\x02\x03\x04\0\0\0\0"s}, {}, {}, {}},
      {{reg_qword, "\x01\x02\x03\x04"s}, {}, {}, {}},
      {{reg_binary, "\x01\x02\x03\x04"s}, {}, {}, {}},
  };
  // Each case checks all three decoders, so a value must decode only through the one that matches
  // its type.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(registry_text(c.value), c.text) << i;
    EXPECT_EQ(registry_texts(c.value), c.texts) << i;
    EXPECT_EQ(registry_number(c.value), c.number) << i;
    // Whatever decodes encodes back to the same bytes.
    if (auto text = registry_text(c.value)) {
      EXPECT_EQ(registry_string(*text, c.value.type), c.value) << i;
    }
    if (auto texts = registry_texts(c.value)) {
      EXPECT_EQ(registry_multi_string(*texts), c.value) << i;
    }
    if (auto number = registry_number(c.value)) {
      // A decoded number is re-encoded with the builder that matches the value's own type; the
      // cast is exact for a DWORD.
      EXPECT_EQ(c.value.type == reg_dword ? registry_dword(static_cast<std::uint32_t>(*number))
                                          : registry_qword(*number),
                c.value)
          << i;
    }
  }
}

#ifdef _WIN32

// Stores an expandable text directly through the Win32 API. get_string must return it as stored,
// with %SystemRoot% left unexpanded.
TEST_F(Registry, ExpandableTextComesBackAsStored) {
  create("Expand");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, wide(path("Expand")).c_str(), 0, KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  const std::wstring text = L"%SystemRoot%\\system32";
  // The size counts the terminating null, as stored registry texts do.
  RegSetValueExW(key, L"Path", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);

  auto reader = RegistryKey::open(RegistryRoot::CurrentUser, path("Expand"), key_read);
  ASSERT_TRUE(reader.ok());
  auto value = reader.value().get_string("Path");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(value.value(), "%SystemRoot%\\system32");
}

// Reads the raw stored form back through the Win32 API. On input, bytes holds the buffer size; on
// output, the number of bytes stored. "Bob’s LAN" has 9 characters, so (9 + 1) × 2 = 20 bytes,
// terminator included.
TEST_F(Registry, StringIsStoredAsNullTerminatedUtf16) {
  ASSERT_TRUE(create("Raw").set_string("Name", "Bob’s LAN").ok());
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, wide(path("Raw")).c_str(), 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0;
  // Zero-filled, so the stored terminator, or the zeros after it, end the string built from data
  // below.
  wchar_t data[64] = {};
  DWORD bytes = sizeof data;
  ASSERT_EQ(RegQueryValueExW(key, L"Name", nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  const std::wstring expected = L"Bob\u2019s LAN";
  ASSERT_EQ(bytes, (expected.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(data), expected);
}

#else

// The hive file of a root under the plain name, the one used when no user SID picks a per-user
// file.
std::filesystem::path hive(const std::filesystem::path& dir, RegistryRoot root) {
  return dir /
         (root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE.reg" : "HKEY_CURRENT_USER.reg");
}

// Checks the hive file byte for byte. The format has a header line, CRLF line ends, and one
// section for every key, including the root and each parent. Sections sort regardless of case, so
// "Alpha" precedes "beta" and "Software\\Deskforge" precedes the test's own base. Values appear in
// the order first written, the default value as @, with quotes, backslashes and line breaks
// escaped. A DWORD is written as eight lowercase hex digits.
TEST_F(Registry, HiveFileIsTheRegistryExportFormat) {
  auto key = RegistryKey::create(RegistryRoot::CurrentUser, "Software\\Deskforge", key_all_access);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key.value().set_string("C:\\kd\\swdir\\desktop.exe", "~ RUNASADMIN").ok());
  ASSERT_TRUE(key.value().set_string("say \"hi\"", "a \"b\" \\c\\").ok());
  ASSERT_TRUE(key.value().set_string("", "default").ok());
  ASSERT_TRUE(key.value().set_dword("NetworkThrottlingIndex", 0xFFFFFFFF).ok());
  ASSERT_TRUE(key.value().set_dword("Small", 10).ok());
  ASSERT_TRUE(key.value().set_string("Connexion réseau", "Bob’s LAN\r\n").ok());
  // Overwrites "Small" under its first spelling, so the file shows "Small"=dword:00abcdef and no
  // separate "small" line.
  ASSERT_TRUE(key.value().set_dword("small", 0xABCDEF).ok());
  // Puts the test's base key and its child into the same file; their sections must sort after
  // "Software\\Deskforge".
  create("x");  // below the test's own base, after "Software\Deskforge"
  // Creating with only read rights still makes the key. The new last component keeps its lowercase
  // spelling while "Software\\Deskforge" is matched to the keys already there.
  ASSERT_TRUE(
      RegistryKey::create(RegistryRoot::CurrentUser, "software\\deskforge\\beta", key_read).ok());
  ASSERT_TRUE(
      RegistryKey::create(RegistryRoot::CurrentUser, "Software\\Deskforge\\Alpha", key_read).ok());

  const std::string expected =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER]\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software]\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Deskforge]\r\n"
      "\"C:\\\\kd\\\\swdir\\\\desktop.exe\"=\"~ RUNASADMIN\"\r\n"
      "\"say \\\"hi\\\"\"=\"a \\\"b\\\" \\\\c\\\\\"\r\n"
      "@=\"default\"\r\n"
      "\"NetworkThrottlingIndex\"=dword:ffffffff\r\n"
      "\"Small\"=dword:00abcdef\r\n"
      "\"Connexion réseau\"=\"Bob’s LAN\\r\\n\"\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Deskforge\\Alpha]\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Deskforge\\beta]\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\" +
      base_ +
      "]\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\" +
      base_ +
      "\\x]\r\n"
      "\r\n";
  EXPECT_EQ(read_text(hive(dir_.path(), RegistryRoot::CurrentUser)), expected);
  // Nothing else is left in the folder but the writers' lock file.
  std::vector<std::string> files;
  // Apart from the hive, only the writers' lock file may remain; no temporary file from rewriting
  // may be left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"HKEY_CURRENT_USER.lock", "HKEY_CURRENT_USER.reg"}));
}

// A hand-written file with a byte-order mark, bare LF line ends and a ';' comment line is read.
// The same section repeated in another case merges into one key. The later "NAME" overwrites
// "Name", and uppercase hex digits in a DWORD are accepted.
TEST_F(Registry, HandWrittenExportIsRead) {
  write_text(hive(dir_.path(), RegistryRoot::LocalMachine),
             "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n"
             "\n"
             "; written by hand\n"
             "[HKEY_LOCAL_MACHINE\\SYSTEM\\Network\\{4D36E972}\\{ABC}\\Connection]\n"
             "\"Name\"=\"Ethernet\"\n"
             "\"Flags\"=dword:0000000A\n"
             "\n"
             "[hkey_local_machine\\system\\network\\{4d36e972}\\{ABC}\\connection]\n"
             "\"NAME\"=\"Connexion réseau\"\n");
  // Opened with yet another spelling of one component, "{abc}", and still found.
  auto key = RegistryKey::open(RegistryRoot::LocalMachine,
                               "SYSTEM\\Network\\{4D36E972}\\{abc}\\Connection", key_all_access);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key.value().get_string("name").value(), "Connexion réseau");
  EXPECT_EQ(key.value().get_dword("flags").value(), 10u);

  // The next write stores the file in the standard form.
  ASSERT_TRUE(key.value().set_dword("Flags", 11).ok());
  // After any write the file is rewritten in the standard form: no byte-order mark, CRLF line
  // ends, comments dropped, a section added for every parent, first spellings kept and DWORD
  // digits lowercase.
  EXPECT_EQ(read_text(hive(dir_.path(), RegistryRoot::LocalMachine)),
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\Network]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\Network\\{4D36E972}]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\Network\\{4D36E972}\\{ABC}]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\Network\\{4D36E972}\\{ABC}\\Connection]\r\n"
            "\"Name\"=\"Connexion réseau\"\r\n"
            "\"Flags\"=dword:0000000b\r\n\r\n");
}

// Only text that decodes cleanly as REG_SZ is written as a quoted string. Every other value
// becomes a comma-separated hex byte list tagged with its type in hex: hex(2) for expandable text,
// hex(7) for lists, hex(b) for QWORDs, plain hex: for binary. Malformed texts become hex(1), the
// short DWORD hex(4), and unknown codes keep their own number. Empty binary data is "hex:" with
// nothing after it.
TEST_F(Registry, HiveFileWritesEveryTypeTheWayRegeditExports) {
  auto key = RegistryKey::create(RegistryRoot::CurrentUser, "Types", key_all_access);
  ASSERT_TRUE(key.ok()) << key.error();
  for (const auto& c : values_of_every_type()) {
    ASSERT_TRUE(key.value().set_value(c.name, c.value).ok()) << c.name;
  }
  EXPECT_EQ(read_text(hive(dir_.path(), RegistryRoot::CurrentUser)),
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_CURRENT_USER]\r\n\r\n"
            "[HKEY_CURRENT_USER\\Types]\r\n"
            "\"Text\"=\"Bob’s LAN — Ärger ✓ 😀\"\r\n"
            "\"Empty text\"=\"\"\r\n"
            "\"Quoted\"=\"say \\\"hi\\\" \\\\ C:\\\\kd\\\\\\r\\n\"\r\n"
            "\"Expandable\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,"
            "00,25,00,5c,00,73,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,00,00\r\n"
            "\"Empty expandable\"=hex(2):00,00\r\n"
            "\"List\"=hex(7):66,00,69,00,72,00,73,00,74,00,00,00,43,00,6f,00,6e,00,6e,00,65,00,78,"
            "00,69,00,6f,00,6e,00,20,00,72,00,e9,00,73,00,65,00,61,00,75,00,00,00,3d,d8,00,de,00,"
            "00,00,00\r\n"
            "\"Empty list\"=hex(7):00,00\r\n"
            "\"Dword\"=dword:ffffffff\r\n"
            "\"Qword\"=hex(b):ef,cd,ab,89,67,45,23,01\r\n"
            "\"Bytes\"=hex:00,ff,10,7f\r\n"
            "\"No bytes\"=hex:\r\n"
            "\"Unterminated text\"=hex(1):61,00,62,00\r\n"
            "\"Odd text\"=hex(1):61,00,62\r\n"
            "\"Text with inner null\"=hex(1):61,00,00,00,62,00,00,00\r\n"
            "\"Lone surrogate\"=hex(1):00,d8,00,00\r\n"
            "\"Short dword\"=hex(4):01,02\r\n"
            "\"Unterminated list\"=hex(7):61,00\r\n"
            "\"None\"=hex(0):01\r\n"
            "\"Unknown type\"=hex(1234):ab,cd\r\n"
            "\r\n");
}

// regedit's own export: long hex data wrapped with "\" onto indented continuation lines.
TEST_F(Registry, RegeditExportWithContinuationLinesIsRead) {
  using namespace std::string_literals;
  // Hex data may continue after a trailing backslash onto lines indented by blanks or a tab.
  // Uppercase hex digits are accepted, and "hex(A)" reads as type 10.
  write_text(hive(dir_.path(), RegistryRoot::LocalMachine),
             "Windows Registry Editor Version 5.00\r\n"
             "\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvex]\r\n"
             "\"Path\"=hex(2):25,00,41,00,\\\r\n"
             "  25,00,00,00\r\n"
             "\"List\"=hex(7):61,00,00,00,\\\r\n"
             "\t62,00,00,00,\\\r\n"
             "  00,00\r\n"
             "\"Big\"=hex(b):00,00,00,00,01,00,00,00\r\n"
             "\"Raw\"=hex:DE,AD\r\n"
             "\"Other\"=hex(A):\\\r\n"
             "  01\r\n"
             "\"Count\"=dword:0000000a\r\n");
  auto key = RegistryKey::open(RegistryRoot::LocalMachine, "SOFTWARE\\Norvex", key_all_access);
  ASSERT_TRUE(key.ok()) << key.error();
  // The wrapped bytes join into one expandable value, which get_string also returns as its text.
  EXPECT_EQ(key.value().get_value("Path").value(), registry_string("%A%", reg_expand_sz));
  EXPECT_EQ(key.value().get_string("Path").value(), "%A%");
  EXPECT_EQ(key.value().get_value("List").value(), registry_multi_string({"a", "b"}));
  EXPECT_EQ(key.value().get_value("Big").value(), registry_qword(0x100000000));
  EXPECT_EQ(key.value().get_value("Raw").value(), registry_binary("\xDE\xAD"));
  EXPECT_EQ(key.value().get_value("Other").value(), (RegistryValue{10, "\x01"}));
  EXPECT_EQ(key.value().get_dword("Count").value(), 10u);

  // A damaged line is reported where its entry starts.
  write_text(hive(dir_.path(), RegistryRoot::LocalMachine),
             "Windows Registry Editor Version 5.00\r\n"
             "\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n"
             "\"List\"=hex(7):61,00,\\\r\n"
             "  00,00,\\\r\n"
             "  0x\r\n");
  auto damaged = RegistryKey::open(RegistryRoot::LocalMachine, "SOFTWARE", key_read);
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().find("is damaged at line 4."), std::string::npos) << damaged.error();
}

// Each user has a hive of their own, named by their SID; the machine's hive is shared, and
// SYSTEM's user hive is the plain one.
TEST_F(Registry, UsersHaveHivesOfTheirOwn) {
  // Two different user SIDs, each expected to get its own user hive file.
  const std::string alice = "S-1-5-21-11-22-33-1001", bob = "S-1-5-21-11-22-33-1002";
  // Makes sure this process does not count as SYSTEM, which would send every write to the plain
  // user hive.
  EnvOverride not_system("DESKFORGE_SYSTEM_ACCOUNT", std::nullopt);
  // Sets DESKFORGE_USER_SID for the lambda's scope, or removes it for nullopt. A value named after
  // the writer then goes into both roots. The ASSERTs return from the lambda only, not from the
  // test.
  const auto write = [&](const std::optional<std::string>& sid, const std::string& who) {
    EnvOverride user("DESKFORGE_USER_SID", sid);
    for (const auto root : {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine}) {
      auto key = RegistryKey::create(root, "Software\\Norvex", key_all_access);
      ASSERT_TRUE(key.ok()) << key.error();
      ASSERT_TRUE(key.value().set_string(who, who).ok());
    }
  };
  // Lists the value names of the shared key under the given root as seen with the given SID. A
  // failed open is recorded and gives an empty list.
  const auto names = [&](const std::optional<std::string>& sid, RegistryRoot root) {
    EnvOverride user("DESKFORGE_USER_SID", sid);
    auto key = RegistryKey::open(root, "Software\\Norvex", key_read);
    EXPECT_TRUE(key.ok()) << key.error();
    return key.ok() ? key.value().value_names() : std::vector<std::string>{};
  };
  write(alice, "alice");
  write(bob, "bob");
  // With no SID set, the plain user hive is used.
  write(std::nullopt, "nobody");
  {
    // As SYSTEM the SID is ignored: "system" lands in the plain user hive with "nobody", not in
    // the first SID's file.
    RunsAsSystemOverride system(true);
    write(alice, "system");
  }

  using Names = std::vector<std::string>;
  EXPECT_EQ(names(alice, RegistryRoot::CurrentUser), Names{"alice"});
  EXPECT_EQ(names(bob, RegistryRoot::CurrentUser), Names{"bob"});
  EXPECT_EQ(names(std::nullopt, RegistryRoot::CurrentUser), (Names{"nobody", "system"}));
  // An empty SID counts as no SID and reads the plain user hive.
  EXPECT_EQ(names("", RegistryRoot::CurrentUser), (Names{"nobody", "system"}));
  // The machine hive is shared, so one key there holds all four writers' values.
  EXPECT_EQ(names(bob, RegistryRoot::LocalMachine), (Names{"alice", "bob", "nobody", "system"}));

  // Exactly one user file per SID plus the plain user and machine files; the lock files are left
  // out by the extension filter.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().extension() == ".reg") files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (Names{"HKEY_CURRENT_USER.S-1-5-21-11-22-33-1001.reg",
                          "HKEY_CURRENT_USER.S-1-5-21-11-22-33-1002.reg", "HKEY_CURRENT_USER.reg",
                          "HKEY_LOCAL_MACHINE.reg"}));

  // A key stays in the hive it was opened in.
  std::optional<RegistryKey> alices;
  {
    EnvOverride user("DESKFORGE_USER_SID", alice);
    auto key = RegistryKey::open(RegistryRoot::CurrentUser, "Software\\Norvex", key_all_access);
    ASSERT_TRUE(key.ok()) << key.error();
    // The key is moved out while the first SID is still set, then used after that override has
    // ended.
    alices = std::move(key).value();
  }
  // The write lands in the hive chosen when the key was opened, not in whichever one the current
  // environment would pick.
  ASSERT_TRUE(alices->set_dword("later", 1).ok());
  EXPECT_EQ(names(alice, RegistryRoot::CurrentUser), (Names{"alice", "later"}));

  // Only a SID names a file.
  for (const char* sid : {"../HKEY_LOCAL_MACHINE", "S-1-5-21/x", "S-1--5", "S-1-5-", "X-1-5"}) {
    // Each text either reaches outside the folder or is not a well-formed SID. Both create and
    // open_if_present must fail instead of choosing a file from it.
    EnvOverride user("DESKFORGE_USER_SID", sid);
    EXPECT_FALSE(RegistryKey::create(RegistryRoot::CurrentUser, "Software", key_read).ok()) << sid;
    EXPECT_FALSE(RegistryKey::open_if_present(RegistryRoot::CurrentUser, "Software", key_read).ok())
        << sid;
  }
}

// Each file is damaged in exactly one way. Some errors are in the header or sections: an empty
// file, another header, a value before any section, a section of the other root, an unclosed
// bracket. The rest are in value lines: an unclosed string, an oversized DWORD, malformed hex
// lists or type tags, a qword: form, invalid UTF-8.
TEST_F(Registry, DamagedFileIsReportedAndLeftAlone) {
  const std::vector<std::string> damaged = {
      "",
      "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n\"Orphan\"=\"value\"\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"Cut\"=\"no end\r\n",
      "Windows Registry Editor Version "
      "5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"N\"=dword:123456789\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"N\"=hex:1,02\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"N\"=hex:01,,02\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"N\"=hex:01,02,\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"N\"=hex:01 02\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"N\"=hex(x):01\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"N\"=hex(2)01\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"N\"=hex():01\r\n",
      "Windows Registry Editor Version "
      "5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"N\"=hex(100000000):01\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"N\"=qword:01\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"N\"=\"\xC3\"\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A\r\n",
  };
  const auto file = hive(dir_.path(), RegistryRoot::CurrentUser);
  for (const auto& bytes : damaged) {
    write_text(file, bytes);
    // Opening must fail with a message that names a line.
    auto opened = RegistryKey::open(RegistryRoot::CurrentUser, "A", key_read);
    ASSERT_FALSE(opened.ok()) << bytes;
    EXPECT_NE(opened.error().find("is damaged at line"), std::string::npos) << opened.error();
    // Creating must fail too, rather than write a fresh file over the damaged one.
    EXPECT_FALSE(RegistryKey::create(RegistryRoot::CurrentUser, "A\\B", key_all_access).ok());
    // The damaged bytes must be left exactly as they were.
    EXPECT_EQ(read_text(file), bytes);
  }
}

// Without DESKFORGE_REGISTRY_DIR, hive files go to a "registry" folder inside the program folder,
// which ProgramFolderOverride redirects here.
TEST_F(Registry, DefaultFolderIsRegistryInTheWorkFolder) {
  TempDir work;
  ProgramFolderOverride override_work(work.path());
  EnvOverride unset("DESKFORGE_REGISTRY_DIR", std::nullopt);
  ASSERT_TRUE(RegistryKey::create(RegistryRoot::LocalMachine, "SOFTWARE\\Test", key_read).ok());
  EXPECT_TRUE(
      std::filesystem::is_regular_file(work.path() / "registry" / "HKEY_LOCAL_MACHINE.reg"));
  // The fixture's folder stays unused once the variable is unset.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "HKEY_LOCAL_MACHINE.reg"));
}

// A key keeps the folder resolved when it was created. Changing DESKFORGE_REGISTRY_DIR afterwards
// does not redirect its writes or reads.
TEST_F(Registry, OpenKeysKeepTheirFolder) {
  auto key = create("Pinned");
  TempDir elsewhere;
  EnvOverride moved("DESKFORGE_REGISTRY_DIR", path_to_utf8(elsewhere.path()));
  ASSERT_TRUE(key.set_dword("Value", 1).ok());
  EXPECT_FALSE(std::filesystem::exists(hive(elsewhere.path(), RegistryRoot::CurrentUser)));
  EXPECT_EQ(key.get_dword("Value").value(), 1u);
}

// Writes `count` values named "{prefix}{i}" from each of `threads` threads.
bool write_values(const std::string& key_path, const std::string& prefix, int threads, int count) {
  // Each thread opens its own handle to the same key.
  std::vector<std::thread> workers;
  // Shared by every thread; any failed open or write clears it.
  std::atomic<bool> ok{true};
  for (int t = 0; t < threads; ++t) {
    // Everything is captured by reference except t, which each thread needs as its own copy for
    // its value names.
    workers.emplace_back([&, t] {
      auto key = RegistryKey::open(RegistryRoot::CurrentUser, key_path, key_all_access);
      if (!key) {
        ok = false;
        return;
      }
      for (int i = 0; i < count; ++i) {
        const std::string name = prefix + std::to_string(t) + "-" + std::to_string(i);
        // The result of set_dword is tested as a bool; a failed write marks the whole run as
        // failed.
        if (!key.value().set_dword(name, static_cast<std::uint32_t>(i))) ok = false;
      }
    });
  }
  // Every thread is joined before ok is read, so the returned flag covers all writes.
  for (auto& worker : workers) worker.join();
  return ok;
}

// Two processes with two threads each write 40 distinct names apiece, 160 in all, to one hive
// file. Every value must survive, so no writer may lose another's changes when it rewrites the
// file.
TEST_F(Registry, WritersInSeveralProcessesAndThreadsLoseNothing) {
  create("Shared");
  constexpr int processes = 2, threads = 2, count = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    // Each child writes and then leaves through _exit, so the parent's fixture and test objects
    // are never torn down in the child. Its exit status carries the result.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const bool ok = write_values(path("Shared"), "p" + std::to_string(p) + "-", threads, count);
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Each child is waited for and must have exited normally with status 0.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto key = RegistryKey::open(RegistryRoot::CurrentUser, path("Shared"), key_read);
  ASSERT_TRUE(key.ok());
  for (int p = 0; p < processes; ++p) {
    for (int t = 0; t < threads; ++t) {
      for (int i = 0; i < count; ++i) {
        const std::string name =
            "p" + std::to_string(p) + "-" + std::to_string(t) + "-" + std::to_string(i);
        auto value = key.value().get_dword(name);
        ASSERT_TRUE(value.ok()) << name << ": " << value.error();
        EXPECT_EQ(value.value(), static_cast<std::uint32_t>(i));
      }
    }
  }
  // 2 × 2 × 40 = 160 names, no more and no fewer.
  EXPECT_EQ(key.value().value_names().size(),
            static_cast<std::size_t>(processes * threads * count));
}

// A writer killed at random moments: the hive always reads as a whole and holds one of the
// states the writer stepped through, in which "first" >= "payload" >= "second" >= "first" - 1.
TEST_F(Registry, KilledWriterNeverLeavesABrokenFile) {
  // A 200 KiB payload makes each rewrite of the file slow, so the kill is likely to land in the
  // middle of one.
  const std::string payload_filler(200 * 1024, 'x');
  {
    // Sets the starting state 0, 0, 0. The block closes this key before any fork.
    auto key = create("Crash");
    ASSERT_TRUE(key.set_dword("first", 0).ok());
    ASSERT_TRUE(key.set_string("payload", "0").ok());
    ASSERT_TRUE(key.set_dword("second", 0).ok());
  }
  std::mt19937 generator(std::random_device{}());
  // The highest "first" seen so far. The next writer starts counting above it, so each round must
  // reach a higher number.
  std::uint32_t reached = 0;
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto key = RegistryKey::open(RegistryRoot::CurrentUser, path("Crash"), key_all_access);
      if (!key) ::_exit(2);
      // The writer steps through first = i, then payload = i followed by the filler, then second =
      // i, until killed. Exit code 2 means the open failed and 1 a write failed.
      for (std::uint32_t i = reached + 1;; ++i) {
        if (!key.value().set_dword("first", i) ||
            !key.value().set_string("payload", std::to_string(i) + payload_filler) ||
            !key.value().set_dword("second", i)) {
          ::_exit(1);
        }
      }
    }
    // Let the writer get going (reading along while it writes), then kill it at a random moment.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the file, for at most 60 seconds, until "second" passes reached. Only then has this
    // round's writer finished at least one full step.
    bool progressed = false;
    while (!progressed && std::chrono::steady_clock::now() < give_up) {
      auto key = RegistryKey::open(RegistryRoot::CurrentUser, path("Crash"), key_read);
      ASSERT_TRUE(key.ok()) << key.error();
      auto second = key.value().get_dword("second");
      ASSERT_TRUE(second.ok()) << second.error();
      progressed = second.value() > reached;
      if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(progressed) << "the writer made no progress";
    // Waits a random time under 30 ms so the kill falls at varying points of the writer's cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(generator() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The writer must have died from the signal; exiting on its own would mean a write failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    auto key = RegistryKey::open(RegistryRoot::CurrentUser, path("Crash"), key_read);
    ASSERT_TRUE(key.ok()) << key.error();
    auto first = key.value().get_dword("first");
    auto payload = key.value().get_string("payload");
    auto second = key.value().get_dword("second");
    ASSERT_TRUE(first.ok() && payload.ok() && second.ok());
    // The payload starts with the number of the step that wrote it, so std::stoul reads just that
    // number.
    const std::uint32_t written = static_cast<std::uint32_t>(std::stoul(payload.value()));
    // The states run (i-1, i-1, i-1) → first = i → payload = i → second = i. A kill after the
    // first write leaves, for i = 5, first 5, payload 4, second 4, and all three checks still
    // hold.
    EXPECT_GE(first.value(), written);
    EXPECT_GE(written, second.value());
    EXPECT_LE(first.value(), second.value() + 1);
    // The payload is either the initial "0" without the filler or a number followed by the whole
    // filler, never a cut-off text.
    EXPECT_TRUE(payload.value() == std::to_string(written) ||
                payload.value() == std::to_string(written) + payload_filler);
    // The next writer starts above this "first", so values keep rising from round to round.
    reached = first.value();
  }
  // The dead writers left no lock behind.
  auto key = RegistryKey::open(RegistryRoot::CurrentUser, path("Crash"), key_all_access);
  ASSERT_TRUE(key.ok());
  // The write succeeds after all the writers were killed, so no lock they held can still block it.
  ASSERT_TRUE(key.value().set_dword("second", reached).ok());
  EXPECT_EQ(key.value().get_dword("second").value(), reached);
}

#endif

}  // namespace
}  // namespace deskforge::platform
