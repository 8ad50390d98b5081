#include "plan_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// A record as a successful run on a 255/63 disk writes it.
const std::string kTypical =
    "dravelin-plan=1\n"
    "geometry_heads=255\n"
    "geometry_sectors=63\n"
    "geometry_source=kernel\n"
    "partition1_start=63\n"
    "partition1_size=4096512\n"
    "partition1_type=36\n"
    "boot_patched=yes\n"
    "boot_sectors_per_track=63\n"
    "boot_heads=255\n"
    "boot_hidden_sectors=63\n"
    "table_bytes=183\n"
    "table_sha256=" +
    kDigestA +
    "\n"
    "script_bytes=63\n"
    "script_sha256=" +
    kDigestB +
    "\n"
    "image_bytes=missing\n"
    "image_sha256=missing\n"
    "end\n";

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256Hex("abc", 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const FileDigest digest = digestOf(std::string("abc"));
    EXPECT_TRUE(digest.bPresent);
    EXPECT_EQ(digest.nBytes, 3U);
}

TEST(PlanRecord, ReadsWhatItWrites) {
    PlanRecord record;
    std::string sWhy;
    ASSERT_TRUE(parsePlanRecord(kTypical, record, sWhy)) << sWhy;
    EXPECT_EQ(record.nHeads, 255);
    EXPECT_EQ(record.nSectorsPerTrack, 63);
    EXPECT_EQ(record.sSource, "kernel");
    EXPECT_EQ(record.lStart, 63);
    EXPECT_EQ(record.lSize, 4096512);
    EXPECT_EQ(record.cType, '6');
    EXPECT_TRUE(record.bBootPatched);
    EXPECT_EQ(record.nBootHeads, 255U);
    EXPECT_EQ(record.table.nBytes, 183U);
    EXPECT_EQ(record.script.sSha256, kDigestB);
    EXPECT_FALSE(record.image.bPresent);
    EXPECT_EQ(planRecordText(record), kTypical);
}

TEST(PlanRecord, TypeByteAboveSeventyIsHex) {
    std::string sText = kTypical;
    sText.replace(sText.find("partition1_type=36"), 18, "partition1_type=e4");
    PlanRecord record;
    std::string sWhy;
    ASSERT_TRUE(parsePlanRecord(sText, record, sWhy)) << sWhy;
    EXPECT_EQ(record.cType, 0xe4);
    EXPECT_EQ(planRecordText(record), sText);
}

// An EDD source is any name of lowercase letters, digits and "_" after
// "edd:", as sysfs names its entries.
TEST(PlanRecord, ReadsEddSourcesOfEveryLetterAndDigit) {
    for (const char* pSource : {"edd:int13_dev80", "edd:a", "edd:z", "edd:0", "edd:9", "edd:_"}) {
        SCOPED_TRACE(pSource);
        std::string sText = kTypical;
        sText.replace(sText.find("kernel"), 6, pSource);
        PlanRecord record;
        std::string sWhy;
        ASSERT_TRUE(parsePlanRecord(sText, record, sWhy)) << sWhy;
        EXPECT_EQ(record.sSource, pSource);
    }
}

struct Broken {
    const char* pName;
    std::string sFrom;
    std::string sTo;
};

class PlanRecordRefuses : public testing::TestWithParam<Broken> {};

TEST_P(PlanRecordRefuses, AnythingElse) {
    std::string sText = kTypical;
    const Broken& broken = GetParam();
    if (broken.sFrom.empty()) {
        sText += broken.sTo;
    } else {
        const size_t nAt = sText.find(broken.sFrom);
        ASSERT_NE(nAt, std::string::npos) << broken.sFrom;
        sText.replace(nAt, broken.sFrom.size(), broken.sTo);
    }
    PlanRecord record;
    record.nHeads = 7;
    std::string sWhy;
    EXPECT_FALSE(parsePlanRecord(sText, record, sWhy)) << sText;
    EXPECT_FALSE(sWhy.empty());
    EXPECT_EQ(record.nHeads, 7) << "a refused record leaves the result alone";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanRecordRefuses,
    testing::Values(
        Broken{"Version2", "dravelin-plan=1", "dravelin-plan=2"},
        Broken{"HeadsTooMany", "geometry_heads=255", "geometry_heads=256"},
        Broken{"HeadsSigned", "geometry_heads=255", "geometry_heads=-1"},
        Broken{"LeadingZero", "geometry_sectors=63", "geometry_sectors=063"},
        Broken{"UnknownSource", "geometry_source=kernel", "geometry_source=guess"},
        Broken{"AssumedIsNoMoreASource", "geometry_source=kernel", "geometry_source=assumed"},
        Broken{"EddSourceWithBlank", "geometry_source=kernel", "geometry_source=edd:int13 dev80"},
        Broken{"SizePast32Bits", "partition1_size=4096512", "partition1_size=2147483648"},
        Broken{"TypeOneDigit", "partition1_type=36", "partition1_type=6"},
        Broken{"TypeUpperHex", "partition1_type=36", "partition1_type=3A"},
        Broken{"PatchedMaybe", "boot_patched=yes", "boot_patched=maybe"},
        Broken{"ShortDigest", kDigestA, std::string(63, 'a')},
        Broken{"UpperDigest", kDigestA, std::string(64, 'A')},
        Broken{"BytesMissingDigestNot", "image_sha256=missing", "image_sha256=" + kDigestA},
        Broken{"KeysSwapped", "table_bytes=183\ntable_sha256=" + kDigestA,
               "table_sha256=" + kDigestA + "\ntable_bytes=183"},
        Broken{"NoEnd", "end\n", ""}, Broken{"EndWithoutLineEnd", "end\n", "end"},
        Broken{"TextAfterEnd", "", "more\n"},
        Broken{"CarriageReturn", "geometry_heads=255\n", "geometry_heads=255\r\n"}),
    [](const testing::TestParamInfo<Broken>& info) { return std::string(info.param.pName); });

TEST(PlanRecord, RefusesALongFile) {
    PlanRecord record;
    std::string sWhy;
    EXPECT_FALSE(parsePlanRecord(kTypical + std::string(PLAN_RECORD_MAX, '\n'), record, sWhy));
}

}  // namespace
