// Tables of black-box runs, a row per case: the typical run and the run with
// nothing to go on, the controller kinds, the partition type option, the
// controller's heads in the boot sector, and a device that cannot be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "bed/case_runner.h"

using namespace testbed;
using namespace fixtures;

namespace {

// One test body serves the five tables below. Each row is a Case that holds what a run starts from
// (arguments, environment, geometry, settings, setup) together with what it must print, return and
// leave on disk, and GetParam hands the rows over one at a time. A row names just the fields in
// which it departs from Case's defaults, so a change to a default changes the meaning of the rows
// that are silent about it. To cover another run, add a row; the body stays as it is.
TEST_P(RunTest, Behaves) {
    // Comes before checkCase so that a host that cannot provide the namespace skips the row
    // instead of failing it.
    SKIP_WITHOUT_NAMESPACE();
    checkCase(GetParam());
}

// The run as an installer makes it, and the run with nothing to go on.
const Case kRunCases[] = {
    {.name = "typical_run", .args = {"-o", "6"}, .env = {{"QVPRIMARY", "XQDRV"}}},
    {.name = "nothing_available",
     .geometry = std::nullopt,
     .device = false,
     .settings = std::nullopt,
     .transcript = join({{O("Open of /dev/qvsd failed ")}, kNoSettings}),
     .table = tableText("/dev/qvsd1 : start=       32, size= 4292902, Id= 6, bootable"),
     .script = scriptText("sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
     .bootAfter = bootSector()},
    {.name = "nothing_available_on_ata",
     .env = {{"QVPRIMARY", "ATA"}},
     .geometry = std::nullopt,
     .device = false,
     .settings = std::nullopt,
     .transcript = join({{O("Open of /dev/qvsd failed ")}, kNoSettings}),
     .table = tableText("/dev/qvsd1 : start=       32, size= 4292902, Id= 6, bootable"),
     .script = scriptText("sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
     .bootAfter = bootSector()},
    {.name = "no_device_with_size",
     .geometry = std::nullopt,
     .device = false,
     .transcript = {O("Open of /dev/qvsd failed ")},
     .table = tableText("/dev/qvsd1 : start=       32, size= 204800, Id= 6, bootable"),
     .script = scriptText("sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
     .bootAfter = bootSector()},
};
// caseName gives each row its suffix in the test's full name. GoogleTest wants these suffixes
// unique within one instantiation and made of letters, digits and underscores, which is why the
// rows are named like typical_run, without blanks or hyphens. The same name may come back in
// another table, as ata does, because the prefix (here Runs) keeps the two apart.
INSTANTIATE_TEST_SUITE_P(Runs, RunTest, testing::ValuesIn(kRunCases), caseName);

// Level 5 shows each controller kind's code.
Case kindCase(std::string sName, const char* pValue, const char* pCode) {
    // The transcript is in printing order: the controller lines, the size, the table, the command,
    // then the boot sector values. pValue goes into the environment and into two expected lines,
    // so these cannot drift apart: ATA with code 4 gives "__4__ATA", and an empty value with code
    // 0 gives "__0__". The block count rounds up: 2000 MB are 4096000 sectors of 512 bytes, and
    // the next multiple of 256 * 63 = 16128 is 254 * 16128 = 4096512.
    return {
        .name = std::move(sName),
        .args = {"-deb5"},
        .env = {{"QVPRIMARY", pValue}},
        .transcript = join(
            {kHeader,
             {O("### DEBUG MODE:   5  ###"), O("#  .... cOSID = 6  "),
              O("#    getPrimaryBootType <address> "), O(std::string("#   ,__") + pValue + "__, "),
              O(std::string("#    __") + pCode + "__" + pValue + "  "),
              O("#    The interger value is 2000."), O("#    The number of blocks is 4096512.")},
             outLines(tableText("/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable")),
             outLines(commandText("sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk")),
             {O("# dravelin: putDosSectorValues"), O("##   DOS: _0_0_"),
              O("##   SPT:_63_    HDS:_255_    HID:_63_"),
              O("###     return Exit Success     ###")}})};
}

// The code is the only thing that tells these kinds apart here. The default disk already has 255
// heads, so the HDS value is the same for each row; what the kind does to the heads shows only on
// the 16-head disk of kControllerCases. A value that is not one of the four known words, such as
// IDE, gets code 0.
const Case kKindCases[] = {
    kindCase("xqdrv", "XQDRV", "1"),
    kindCase("scsi", "SCSI", "3"),
    kindCase("vrtarray", "VRTARRAY", "2"),
    kindCase("ata", "ATA", "4"),
    kindCase("unknown", "IDE", "0"),
    // Set but empty: an address and an empty text, not the unset variable.
    kindCase("empty", "", "0"),
};
// The empty row shares code 0 with the unknown one but still expects the address line, which shows
// that the variable was found.
INSTANTIATE_TEST_SUITE_P(Kinds, RunTest, testing::ValuesIn(kKindCases), caseName);

// sPartition: the line of partition 1 in the table.
Case typeCase(std::string sName, std::vector<std::string> args, const std::string& sPartition) {
    // The partition line is the only expectation set here. The rest stays at Case's defaults, so a
    // type option that disturbed another output would show up against those.
    return {.name = std::move(sName), .args = std::move(args), .table = tableText(sPartition)};
}

// The partition type option: a character that sfdisk reads as a type goes
// into the table as it is; any other leaves the type 6.
const Case kTypeCases[] = {
    typeCase("option_b", {"-o", "b"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= b, bootable"),
    typeCase("option_upper_f", {"-o", "F"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= F, bootable"),
    typeCase("digit_zero", {"-o", "0"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 0, bootable"),
    typeCase("digit_nine", {"-o", "9"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 9, bootable"),
    typeCase("letter_a", {"-o", "a"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= a, bootable"),
    typeCase("letter_f", {"-o", "f"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= f, bootable"),
    typeCase("letter_upper_a", {"-o", "A"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= A, bootable"),
    typeCase("extended_e", {"-o", "E"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= E, bootable"),
    typeCase("linux_l", {"-o", "L"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= L, bootable"),
    typeCase("swap_s", {"-o", "S"}, "/dev/qvsd1 : start=       63, size= 4096512, Id= S, bootable"),
    typeCase("extended_x", {"-o", "X"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= X, bootable"),
    typeCase("lower_l", {"-o", "l"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("upper_g", {"-o", "G"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("upper_z", {"-o", "Z"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("at_sign", {"-o", "@"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("colon", {"-o", ":"}, "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("slash", {"-o", "/"}, "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("backquote", {"-o", "`"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("exclamation", {"-o", "!"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("high_byte", {"-o", "\xe9"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("byte_0x80", {"-o", "\x80"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("any_second_char_o", {"zo", "c"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= c, bootable"),
    typeCase("option_second_of_three", {"x", "-o", "a"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= a, bootable"),
    typeCase("empty_type", {"-o", ""},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("above_f", {"-o", "g"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("delete_char", {"-o", "\x7f"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("control_char", {"-o", "\x01"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("unit_separator", {"-o", "\x1f"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("blank", {"-o", " "}, "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("option_alone", {"-o"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("option_last_of_two", {"b", "-o"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("option_too_short", {"o", "c"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("three_without_option", {"-o", "7", "x"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("four_arguments", {"-o", "b", "c", "d"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    // With three arguments the option is looked for in the second alone,
    // and with four nowhere, even where a type follows it.
    typeCase("option_first_of_three", {"-o", "7", "b"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("four_with_option_second", {"x", "-o", "b", "c"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    // A type is one character: FAT32 LBA written as 0c is no type 0.
    typeCase("two_digits_0c", {"-o", "0c"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("two_digits_83", {"-o", "83"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("two_letters_ef", {"-o", "ef"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("two_letters_bb", {"-o", "bb"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
    typeCase("two_characters_second_of_three", {"-deb0", "-o", "0c"},
             "/dev/qvsd1 : start=       63, size= 4096512, Id= 6, bootable"),
};
// Several rows sit right beside the accepted ranges: "/" and ":" enclose the digits, "@" and "G"
// enclose A to F, and the backquote and "g" enclose a to f. L, S and X count in upper case only,
// hence the lower_l row. The bytes 0x80 and 0xe9 are negative where char is signed, so they catch
// a character test that mishandles such values. Of the option itself only the second character
// matters: "zo" is taken as the option, while "o" is too short and leaves type 6.
INSTANTIATE_TEST_SUITE_P(Types, RunTest, testing::ValuesIn(kTypeCases), caseName);

// nHeads is the head count expected in the boot sector, not the disk's, which stays at 16 for each
// row. A disk with 255 heads could not show whether the 255 came from the controller or from the
// geometry.
Case controllerCase(std::string sName, std::optional<std::string> value, unsigned nHeads) {
    // The table is the same for each controller: with 16 heads the size rounds up to a multiple of
    // 17 * 63 = 1071, and 3825 * 1071 = 4096575. Only the patched boot sector varies. Designated
    // initializers must follow the order in which Case declares its members, or the code does not
    // compile.
    Case c{.name = std::move(sName),
           .geometry = Geometry{16, 63, 1000, 0},
           .table = tableText("/dev/qvsd1 : start=       63, size= 4096575, Id= 6, bootable"),
           .bootAfter = patched(bootSector(), 63, nHeads)};
    // Without a value the variable is not entered at all, which is a different input from an empty
    // string; kindCase covers that one.
    if (value) {
        c.env["QVPRIMARY"] = *value;
    }
    return c;
}

// Only the exact word ATA gives the boot sector 255 heads.
const Case kControllerCases[] = {
    controllerCase("ata", "ATA", 255),
    controllerCase("ata_lower_case", "ata", 16),
    controllerCase("ata_leading_blank", " ATA", 16),
    controllerCase("xqdrv", "XQDRV", 16),
    controllerCase("vrtarray", "VRTARRAY", 16),
    controllerCase("unset", std::nullopt, 16),
};
// The lower-case and leading-blank rows pin down that the value is compared as it stands, with no
// case folding and no trimming: both keep the disk's own 16 heads.
INSTANTIATE_TEST_SUITE_P(Controllers, RunTest, testing::ValuesIn(kControllerCases), caseName);

// A device node that is there but cannot be opened fails the run.  The
// table and script take the defaults; the image gets no made-up geometry.
Case unopenableDeviceCase(std::string sName, const std::string& sReason,
                          std::function<void(Sandbox&)> setup) {
    // The runner is told to make no device, so what stands at DEVICE comes from setup. sReason is
    // the system's text for the error that opening it gives, and it ends the line on standard
    // error. The settings stay at their default, which is why the size is 204800 (100 MB in
    // sectors of 512 bytes) and not the 4292902 of a run without settings.
    return {.name = std::move(sName),
            .geometry = std::nullopt,
            .device = false,
            .setup = std::move(setup),
            .transcript = {O("Open of /dev/qvsd failed "),
                           E("Error: dravelin could not open /dev/qvsd: " + sReason)},
            .status = 1,
            .table = tableText("/dev/qvsd1 : start=       32, size= 204800, Id= 6, bootable"),
            .script = scriptText("sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
            .bootAfter = bootSector()};
}

// Each setup provokes a different error from open. A directory can be opened for reading, so "Is a
// directory" also shows that the device is opened for writing. The last row is written out because
// its transcript differs: at level 3 the failure is reported first, the table and command still
// follow, and the run ends in Exit Failure without the putDosSectorValues line.
const Case kDeviceCases[] = {
    unopenableDeviceCase(
        "device_without_driver", "No such device or address",
        [](Sandbox& box) {
            // Major 240 is kept for local use: no driver has it.
            ASSERT_EQ(0, mknod(box.hostPath(DEVICE).c_str(), S_IFBLK | 0660, makedev(240, 7)))
                << strerror(errno);
        }),
    unopenableDeviceCase("device_read_only", "Read-only file system",
                         [](Sandbox& box) {
                             // An ordinary file is needed here, since Linux lets a device node be
                             // opened for writing even on a read-only mount.
                             box.writeFile(DEVICE, "");
                             // Has to follow the write: the bind needs something to cover, and
                             // afterwards the file can no longer be written.
                             box.bindReadOnly(DEVICE);
                         }),
    unopenableDeviceCase("device_is_a_directory", "Is a directory",
                         [](Sandbox& box) { box.makeDirectory(DEVICE); }),
    {.name = "device_failure_at_level_3",
     .args = {"-deb3"},
     .geometry = std::nullopt,
     .device = false,
     .setup = [](Sandbox& box) { box.makeDirectory(DEVICE); },
     .transcript = join(
         {kHeader,
          {O("#  .... cOSID = 6  "), O("Open of /dev/qvsd failed "),
           E("Error: dravelin could not open /dev/qvsd: Is a directory")},
          outLines(tableText("/dev/qvsd1 : start=       32, size= 204800, Id= 6, bootable")),
          outLines(commandText("sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk")),
          {O("###     return Exit Failure     ###")}}),
     .status = 1,
     .table = tableText("/dev/qvsd1 : start=       32, size= 204800, Id= 6, bootable"),
     .script = scriptText("sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk"),
     .bootAfter = bootSector()},
};
// Compare no_device_with_size in kRunCases: with nothing at the path, the same table and script
// come out, but no error line is expected. Only a path that exists and refuses to open adds the
// error and status 1.
INSTANTIATE_TEST_SUITE_P(Device, RunTest, testing::ValuesIn(kDeviceCases), caseName);

}  // namespace
