/*
 * Checks the BirdFile operations that rewrite block contents: serial number patching, the vector
 * checksum, descrambling with a key, and the data pattern search. Each test either builds a file
 * with the maker tool or assembles one from records, opens it with BirdFile, runs one operation,
 * and compares the block bytes with what is expected. In these tests, type 1 records come back
 * from FindBlocks(FIRMWARE), type 0 records from LOADER, and a type 2 record carries the serial
 * word and descriptor addresses. ImageOf is the common view of a block: its data without the
 * leading 4-byte load address.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "BirdTestSupport.h"
#include "birdfile/BirdFile.h"

using namespace birdtest;

namespace {

// Byte i holds 0x40 + i, so a byte's value shows its offset; Image(16) is 40 41 … 4F. Values stay
// distinct only up to n = 192, after which the cast wraps.
Bytes Image(size_t n) {
    Bytes image(n);
    for (size_t i = 0; i < n; ++i)
        image[i] = static_cast<uint8_t>(0x40 + i);
    return image;
}

// The body of a type 2 record: the serial word address s, then the descriptor string address d,
// both big-endian. A zero address means none, as the "no addresses" case below relies on.
Bytes SerialOffsets(uint32_t s, uint32_t d) {
    Bytes b;
    PutBE32(b, s);
    PutBE32(b, d);
    return b;
}

// Block data starts with the 4-byte load address (the DataPattern test finds image byte 1 at data
// offset 5), so the image is everything after it.
Bytes ImageOf(const BirdBlock& block) {
    return Bytes(block.data + 4, block.data + block.length);
}

TEST(SerialPatching, GenericMakerImageGetsWordAndStringAndNothingElse) {
    TempDir dir;
    std::string path = dir / "g.bird";
    // The maker also writes the plain firmware images into img, which gives an unpatched reference
    // to diff against.
    ASSERT_TRUE(MakeBird(path, "--generic --firmware 0x4000:2048 --images-dir " + (dir / "img")));
    Bytes plain = ReadAll(dir / "img/fw0.bin");
    BirdFile bird(path.c_str());
    LogCapture log(DEBUG_BirdFile);
    ASSERT_TRUE(bird.ReplaceSerialNumber(0x1234ABCD));
    EXPECT_NE(log.Text().find("BIRDFILE: updating serial number from FFFFFFFF ==> 1234ABCD"),
              std::string::npos);

    Bytes image = ImageOf(bird.FindBlocks(BirdFile::FIRMWARE).at(0));
    // Both offsets are absolute addresses, so subtracting the load address 0x4000 turns them into
    // image offsets.
    const size_t s = bird.SerialNumberOffset() - 0x4000, d = bird.DescriptorOffset() - 0x4000;
    // The word is stored little-endian: 0x1234ABCD becomes CD AB 34 12.
    EXPECT_EQ(Bytes(image.begin() + s, image.begin() + s + 4), (Bytes{0xCD, 0xAB, 0x34, 0x12}));
    const char* text = "1234ABCD";
    // The hex text goes into every other byte, at d, d+2, … d+14, so it spans 16 bytes while the
    // odd bytes keep their plain values.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(image[d + 2 * i], text[i]) << i;
        EXPECT_EQ(image[d + 2 * i + 1], plain[d + 2 * i + 1]) << "byte between the characters " << i;
    }
    // Anything outside those 4 + 8 patched bytes must match the plain image byte for byte.
    for (size_t i = 0; i < image.size(); ++i) {
        bool patched = (i >= s && i < s + 4) || (i >= d && i < d + 16 && (i - d) % 2 == 0);
        if (!patched) {
            ASSERT_EQ(image[i], plain[i]) << "image byte " << i;
        }
    }
}

TEST(SerialPatching, WritesOnlyInsideTheImage) {
    const uint32_t A = 0x1000;
    const Bytes original = Image(32);
    // The image is 32 bytes at A, so a word fits at A…A+28 and the 16-byte string fits at A…A+16.
    // Near 4 GiB, 0xFFFFFFFE + 4 wraps to 2 in 32 bits, which a naive end check would place before
    // 0x10 + 32. The last case reaches past 2^32, yet the word at 0xFFFFFFFC is image offset 12
    // and must still be accepted. A refusal must leave every byte alone, even the half that would
    // fit.
    struct Case {
        const char* name;
        uint32_t address; // load address of the block
        uint32_t s, d;
        bool result;
        int wordAt;   // image offset of the written word, -1 none
        int stringAt; // image offset of the written string, -1 none
    } cases[] = {
        {"word at the load address", A, A, 0, true, 0, -1},
        {"word ending exactly at the image end", A, A + 28, 0, true, 28, -1},
        {"word one byte past the end is refused", A, A + 29, 0, false, -1, -1},
        {"word below the image is refused", A, A - 2, 0, false, -1, -1},
        {"string filling the image end", A, 0, A + 16, true, -1, 16},
        {"string crossing the image end", A, 0, A + 17, false, -1, -1},
        {"no addresses", A, 0, 0, false, -1, -1},
        {"address near 4 GiB does not wrap into the image", 0x10, 0xFFFFFFFE, 0xFFFFFFF8, false, -1, -1},
        {"word inside, string outside: refused whole", A, A, A + 17, false, -1, -1},
        {"image ending past 4 GiB", 0xFFFFFFF0, 0xFFFFFFFC, 0, true, 12, -1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites and reopens the file, so no case sees patches left by an earlier one.
        WriteAll(dir / "p.bird", Wrap(Body({Record(2, SerialOffsets(c.s, c.d)),
                                            Record(1, AddressedData(c.address, original))})));
        BirdFile bird((dir / "p.bird").c_str());
        EXPECT_EQ(bird.ReplaceSerialNumber(0x1234ABCD), c.result);
        Bytes expected = original;
        if (c.wordAt >= 0) memcpy(&expected[c.wordAt], "\xCD\xAB\x34\x12", 4);
        if (c.stringAt >= 0)
            for (int i = 0; i < 8; ++i)
                expected[c.stringAt + 2 * i] = "1234ABCD"[i];
        EXPECT_EQ(ImageOf(bird.FindBlocks(BirdFile::FIRMWARE).at(0)), expected);
    }
}

// Two firmware blocks and one loader block all load at 0x100. The serial address 0x104 is image
// offset 4, which is data offset 8 once the 4 address bytes are counted.
TEST(SerialPatching, EveryCoveringBlockIsPatchedAndNoFirmwareMeansFailure) {
    TempDir dir;
    WriteAll(
        dir / "two.bird",
        Wrap(Body({Record(2, SerialOffsets(0x104, 0)), Record(1, AddressedData(0x100, Image(16))),
                   Record(0, AddressedData(0x100, Image(16))), Record(1, AddressedData(0x100, Image(16)))})));
    BirdFile two((dir / "two.bird").c_str());
    ASSERT_TRUE(two.ReplaceSerialNumber(0xA1B2C3D4));
    for (const BirdBlock& b : two.FindBlocks(BirdFile::FIRMWARE))
        EXPECT_EQ(LE32(b.data + 8), 0xA1B2C3D4u);
    // Image byte 4 of Image(16) is 0x44, so the loader block is still unpatched.
    EXPECT_EQ(two.FindBlocks(BirdFile::LOADER).at(0).data[8], 0x44) << "loader blocks are never patched";

    // Only a loader block covers the addresses here, so there is nothing to patch and the call
    // must fail.
    WriteAll(dir / "none.bird", Wrap(Body({Record(2, SerialOffsets(0x104, 0x110)),
                                           Record(0, AddressedData(0x100, Image(64)))})));
    BirdFile none((dir / "none.bird").c_str());
    EXPECT_FALSE(none.ReplaceSerialNumber(1));
}

// The table holds the words 1…8 little-endian, 32 bytes in all, and word seven sits at image
// offset 28. The expected 0xFFFFFFEA is 2^32 − 22; for comparison, 1+2+3+4+5+7 is 22. The block at
// 0x200 keeps 8, and so does the 31-byte block, whose word seven is incomplete.
TEST(VectorChecksum, WordSevenBalancesTheTableOfImagesAtAddressZero) {
    Bytes table;
    for (uint32_t w = 1; w <= 8; ++w)
        for (int i = 0; i < 4; ++i)
            table.push_back(static_cast<uint8_t>(w >> (8 * i)));
    TempDir dir;
    WriteAll(dir / "v.bird",
             Wrap(Body({Record(1, AddressedData(0, table)), Record(1, AddressedData(0x200, table)),
                        Record(1, AddressedData(0, Bytes(table.begin(), table.begin() + 31)))})));
    BirdFile bird((dir / "v.bird").c_str());
    EXPECT_TRUE(bird.ReplaceVectorChecksum());
    auto fw = bird.FindBlocks(BirdFile::FIRMWARE);
    EXPECT_EQ(LE32(fw[0].data + 4 + 28), 0xFFFFFFEAu);
    EXPECT_EQ(LE32(fw[1].data + 4 + 28), 8u) << "image at another address";
    EXPECT_EQ(fw[2].data[4 + 28], 8u) << "image shorter than the table";
}

TEST(Descrambling, RightKeyRestoresTheMakersPlainImages) {
    TempDir dir;
    std::string path = dir / "s.bird";
    // Two firmware images, 1000 and 777 bytes, so the second block exercises a restart of the key
    // stream at a different length.
    ASSERT_TRUE(MakeBird(path, "--scramble-key 0x01234567,0x89ABCDEF,0xDEADBEEF,0x0BADF00D --firmware 0:1000 "
                               "--firmware 0x8000:777 --images-dir " +
                                   (dir / "img")));
    const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x0BADF00D};
    BirdFile bird(path.c_str());
    Bytes loaderBefore = ImageOf(bird.FindBlocks(BirdFile::LOADER).at(0));
    // Before decoding, the stored image must differ from the plain one, or the check after
    // decoding would prove nothing.
    EXPECT_NE(ImageOf(bird.FindBlocks(BirdFile::FIRMWARE).at(0)), ReadAll(dir / "img/fw0.bin"));
    EXPECT_TRUE(bird.DecodeFirmwareBlocks(key));
    auto fw = bird.FindBlocks(BirdFile::FIRMWARE);
    EXPECT_EQ(ImageOf(fw[0]), ReadAll(dir / "img/fw0.bin"));
    EXPECT_EQ(ImageOf(fw[1]), ReadAll(dir / "img/fw1.bin")) << "the key stream restarts with each block";
    EXPECT_EQ(fw[1].address, 0x8000u) << "the load address is not scrambled";
    EXPECT_EQ(ImageOf(bird.FindBlocks(BirdFile::LOADER).at(0)), loaderBefore);

    BirdFile wrong(path.c_str());
    // Only the last key word differs, by one, and that alone must spoil the output; the return
    // value is ignored on purpose.
    const uint32_t other[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x0BADF00E};
    wrong.DecodeFirmwareBlocks(other);
    EXPECT_NE(ImageOf(wrong.FindBlocks(BirdFile::FIRMWARE).at(0)), ReadAll(dir / "img/fw0.bin"));
}

TEST(DataPattern, SearchCoversTheBlockDataExceptItsLastBytes) {
    TempDir dir;
    // Block data: address 00 00 01 00, then 40 41 42 ... 4F.
    WriteAll(dir / "d.bird", Wrap(Body({Record(1, AddressedData(0x100, Image(16))),
                                        Record(0, AddressedData(0, {0x77, 0x78, 0x79, 0x7A, 0x7B}))})));
    BirdFile bird((dir / "d.bird").c_str());
    struct Case {
        const char* name;
        Bytes pattern;
        bool found;
    } cases[] = {
        {"inside the image", {0x44, 0x45, 0x46}, true},
        {"in the address bytes", {0x00, 0x00, 0x01}, true},
        {"only as the very last bytes", {0x4E, 0x4F}, false},
        {"only in a loader block", {0x77, 0x78}, false},
        {"absent", {0x99}, false},
        {"empty pattern", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bird.ValidateData(c.pattern.data(), static_cast<uint32_t>(c.pattern.size())), c.found);
    }
    LogCapture log(DEBUG_BirdFile);
    // 0x41 is image byte 1, which is data offset 4 + 1 = 5, as the log line shows.
    bird.ValidateData(Bytes{0x41}.data(), 1);
    EXPECT_NE(log.Text().find("Found data at 5\n"), std::string::npos);
}

} // namespace
