/*
 * Exercises the registry functions end to end against hive files in a temporary folder, checking
 * both what the calls return and what is left on disk. The fixture points KIVO_REGISTRY_DIR into
 * that folder, so the tests built on it start with no hive and build their own state through the
 * same calls they check. Some tests go around the calls and write hive text directly, to see how
 * damaged or hand-edited files are read. Two more run writers at once, in processes and in
 * threads, and count what survived.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/platform/child_process.h"
#include "tests/support/temp_dir.h"

namespace kivo::platform {
namespace {

using test::RunInChild;

constexpr const char kServerKey[] = "SOFTWARE\\Kivo\\Kivo Media Server";

class RegistryTest : public ::testing::Test {
  protected:
    // Must stay declared before dir_, whose initializer calls temp_.str(); members are built in
    // declaration order and destroyed in reverse.
    test::TempDir temp_;
    // The hives live in a folder that does not exist yet, so the first write creates it.
    test::ScopedEnv dir_{"KIVO_REGISTRY_DIR", temp_.str() + "/registry"};

    std::string HiveFile(const char* name) const { return temp_.str() + "/registry/" + name; }

    // Returns the raw bytes, so a comparison also sees NUL bytes and line endings. A file that
    // cannot be opened gives an empty string.
    std::string ReadFile(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(RegistryTest, ValueKeepsItsStoredSizeAcrossProcesses) {
    // The explicit length keeps the final NUL: 19 letters, B to T, plus one byte make 20. Built
    // from the literal alone, the string would stop at the NUL and hold 19.
    const std::string udn("BCDEFGHIJKLMNOPQRST\0", 20);
    // The writes happen in a child process, so the reads below cannot be answered from the
    // writer's memory and have to come through the stored hive.
    ASSERT_EQ(RunInChild([&] {
                  bool ok =
                      RegistryWriteValue(Hive::LocalMachine, kServerKey, "ScanInterval", "7200") &&
                      RegistryWriteValue(Hive::LocalMachine, kServerKey, "Other",
                                         std::string("7200\0", 5)) &&
                      RegistryWriteValue(Hive::LocalMachine, kServerKey, "UDN", udn);
                  return ok ? 0 : 1;
              }),
              0);

    EXPECT_EQ(RegistryReadValue(Hive::LocalMachine, kServerKey, "ScanInterval"),
              std::string("7200"));
    // Differs from ScanInterval only by its trailing NUL, 5 bytes against 4, so a store that
    // trimmed or added a terminator would fail one of the two checks.
    EXPECT_EQ(RegistryReadValue(Hive::LocalMachine, kServerKey, "Other"), std::string("7200\0", 5));
    auto stored = RegistryReadValue(Hive::LocalMachine, kServerKey, "UDN");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 20u);
    EXPECT_EQ(*stored, udn);
}

TEST_F(RegistryTest, MissingKeyOrValueReadsAsNothing) {
    EXPECT_FALSE(RegistryKeyExists(Hive::LocalMachine, kServerKey));
    EXPECT_FALSE(RegistryReadValue(Hive::LocalMachine, kServerKey, "UDN").has_value());
    // Creates the key without a value, which separates the two kinds of missing: the checks above
    // had no key at all, those below have a key but no UDN. The parent SOFTWARE\Kivo comes into
    // being with it.
    ASSERT_TRUE(RegistryCreateKey(Hive::LocalMachine, kServerKey));
    EXPECT_TRUE(RegistryKeyExists(Hive::LocalMachine, "SOFTWARE\\Kivo"));
    EXPECT_FALSE(RegistryReadValue(Hive::LocalMachine, kServerKey, "UDN").has_value());
    // Deleting a value that is not there reports false, whether or not its key exists.
    // RegistryDeleteKey differs: it reports true for a key that is already gone.
    EXPECT_FALSE(RegistryDeleteValue(Hive::LocalMachine, kServerKey, "UDN"));
    EXPECT_FALSE(RegistryDeleteValue(Hive::LocalMachine, "SOFTWARE\\Nothing", "UDN"));
}

TEST_F(RegistryTest, EmptyValueIsNotAMissingValue) {
    ASSERT_TRUE(RegistryWriteValue(Hive::LocalMachine, kServerKey, "ScanInterval", ""));
    // The comparison needs an optional that holds a string; a nullopt result would not equal it.
    EXPECT_EQ(RegistryReadValue(Hive::LocalMachine, kServerKey, "ScanInterval"), std::string());
}

// A default put in place of what a reader found must not overwrite what
// another writer stored after that read.
TEST_F(RegistryTest, ReplaceWritesOnlyWhileTheValueIsStillTheOneExpected) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // nullopt: missing
        std::optional<std::string> expected;
        bool written;
    };
    // The write goes ahead exactly when stored and expected agree, with nullopt equal only to
    // nullopt. For example, stored "43200" against expected "abc" returns false and leaves
    // "43200", while "abc" against "abc" returns true and leaves "7200".
    const Case cases[] = {
        {"missing, expected missing", std::nullopt, std::nullopt, true},
        {"missing, expected a value", std::nullopt, "abc", false},
        {"stored, expected missing", "43200", std::nullopt, false},
        {"stored, expected the same", "abc", "abc", true},
        {"stored, expected another", "43200", "abc", false},
        {"empty, expected empty", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case stored, since all cases share one hive. In the first round
        // there is no key yet, and the deletion still has to report success.
        ASSERT_TRUE(RegistryDeleteKey(Hive::LocalMachine, kServerKey));
        // A case without a stored value skips the write, so the key itself is missing too when the
        // replace runs.
        ASSERT_TRUE(!c.stored ||
                    RegistryWriteValue(Hive::LocalMachine, kServerKey, "ScanInterval", *c.stored));
        EXPECT_EQ(RegistryReplaceValue(Hive::LocalMachine, kServerKey, "ScanInterval", c.expected,
                                       "7200"),
                  c.written);
        // Checks the outcome as well as the return value: a refused replace must leave the earlier
        // value, or its absence, as it was.
        EXPECT_EQ(RegistryReadValue(Hive::LocalMachine, kServerKey, "ScanInterval"),
                  c.written ? std::optional<std::string>("7200") : c.stored);
    }
}

// Both processes add different names to the same key, a0 to a39 and b0 to b39. If one rewrote the
// hive from a copy read before the other's write, that write would vanish, so all 80 values are
// read back afterwards.
TEST_F(RegistryTest, WritersInTwoProcessesLoseNothing) {
    constexpr int kPerWriter = 40;
    auto writer = [](char tag) {
        // Captures tag by value, because the returned function runs after the outer call has
        // ended.
        return [tag] {
            for (int i = 0; i < kPerWriter; ++i) {
                std::string name = std::string(1, tag) + std::to_string(i);
                // Stops at the first refused write with status 1, so a write that failed shows up
                // in the status checks and is not mistaken for one that was lost.
                if (!RegistryWriteValue(Hive::LocalMachine, kServerKey, name, name + "-data"))
                    return 1;
            }
            return 0;
        };
    };
    int statusA = -1;
    // RunInChild hands back the child's status, so one of the two calls gets a thread of its own
    // to let the children overlap. The join comes before statusA is read, which makes a plain int
    // enough.
    std::thread second([&] { statusA = RunInChild(writer('a')); });
    int statusB = RunInChild(writer('b'));
    second.join();
    ASSERT_EQ(statusA, 0);
    ASSERT_EQ(statusB, 0);
    for (char tag : {'a', 'b'}) {
        for (int i = 0; i < kPerWriter; ++i) {
            std::string name = std::string(1, tag) + std::to_string(i);
            EXPECT_EQ(RegistryReadValue(Hive::LocalMachine, kServerKey, name), name + "-data")
                << name;
        }
    }
}

// The same question within one process: both threads change one hive, each under its own parent
// key. The results of the creates are not looked at in the threads; a failed or lost one shows as
// a count below 25.
TEST_F(RegistryTest, WritersInTwoThreadsLoseNothing) {
    constexpr int kPerWriter = 25;
    auto writer = [](const std::string& key) {
        for (int i = 0; i < kPerWriter; ++i)
            RegistryCreateKey(Hive::ClassesRoot, key + "\\" + std::to_string(i));
    };
    std::thread one(writer, "One");
    std::thread two(writer, "Two");
    one.join();
    two.join();
    EXPECT_EQ(RegistrySubkeys(Hive::ClassesRoot, "One").size(), static_cast<size_t>(kPerWriter));
    EXPECT_EQ(RegistrySubkeys(Hive::ClassesRoot, "Two").size(), static_cast<size_t>(kPerWriter));
}

TEST_F(RegistryTest, DeleteKeyRemovesItsSubtreeAndLeavesItsParent) {
    const std::string clsid = "CLSID\\{39F317C9-7C86-47ae-B10E-8D72A1BEA12A}";
    ASSERT_TRUE(RegistryWriteValue(Hive::ClassesRoot, clsid, "", "KivoMediaServerConfig Class"));
    ASSERT_TRUE(RegistryWriteValue(Hive::ClassesRoot, clsid + "\\LocalServer32", "",
                                   "\"/opt/kivo/kivo-media-server\""));
    ASSERT_TRUE(RegistryCreateKey(Hive::ClassesRoot, clsid + "\\Programmable"));
    // A sibling under the same parent, to show that the deletion takes the chosen key and its
    // descendants and nothing beside them.
    ASSERT_TRUE(RegistryCreateKey(Hive::ClassesRoot, "CLSID\\{Other}"));

    ASSERT_TRUE(RegistryDeleteKey(Hive::ClassesRoot, clsid));
    EXPECT_FALSE(RegistryKeyExists(Hive::ClassesRoot, clsid));
    EXPECT_FALSE(RegistryKeyExists(Hive::ClassesRoot, clsid + "\\Programmable"));
    EXPECT_TRUE(RegistryKeyExists(Hive::ClassesRoot, "CLSID"));
    EXPECT_EQ(RegistrySubkeys(Hive::ClassesRoot, "CLSID"), std::vector<std::string>{"{Other}"});

    // Re-creating the key finds nothing of the old subtree.
    ASSERT_TRUE(RegistryCreateKey(Hive::ClassesRoot, clsid));
    EXPECT_TRUE(RegistrySubkeys(Hive::ClassesRoot, clsid).empty());
    EXPECT_FALSE(RegistryReadValue(Hive::ClassesRoot, clsid, "").has_value());

    // Deleting a key that does not exist counts as success, even when its parent is missing too.
    EXPECT_TRUE(RegistryDeleteKey(Hive::ClassesRoot, "CLSID\\{Never}"));
    EXPECT_TRUE(RegistryDeleteKey(Hive::ClassesRoot, "Nowhere\\{Never}"));
}

TEST_F(RegistryTest, HivesAreSeparate) {
    ASSERT_TRUE(
        RegistryWriteValue(Hive::ClassesRoot, "AppID\\KivoMediaServerService.EXE", "AppID", "x"));
    // This read of the other hive comes before the file checks, so they also show that asking
    // about a hive does not create its file.
    EXPECT_FALSE(RegistryKeyExists(Hive::LocalMachine, "AppID"));
    EXPECT_TRUE(std::filesystem::exists(HiveFile("HKCR.reg")));
    EXPECT_FALSE(std::filesystem::exists(HiveFile("HKLM.reg")));
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
    ASSERT_TRUE(RegistryWriteValue(Hive::LocalMachine, kServerKey, "ScanInterval", "7200"));
    EXPECT_TRUE(RegistryKeyExists(Hive::LocalMachine, "software\\KIVO\\kivo media server"));
    EXPECT_EQ(
        RegistryReadValue(Hive::LocalMachine, "Software\\Kivo\\Kivo Media Server", "SCANINTERVAL"),
        std::string("7200"));

    // Writes through other spellings of both the key and the value name. It must change the
    // existing value to "60" and add no second key, and the listings below must still give the
    // spelling used at creation.
    ASSERT_TRUE(RegistryWriteValue(Hive::LocalMachine, "SOFTWARE\\KIVO\\KIVO MEDIA SERVER",
                                   "scaninterval", "60"));
    EXPECT_EQ(RegistryReadValue(Hive::LocalMachine, kServerKey, "ScanInterval"), std::string("60"));
    EXPECT_EQ(RegistrySubkeys(Hive::LocalMachine, "SOFTWARE"), std::vector<std::string>{"Kivo"});
    EXPECT_EQ(RegistrySubkeys(Hive::LocalMachine, "SOFTWARE\\Kivo"),
              std::vector<std::string>{"Kivo Media Server"});

    // Deletion ignores case as well, and takes the server key below it along.
    ASSERT_TRUE(RegistryDeleteKey(Hive::LocalMachine, "software\\kivo"));
    EXPECT_FALSE(RegistryKeyExists(Hive::LocalMachine, kServerKey));
}

TEST_F(RegistryTest, SubkeysComeInCreationOrder) {
    for (const char* name :
         {"KivoMediaServer.KivoMediaSer.1", "CLSID", "AppID", "KivoMediaServer.KivoMediaServe"})
        ASSERT_TRUE(RegistryCreateKey(Hive::ClassesRoot, name));
    // Adding a subkey under AppID later must neither move AppID within the list nor show up at the
    // top level.
    ASSERT_TRUE(
        RegistryCreateKey(Hive::ClassesRoot, "AppID\\{91556716-97AA-4787-8EE7-D8D648886E24}"));
    EXPECT_EQ(RegistrySubkeys(Hive::ClassesRoot, ""),
              (std::vector<std::string>{"KivoMediaServer.KivoMediaSer.1", "CLSID", "AppID",
                                        "KivoMediaServer.KivoMediaServe"}));
}

TEST_F(RegistryTest, DefaultAndNamedValuesLiveSideBySide) {
    const std::string appId = "AppID\\{91556716-97AA-4787-8EE7-D8D648886E24}";
    ASSERT_TRUE(RegistryWriteValue(Hive::ClassesRoot, appId, "", "KivoMediaServerService"));
    ASSERT_TRUE(RegistryWriteValue(Hive::ClassesRoot, appId, "AppID",
                                   "{91556716-97AA-4787-8EE7-D8D648886E24}"));
    EXPECT_EQ(RegistryReadValue(Hive::ClassesRoot, appId, ""),
              std::string("KivoMediaServerService"));
    EXPECT_EQ(RegistryReadValue(Hive::ClassesRoot, appId, "AppID"),
              std::string("{91556716-97AA-4787-8EE7-D8D648886E24}"));
    ASSERT_TRUE(RegistryDeleteValue(Hive::ClassesRoot, appId, ""));
    EXPECT_FALSE(RegistryReadValue(Hive::ClassesRoot, appId, "").has_value());
    EXPECT_TRUE(RegistryReadValue(Hive::ClassesRoot, appId, "AppID").has_value());
}

TEST_F(RegistryTest, ArbitraryBytesRoundTripInNamesAndData) {
    // Holds all 256 byte values and serves as both the value's name and its data, so quotes,
    // backslashes, line breaks and NUL have to survive in either place.
    std::string every;
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c)
        every += static_cast<char>(c);
    std::string keyName;  // any byte but the separator
    // Starts at 1, so NUL is left out along with the backslash: 255 values less one give a
    // 254-byte name.
    for (int c = 1; c < 256; ++c) {
        if (c != '\\')
            keyName += static_cast<char>(c);
    }
    // Contains a backslash followed by the characters x41. If the writer did not escape the
    // backslash, reading it back could turn the four characters into the letter A.
    const std::string oddData = "line\nbreak \"quoted\" back\\slash \\x41 \r\n\xff\xfe";

    ASSERT_TRUE(RegistryWriteValue(Hive::LocalMachine, keyName, every, every));
    ASSERT_TRUE(RegistryWriteValue(Hive::LocalMachine, keyName, "odd", oddData));
    // Another write makes the hive go through a full read and rewrite.
    ASSERT_TRUE(RegistryWriteValue(Hive::LocalMachine, "Later", "x", "y"));

    EXPECT_EQ(RegistryReadValue(Hive::LocalMachine, keyName, every), every);
    EXPECT_EQ(RegistryReadValue(Hive::LocalMachine, keyName, "odd"), oddData);
    EXPECT_EQ(RegistrySubkeys(Hive::LocalMachine, ""),
              (std::vector<std::string>{keyName, "Later"}));
}

TEST_F(RegistryTest, EmptyPathComponentsAreRefused) {
    // A leading, a trailing and a doubled separator each leave one component of the path empty.
    for (const char* bad : {"\\SOFTWARE", "SOFTWARE\\", "SOFTWARE\\\\Kivo"}) {
        EXPECT_FALSE(RegistryWriteValue(Hive::LocalMachine, bad, "v", "d")) << bad;
        EXPECT_FALSE(RegistryCreateKey(Hive::LocalMachine, bad)) << bad;
        EXPECT_FALSE(RegistryKeyExists(Hive::LocalMachine, bad)) << bad;
    }
    EXPECT_FALSE(RegistryDeleteKey(Hive::LocalMachine, ""));
}

TEST_F(RegistryTest, DamagedHiveIsNeitherReadNorOverwritten) {
    ASSERT_TRUE(RegistryWriteValue(Hive::LocalMachine, kServerKey, "ScanInterval", "7200"));
    const std::string whole = ReadFile(HiveFile("HKLM.reg"));
    // Each entry breaks the format in its own way: a cut end, a wrong first line, an open quote,
    // an unknown escape, a value before any key, a key after the end line, and bare NUL bytes.
    const std::vector<std::string> damaged = {
        whole.substr(0, whole.size() - 4),  // cut short: no "end" line
        whole.substr(0, whole.size() / 2),
        "not a hive\n",
        std::string("kivo-registry 1\nkey\nvalue \"a\" sz \"unterminated\nend\n"),
        std::string("kivo-registry 1\nkey\nvalue \"a\" sz \"bad \\q escape\"\nend\n"),
        std::string("kivo-registry 1\nvalue \"a\" sz \"before any key\"\nend\n"),
        std::string("kivo-registry 1\nkey\nend\nkey \"after end\"\n"),
        std::string("\0\0\0\0", 4),
    };
    for (const auto& text : damaged) {
        std::filesystem::path file = HiveFile("HKLM.reg");
        {
            // The enclosing block closes the stream, so the damaged text is on disk before the
            // calls below open the file.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << text;
        }
        EXPECT_FALSE(RegistryKeyExists(Hive::LocalMachine, kServerKey));
        EXPECT_FALSE(RegistryReadValue(Hive::LocalMachine, kServerKey, "ScanInterval").has_value());
        EXPECT_TRUE(RegistrySubkeys(Hive::LocalMachine, "").empty());
        EXPECT_FALSE(RegistryWriteValue(Hive::LocalMachine, kServerKey, "ScanInterval", "60"));
        // Reports false here although deleting an absent key normally succeeds: with an unreadable
        // hive, nothing can be said about the key.
        EXPECT_FALSE(RegistryDeleteKey(Hive::LocalMachine, kServerKey));
        // The refused calls must leave the file byte for byte, so its contents can still be
        // recovered by hand.
        EXPECT_EQ(ReadFile(file), text);
    }
}

TEST_F(RegistryTest, EveryOneByteDamageIsReadSafelyAndNeverLosesTheFile) {
    ASSERT_TRUE(
        RegistryWriteValue(Hive::LocalMachine, kServerKey, "UDN", std::string("BCDE\0", 5)));
    ASSERT_TRUE(RegistryWriteValue(Hive::LocalMachine, kServerKey, "ScanInterval", "7200"));
    const std::string whole = ReadFile(HiveFile("HKLM.reg"));
    const std::string file = HiveFile("HKLM.reg");
    // Odd and even positions take turns, so that every byte meets two kinds of
    // damage without the test rewriting the file a thousand times.
    const std::string kinds[] = {"\n\"", std::string("\\\0", 2)};
    // Position 0 is tried with a line break and then a quote, position 1 with a backslash and then
    // a NUL, and so on in turn.
    for (size_t at = 0; at < whole.size(); ++at) {
        for (char replacement : kinds[at % 2]) {
            // Putting in the byte that is already there would be no damage, so that round is
            // skipped.
            if (whole[at] == replacement)
                continue;
            // Starts again from the intact text, which keeps the damage to one byte and discards
            // the Probe key an earlier round may have added.
            std::string text = whole;
            text[at] = replacement;
            {
                std::ofstream out(file, std::ios::binary | std::ios::trunc);
                out << text;
            }
            // Whatever the damage, reads answer and a refused write leaves the file alone.
            RegistryReadValue(Hive::LocalMachine, kServerKey, "UDN");
            RegistrySubkeys(Hive::LocalMachine, "SOFTWARE");
            // Doubles as the test for whether the file still parses. Some changes, such as one
            // inside quoted data, leave a valid hive with other contents, so both outcomes are
            // allowed.
            if (RegistryKeyExists(Hive::LocalMachine, "")) {
                // Still a hive: a change goes through and is kept.
                ASSERT_TRUE(RegistryWriteValue(Hive::LocalMachine, "Probe", "p", "1")) << at;
                ASSERT_EQ(RegistryReadValue(Hive::LocalMachine, "Probe", "p"), std::string("1"))
                    << at;
            } else {
                ASSERT_FALSE(RegistryWriteValue(Hive::LocalMachine, "Probe", "p", "1")) << at;
                ASSERT_EQ(ReadFile(file), text) << at;
            }
        }
    }
}

TEST_F(RegistryTest, HandEditedHiveWithCommentsAndBlankLinesReads) {
    // Nothing has been written through the registry yet, so the folder has to be made here.
    std::filesystem::create_directories(temp_.path() / "registry");
    {
        std::ofstream out(HiveFile("HKLM.reg"), std::ios::binary);
        // Mixes a comment ahead of the header, CRLF and LF line ends, blank lines, and both a
        // space and a tab between key names, all of which the reader must accept.
        out << "# edited by hand\r\nkivo-registry 1\r\n\r\nkey \"SOFTWARE\" \"Kivo\"\t\"Kivo Media "
               "Server\"\n"
               "value \"ScanInterval\" sz \"3600\"\nvalue \"UDN\" sz \"caf\xc3\xa9\\x00\"\nend\n\n";
    }
    EXPECT_EQ(RegistryReadValue(Hive::LocalMachine, kServerKey, "ScanInterval"),
              std::string("3600"));
    // The escape \x00 in the file becomes one NUL byte: three letters, two bytes for the accented
    // one and the NUL make 6.
    EXPECT_EQ(RegistryReadValue(Hive::LocalMachine, kServerKey, "UDN"),
              std::string("caf\xc3\xa9\0", 6));
    // The file has a line only for the full path, yet its parent counts as existing.
    EXPECT_TRUE(RegistryKeyExists(Hive::LocalMachine, "SOFTWARE"));
}

TEST_F(RegistryTest, FirstWriteCreatesAPrivateFolderAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(RegistryWriteValue(Hive::LocalMachine, kServerKey, "ScanInterval", "7200"));
    struct stat st {};
    ASSERT_EQ(stat((temp_.str() + "/registry").c_str(), &st), 0);
    // The mask drops the file type bits. Root's folder is readable by others, 0755, while any
    // other user's is closed to them, 0700.
    EXPECT_EQ(st.st_mode & 0777, geteuid() == 0 ? 0755u : 0700u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path() / "registry"))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    // The lock file stays beside the hive after the write; any further name would be a leftover.
    EXPECT_EQ(names, (std::vector<std::string>{"HKLM.lock", "HKLM.reg"}));
}

TEST_F(RegistryTest, ReadsCreateNothing) {
    EXPECT_FALSE(RegistryKeyExists(Hive::LocalMachine, kServerKey));
    EXPECT_TRUE(RegistrySubkeys(Hive::ClassesRoot, "CLSID").empty());
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "registry"));
}

TEST(RegistryDirectoryTest, FollowsTheEnvironment) {
    {
        test::ScopedEnv dir("KIVO_REGISTRY_DIR", "/somewhere/registry");
        EXPECT_EQ(RegistryDirectory(), "/somewhere/registry");
    }
    test::ScopedEnv dir("KIVO_REGISTRY_DIR", "");
    if (geteuid() == 0) {
        // With no folder given, the choice depends on the user: root gets the system-wide path,
        // others a folder under XDG_CONFIG_HOME.
        EXPECT_EQ(RegistryDirectory(), "/var/lib/kivo/registry");
    } else {
        test::ScopedEnv config("XDG_CONFIG_HOME", "/home/x/.cfg");
        EXPECT_EQ(RegistryDirectory(), "/home/x/.cfg/kivo/registry");
    }
}

}  // namespace
}  // namespace kivo::platform
