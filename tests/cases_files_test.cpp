// Tables of black-box runs, a row per case: the settings file as an
// installer or a hand edit leaves it, the pieces the reader takes, the boot
// sector image, and output paths that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "case_runner.h"

using namespace testbed;
using namespace fixtures;

namespace {

TEST_P(RunTest, Behaves) {
    SKIP_WITHOUT_NAMESPACE();
    checkCase(GetParam());
}

Case settingsCase(std::string sName, std::optional<std::string> settings,
                  std::vector<Line> transcript) {
    return {.name = std::move(sName),
            .settings = std::move(settings),
            .transcript = std::move(transcript),
            .table = tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable")};
}

// A size refused at level 4: the number read, the refusal, the default size.
Case refusedAtLevel4(std::string sName, std::string sValue, const std::string& sRead,
                     const std::string& sError) {
    Case c = settingsCase(
        std::move(sName), settingsFor(sValue),
        join({kHeader,
              {O("#  .... cOSID = 6  "), O("#    The interger value is " + sRead + "."), E(sError)},
              outLines(tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable")),
              outLines(commandText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk")),
              {O("# dravelin: putDosSectorValues"), O("##   SPT:_63_    HDS:_255_    HID:_63_"),
               O("###     return Exit Failure     ###")}}));
    c.args = {"-deb4"};
    c.status = 1;
    return c;
}

// A size refused fails the run: the default plan is written, but no record.
Case notANumberCase(std::string sName, std::string sValue, std::string sShown) {
    Case c = settingsCase(std::move(sName), settingsFor(sValue),
                          {E("Error: dravelin the partition size \"" + sShown +
                             "\" in /root/tovrel/bootpartition.xml is not a whole number: give "
                             "the megabytes in digits alone")});
    c.status = 1;
    return c;
}

// A size that is not one or more decimal digits is refused as it stands in
// the file, whatever number the reading rule makes of it.
const Case kHandEditedCases[] = {
    notANumberCase("trailing_blank", "2000 ", "2000 "),
    notANumberCase("unit_after_number", "2000MB", "2000MB"),
    notANumberCase("hexadecimal", "0x7D0", "0x7D0"),
    notANumberCase("thousands_comma", "2,000", "2,000"),
    notANumberCase("letter_o_for_zero", "20O0", "20O0"),
    notANumberCase("decimal_point", "2.5", "2.5"),
    notANumberCase("minus_sign", "-5", "-5"),
    notANumberCase("plus_sign", "+5", "+5"),
    notANumberCase("tab_and_escape", "20\t\x1b[2J", "20\\x09\\x1b[2J"),
    notANumberCase("delete_and_high_byte", "2\x7f\xe9", "2\\x7f\\xe9"),
    notANumberCase("backslash", "2\\x35", "2\\x5cx35"),
    refusedAtLevel4("refused_text_at_level_4", "2000MB", "200308",
                    "Error: dravelin the partition size \"2000MB\" in "
                    "/root/tovrel/bootpartition.xml is not a whole number: give the megabytes in "
                    "digits alone"),
};
INSTANTIATE_TEST_SUITE_P(HandEdited, RunTest, testing::ValuesIn(kHandEditedCases), caseName);

// A settings file that yields no size leaves the default size.
const Case kSettingsCases[] = {
    settingsCase("missing", std::nullopt, kNoSettings),
    settingsCase("no_key_line", "<bootpartition>\n<size>2000</size>\n</bootpartition>\n",
                 {E(kNoData)}),
    settingsCase("blank_before_value", settingsFor(" 2000"), {E(kNoData)}),
    // An element set but empty holds no value, not the value 0.
    settingsCase("empty_value", settingsFor(""), {E(kNoData)}),
    settingsCase("tag_in_front", "<a><megabytesize>2000</megabytesize>\n", {E(kNoData)}),
    settingsCase("key_ends_last_line", "<bootpartition>\n<megab", {E(kNoData)}),
    settingsCase("key_across_two_pieces", std::string(75, 'x') + "<megabytesize>2000<\n",
                 {E(kNoData)}),
    {.name = "key_in_second_piece",
     .settings = std::string(79, 'x') + "<megabytesize>2000</megabytesize>\n"},
    settingsCase("empty_file", "", {E(kNoData)}),
    {.name = "without_closing_tag", .settings = "<megabytesize>2000\r\n"},
    // Neither blocks the run nor reads forever.
    settingsCase("fifo", std::nullopt, kNoSettings).with([](Sandbox& box) {
        box.makeFifo(SETTINGS);
    }),
    settingsCase("device", std::nullopt, kNoSettings).with([](Sandbox& box) {
        box.makeSymlink(SETTINGS, "/dev/full");
    }),
    settingsCase("directory", std::nullopt, kNoSettings).with([](Sandbox& box) {
        box.makeDirectory(SETTINGS);
    }),
    // The settings come from the locked directory itself: a link there
    // could lead to another directory's.
    {.name = "symlink_to_settings",
     .settings = std::nullopt,
     .setup =
         [](Sandbox& box) {
             box.writeFile("root/elsewhere.xml", settingsFor("2000"));
             box.makeSymlink(SETTINGS, "../elsewhere.xml");
         },
     .transcript = kNoSettings,
     .table = tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable")},
    // The key is "<megab", six characters: any line holding them counts.
    {.name = "key_is_six_characters", .settings = "<megabit>2000</megabit>\n"},
    // Five of them are not the key: the line after holds it.
    {.name = "key_without_its_sixth_character",
     .settings = "<megaunit>5</megaunit>\n<megabytesize>2000</megabytesize>\n"},
    {.name = "only_first_key_line_counts",
     .settings = "<megabytesize>2000</megabytesize>\n<megabytesize>100</megabytesize>\n"},
    refusedAtLevel4("refused_size_at_level_4", "0", "0",
                    "Error: dravelin the partition size 0 MB in "
                    "/root/tovrel/bootpartition.xml is out of range: ask for 1 to 1048572 MB"),
};
INSTANTIATE_TEST_SUITE_P(Settings, RunTest, testing::ValuesIn(kSettingsCases), caseName);

// The reader takes a line 79 characters at a time.  A value that runs to the
// end of such a piece, with the line going on, may have lost its last
// digits, and is refused.
std::string blanksBefore(int nBlanks, const std::string& sEnd = "</megabytesize>\n") {
    return std::string(static_cast<size_t>(nBlanks), ' ') + "<megabytesize>2000" + sEnd;
}

const std::string kCutOff =
    "\" in /root/tovrel/bootpartition.xml is cut off: its line is longer than 79 characters; "
    "shorten the line to 79 characters at most";

std::vector<Case> pieceCases() {
    // What the first piece holds of the value; "": not even the whole tag.
    const struct {
        int nBlanks;
        const char* pValue;
        bool bWhole;
    } rows[] = {{55, "2000", true}, {56, "2000", true}, {57, "2000", true},  {58, "2000", true},
                {59, "2000", true}, {60, "2000", true}, {61, "2000", false}, {62, "200", false},
                {63, "20", false},  {64, "2", false},   {65, "", false},     {66, "", false},
                {67, "", false},    {68, "", false},    {69, "", false},     {70, "", false}};
    std::vector<Case> cases;
    for (const auto& row : rows) {
        Case c{.name = "blanks_" + std::to_string(row.nBlanks),
               .settings = blanksBefore(row.nBlanks)};
        if (!row.bWhole) {
            c.transcript = {E(*row.pValue == '\0' ? kNoData
                                                  : "Error: dravelin the partition size \"" +
                                                        std::string(row.pValue) + kCutOff)};
            c.table = tableText("/dev/qvsd1 : start=       63, size= 4292902, Id= 6, bootable");
            c.status = 1;
        }
        cases.push_back(c);
    }
    // The piece ends with the line, the file or both: nothing was cut.
    const struct {
        const char* pName;
        const char* pEnd;
    } ends[] = {{"blanks_61_then_lf", "\n"},
                {"blanks_61_then_crlf", "\r\n"},
                {"blanks_61_then_end_of_file", ""}};
    for (const auto& end : ends) {
        cases.push_back({.name = end.pName, .settings = blanksBefore(61, end.pEnd)});
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Pieces, RunTest, testing::ValuesIn(pieceCases()), caseName);

// At level 4 the number read is still shown before the refusal.
Case cutAtLevel4() {
    Case c = refusedAtLevel4("cut_value_at_level_4", "", "20",
                             "Error: dravelin the partition size \"20" + kCutOff);
    c.settings = blanksBefore(63);
    return c;
}
INSTANTIATE_TEST_SUITE_P(PiecesAtLevel4, RunTest, testing::Values(cutAtLevel4()), caseName);

Case bootCase(std::string sName, std::string sImage, std::string sAfter) {
    return {.name = std::move(sName), .boot = std::move(sImage), .bootAfter = std::move(sAfter)};
}

// An image too short to hold the three fields is refused and left as it is.
Case shortBootCase(std::string sName, size_t nSize) {
    std::string sImage = bootSector(0, 0, 0, nSize);
    return {.name = std::move(sName),
            .boot = sImage,
            .transcript = {E("Error: dravelin the boot sector image /root/tovrel/dosboot.b is "
                             "shorter than 32 bytes: give a boot sector image of 512 bytes")},
            .status = 1,
            .bootAfter = sImage};
}

// The image is opened only when it is a regular file: a failed open.
Case notRegularBootCase(std::string sName, std::function<void(Sandbox&)> setup) {
    return {.name = std::move(sName),
            .boot = std::nullopt,
            .setup = std::move(setup),
            .transcript = {E("# dravelin: Unable to open /root/tovrel/dosboot.b")},
            .status = 1,
            .bootAfter = std::nullopt};
}

// The patch writes three whole little-endian fields, never past the image's end.
const Case kBootCases[] = {
    bootCase("aligned_image_hidden_2048", bootSector(32, 64, 2048),
             patched(bootSector(32, 64, 2048), 63, 255)),
    bootCase("high_bytes_set", bootSector(0x1234, 0xabcd, 0xdeadbeef),
             patched(bootSector(0x1234, 0xabcd, 0xdeadbeef), 63, 255)),
    bootCase("image_32_bytes", bootSector(0, 0, 0, 32), patched(bootSector(0, 0, 0, 32), 63, 255)),
    shortBootCase("image_31_bytes", 31),
    shortBootCase("image_25_bytes", 25),
    shortBootCase("image_empty", 0),
    bootCase("image_530_bytes", bootSector(0, 0, 0, 530),
             patched(bootSector(0, 0, 0, 530), 63, 255)),
    {.name = "image_531_bytes_refused",
     .boot = bootSector(0, 0, 0, 531),
     .transcript = {E("Error: dravelin the boot sector image /root/tovrel/dosboot.b is longer "
                      "than 530 bytes: give a boot sector image of 512 bytes")},
     .status = 1,
     .bootAfter = bootSector(0, 0, 0, 531)},
    {.name = "image_refused_before_value_lines",
     .args = {"-deb5"},
     .boot = bootSector(0, 0, 0, 4096),
     .transcript = join(
         {kHeader,
          {O("### DEBUG MODE:   5  ###"), O("#  .... cOSID = 6  "),
           O("#    getPrimaryBootType (nil) "), O("#    __0__(null)  "),
           O("#    The interger value is 2000."), O("#    The number of blocks is 4096512.")},
          outLines(tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable")),
          outLines(commandText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk")),
          {O("# dravelin: putDosSectorValues"),
           E("Error: dravelin the boot sector image /root/tovrel/dosboot.b is "
             "longer than 530 bytes: give a boot sector image of 512 bytes"),
           O("###     return Exit Failure     ###")}}),
     .status = 1,
     .bootAfter = bootSector(0, 0, 0, 4096)},
    {.name = "image_missing",
     .boot = std::nullopt,
     .transcript = {E("# dravelin: Unable to open /root/tovrel/dosboot.b")},
     .bootAfter = std::nullopt},
    notRegularBootCase("image_is_a_directory", [](Sandbox& box) { box.makeDirectory(BOOT); }),
    notRegularBootCase("image_is_a_fifo", [](Sandbox& box) { box.makeFifo(BOOT); }),
    notRegularBootCase("image_is_a_device",
                       [](Sandbox& box) { box.makeSymlink(BOOT, "/dev/full"); }),
    {.name = "image_behind_a_symlink",
     .boot = std::nullopt,
     .setup =
         [](Sandbox& box) {
             box.writeFile("root/image.b", bootSector());
             box.makeSymlink(BOOT, "../image.b");
         },
     .bootAfter = std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(BootSector, RunTest, testing::ValuesIn(kBootCases), caseName);

// An output path that names something other than a regular file is a failed
// open: no copy of its text, nothing replaced, the image left as it was
// beside a plan that was not written whole, and the run fails.
Case notRegularOutputCase(std::string sName, const std::string& sPath,
                          std::function<void(Sandbox&)> setup) {
    const std::vector<Line> refused = {
        E("Error: dravelin could not open the output file /" + sPath)};
    Case c{
        .name = std::move(sName),
        .args = {"-deb3"},
        .setup = std::move(setup),
        .transcript = join(
            {kHeader,
             {O("#  .... cOSID = 6  ")},
             sPath == TABLE ? refused
                            : outLines(tableText(
                                  "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable")),
             sPath == SCRIPT ? refused
                             : outLines(commandText(
                                   "sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk")),
             {O("###     return Exit Failure     ###")}}),
        .status = 1,
        .bootAfter = bootSector()};
    (sPath == TABLE ? c.table : c.script) = std::nullopt;
    return c;
}

const std::vector<Line> kNoOutputs = {
    E("Error: dravelin could not open the output file /root/tovrel/dosboot.sfdisk"),
    E("Error: dravelin could not open the output file /root/tovrel/sfdisk.sh")};

// An output that cannot be written fails the run; the others are still tried.
const Case kOutputCases[] = {
    {.name = "tovrel_missing",
     .settings = std::nullopt,
     .boot = std::nullopt,
     .setup = [](Sandbox& box) { box.removeAll("root/tovrel"); },
     .transcript = join({kNoSettings, kNoOutputs}),
     .status = 1,
     .table = std::nullopt,
     .script = std::nullopt,
     .bootAfter = std::nullopt},
    {.name = "tovrel_missing_at_level_3",
     .args = {"-deb3"},
     .settings = std::nullopt,
     .boot = std::nullopt,
     .setup = [](Sandbox& box) { box.removeAll("root/tovrel"); },
     .transcript = join({kHeader,
                         {O("#  .... cOSID = 6  ")},
                         kNoSettings,
                         kNoOutputs,
                         {O("###     return Exit Failure     ###")}}),
     .status = 1,
     .table = std::nullopt,
     .script = std::nullopt,
     .bootAfter = std::nullopt},
    {.name = "tovrel_read_only",
     .setup =
         [](Sandbox& box) {
             box.writeFile(TABLE, "old table\n");
             box.writeFile(SCRIPT, "old script\n");
         },
     // The lock cannot be made there: nothing is tried.
     .tovrel = Tovrel::ReadOnly,
     .transcript = {E("Error: dravelin could not take the lock /root/tovrel/.dravelin.lock: "
                      "Read-only file system")},
     .status = 1,
     .table = "old table\n",
     .script = "old script\n",
     .bootAfter = bootSector()},
    notRegularOutputCase("table_is_a_directory", TABLE,
                         [](Sandbox& box) { box.makeDirectory(TABLE); }),
    notRegularOutputCase("table_is_a_fifo", TABLE, [](Sandbox& box) { box.makeFifo(TABLE); }),
    notRegularOutputCase("table_is_a_device", TABLE,
                         [](Sandbox& box) { box.makeSymlink(TABLE, "/dev/null"); }),
    notRegularOutputCase("script_is_a_directory", SCRIPT,
                         [](Sandbox& box) { box.makeDirectory(SCRIPT); }),
    notRegularOutputCase("script_is_a_fifo", SCRIPT, [](Sandbox& box) { box.makeFifo(SCRIPT); }),
    notRegularOutputCase("script_is_a_device", SCRIPT,
                         [](Sandbox& box) { box.makeSymlink(SCRIPT, "/dev/null"); }),
    // The directories above /root/tovrel are checked as well, with no link
    // that leads there: nothing is written.
    {.name = "parent_writable_by_others_without_links",
     .setup =
         [](Sandbox& box) {
             ASSERT_EQ(0, chmod(box.hostPath("root").c_str(), 0757)) << strerror(errno);
         },
     .transcript = {E("Error: dravelin the directory /root is not safe to write in: owner 0, "
                      "group 0, mode 0757; to make it safe: chmod go-w /root")},
     .status = 1,
     .table = std::nullopt,
     .script = std::nullopt,
     .bootAfter = bootSector()},
    // Another group is harmless where it cannot write.
    {.name = "tovrel_of_another_group_not_writable",
     .setup =
         [](Sandbox& box) {
             ASSERT_EQ(0, lchown(box.hostPath("root/tovrel").c_str(), 0, 1234)) << strerror(errno);
         }},
    {.name = "stale_temporary_files",
     .setup =
         [](Sandbox& box) {
             box.writeFile("root/tovrel/.dosboot.sfdisk.dravelin-tmp", "half a tab");
             box.writeFile("root/tovrel/.sfdisk.sh.dravelin-tmp", "half a scr");
         }},
};
INSTANTIATE_TEST_SUITE_P(Outputs, RunTest, testing::ValuesIn(kOutputCases), caseName);

// A lock file that anyone but root could open or replace fails the run
// before anything is read or written: the old outputs, the image and the
// thing at the lock's name stay as they were.
Case unsafeLockCase(std::string sName, std::function<void(Sandbox&)> setup,
                    const std::string& sWhat, const std::string& sRemove = "rm ") {
    return {.name = std::move(sName),
            .args = {"-deb3"},
            .setup =
                [setup](Sandbox& box) {
                    writeOldOutputs(box);
                    setup(box);
                },
            .transcript =
                join({kHeader,
                      {O("#  .... cOSID = 6  "),
                       E("Error: dravelin the lock file /root/tovrel/.dravelin.lock is "
                         "not safe to use: " +
                         sWhat + "; to make it safe: " + sRemove + "/root/tovrel/.dravelin.lock"),
                       O("###     return Exit Failure     ###")}}),
            .status = 1,
            .table = OLD_TABLE,
            .script = OLD_SCRIPT,
            .bootAfter = bootSector()};
}

const std::string kLock = "root/tovrel/.dravelin.lock";

const Case kLockCases[] = {
    unsafeLockCase(
        "lock_is_a_symlink", [](Sandbox& box) { box.makeSymlink(kLock, "/etc/passwd"); },
        "it is a symbolic link"),
    unsafeLockCase(
        "lock_is_a_directory", [](Sandbox& box) { box.makeDirectory(kLock); }, "it is a directory",
        "rm -r "),
    unsafeLockCase(
        "lock_is_a_fifo", [](Sandbox& box) { box.makeFifo(kLock); }, "it is a FIFO"),
    unsafeLockCase(
        "lock_of_another_user",
        [](Sandbox& box) {
            box.writeFile(kLock, "", 0600);
            ASSERT_EQ(0, lchown(box.hostPath(kLock).c_str(), 1234, 0)) << strerror(errno);
        },
        "owner 1234, group 0, mode 0600"),
    unsafeLockCase(
        "lock_readable_by_others", [](Sandbox& box) { box.writeFile(kLock, "", 0644); },
        "owner 0, group 0, mode 0644"),
};
INSTANTIATE_TEST_SUITE_P(Lock, RunTest, testing::ValuesIn(kLockCases), caseName);

}  // namespace
