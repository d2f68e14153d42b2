/*
 * Checks how BirdFile loads, reads fields from, refuses and dumps BIRD files. Files come either
 * from the Python maker through MakeBird or are built by hand with Wrap, Body and Record and
 * written into a TempDir. A file that cannot be loaded throws runtime_error "Failed to load bird
 * data" and leaves a line under DEBUG_BirdFile, which LogCapture collects for the tests to search.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

#include "BirdTestSupport.h"
#include "birdfile/BirdFile.h"
#include "display/UpdaterDisplayInterface.h"

using namespace birdtest;

namespace {

// One maker run described by its command-line arguments, followed by the values and the block
// layout it should read back as.
struct RoundTrip {
    const char* name;
    const char* args;
    uint32_t build;
    const char* version;
    uint32_t serial;
    // Null when the file has no INFO block; then even an empty model name does not validate.
    const char* model;
    // (type, flags, address) of every block in file order
    std::vector<std::tuple<int, int, uint32_t>> blocks;
    // Expected result of HasSerialRecord.
    bool generic;
};

TEST(BirdFileLoad, MakerFilesReadBackAsDescribed) {
    const RoundTrip cases[] = {
        {"loader, start address, two firmware images",
         "--build 99528558 --version 2.15.3 --serial 40F5849A --model-name QuadHub --loader 0x20000000:512:3 "
         "--loader-start 0x20000101 --firmware 0:4096 --firmware 0x10000:2048:6",
         99528558,
         "2.15.3",
         0x40F5849A,
         "QuadHub",
         {{0, 3, 0x20000000}, {5, 0, 0}, {4, 0, 0}, {1, 0, 0}, {1, 6, 0x10000}},
         false},
        {"generic image",
         "--build 7 --version 2.14.9 --generic --no-loader --firmware 0x4000:1024",
         7,
         "2.14.9",
         0,
         "Quadrelle",
         {{2, 0, 0}, {4, 0, 0}, {1, 0, 0x4000}},
         true},
        {"without INFO block",
         "--no-info --firmware 0x800:600",
         0,
         "",
         0,
         nullptr,
         {{0, 0, 0x20000000}, {1, 0, 0x800}},
         false},
    };
    TempDir dir;
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "f.bird", images = dir / "img";
        // --images-dir makes the maker also write the plain images, which are compared below with
        // the block contents.
        ASSERT_TRUE(MakeBird(path, std::string(c.args) + " --images-dir " + images));
        ASSERT_TRUE(BirdFile::VerifyFile(path.c_str()));
        BirdFile bird(path.c_str());
        EXPECT_EQ(bird.Path(), path);
        EXPECT_EQ(bird.Signature(), 0x62697264u);
        // Format bytes 1 and 1 read as 0x0101.
        EXPECT_EQ(bird.Version(), 0x0101u);
        ASSERT_EQ(bird.BlockCount(), c.blocks.size());
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const BirdBlock& b = bird.Blocks()[i];
            EXPECT_EQ(b.type, std::get<0>(c.blocks[i])) << i;
            EXPECT_EQ(b.flags, std::get<1>(c.blocks[i])) << i;
            EXPECT_EQ(b.address, std::get<2>(c.blocks[i])) << i;
        }
        EXPECT_EQ(bird.GetBuild(), c.build);
        EXPECT_EQ(bird.GetVersion(), c.version);
        EXPECT_EQ(bird.GetSerialNumber(), c.serial);
        EXPECT_EQ(bird.ValidateModel(c.model ? c.model : ""), c.model != nullptr);
        EXPECT_EQ(bird.HasSerialRecord(), c.generic);
        // Every case's own serial validates, including 0 for files that carry none.
        EXPECT_EQ(bird.ValidateSerialNumber(c.serial), true);

        auto firmware = bird.FindBlocks(BirdFile::FIRMWARE);
        for (size_t i = 0; i < firmware.size(); ++i) {
            Bytes plain = ReadAll(images + "/fw" + std::to_string(i) + ".bin");
            // Block data starts with the 4-byte load address, so the image follows at offset 4.
            ASSERT_EQ(firmware[i].length, plain.size() + 4);
            EXPECT_EQ(0, memcmp(firmware[i].data + 4, plain.data(), plain.size())) << "image " << i;
        }
        auto loaders = bird.FindBlocks(BirdFile::LOADER);
        for (size_t i = 0; i < loaders.size(); ++i) {
            Bytes code = ReadAll(images + "/loader" + std::to_string(i) + ".bin");
            ASSERT_EQ(loaders[i].length, code.size() + 4);
            EXPECT_EQ(0, memcmp(loaders[i].data + 4, code.data(), code.size()));
        }
        if (c.generic) {
            EXPECT_EQ(bird.SerialNumberOffset(), 0x4040u);
            EXPECT_EQ(bird.DescriptorOffset(), 0x4048u);
        }
        // The images folder is reused by the next case, so it is removed first.
        std::system(("rm -rf '" + images + "'").c_str());
    }
}

// Blocks point into the loaded body, so after a move the body pointer must be the same and the
// block data still readable once the source object is gone.
TEST(BirdFileLoad, BlocksStayValidWhenTheFileIsMoved) {
    TempDir dir;
    std::string path = dir / "m.bird";
    ASSERT_TRUE(MakeBird(path, "--build 42"));
    BirdFile target;
    // A default-constructed file has no blocks and reads as build 0.
    EXPECT_EQ(target.BlockCount(), 0u);
    EXPECT_EQ(target.GetBuild(), 0u);
    const uint8_t* body;
    {
        BirdFile loaded(path.c_str());
        body = loaded.Data();
        target = std::move(loaded);
    }
    EXPECT_EQ(target.Data(), body);
    EXPECT_EQ(target.GetBuild(), 42u);
    BirdBlock fw = target.FindBlocks(BirdFile::FIRMWARE).at(0);
    EXPECT_EQ(0, memcmp(fw.data + 4 + 0x100, "QLFWINFO", 8));
}

// Erased-flash padding compresses far better than code does; such a file is still a
// genuine one, up to and including a body of exactly the size cap.
TEST(BirdFileLoad, BodiesThatCompressVeryWellLoadWhole) {
    TempDir dir;
    // 17 bytes: 4 for the count, 5 for the record header, 4 for the load address and 4 for the
    // checksum; 4096 bytes of padding give a DataSize of 4113.
    const uint32_t overhead = 4 + 5 + 4 + 4; // count, record header, load address, checksum
    struct Case {
        const char* name;
        uint32_t padding;
    } cases[] = {
        {"a 4 KiB page of padding", 4096},
        {"a 1 MiB image of padding", 1u << 20},
        {"a body of exactly the cap", BirdFile::kMaxBodySize - overhead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = Wrap(Body({Record(1, AddressedData(0x2000, Bytes(c.padding, 0xFF)))}));
        // file.size() - 6 is the compressed stream after the header; each case must inflate to
        // more than eight times that length.
        ASSERT_GT(uint64_t{c.padding}, (file.size() - 6) * 8) << "fixture must beat the first guess";
        std::string path = dir / "padded.bird";
        WriteAll(path, file);
        BirdFile bird;
        // Assigning from a temporary moves a loaded file into a default-constructed one.
        bird = BirdFile(path.c_str());
        EXPECT_EQ(bird.DataSize(), c.padding + overhead);
        std::vector<BirdBlock> fw = bird.FindBlocks(BirdFile::FIRMWARE);
        ASSERT_EQ(fw.size(), 1u);
        EXPECT_EQ(fw[0].address, 0x2000u);
        ASSERT_EQ(fw[0].length, c.padding + 4);
        EXPECT_EQ(fw[0].data[4], 0xFF);
        EXPECT_EQ(fw[0].data[fw[0].length - 1], 0xFF);
        EXPECT_EQ(bird.Checksum(), 0x600DF00Du);
    }
}

// Only VerifyFile looks at the signature and format bytes; loading accepts a wrong header and
// fails only when the five-byte file has no body at all.
TEST(BirdFileLoad, VerifyLooksOnlyAtTheHeader) {
    TempDir dir;
    Bytes body = Body({Record(1, AddressedData(0, {1, 2, 3, 4}))});
    struct Case {
        const char* name;
        Bytes file;
        bool verifies;
        bool loads;
    } cases[] = {
        {"good header", Wrap(body), true, true},
        {"zero format byte 4", Wrap(body, {'b', 'i', 'r', 'd', 0, 1}), false, true},
        {"zero format byte 5", Wrap(body, {'b', 'i', 'r', 'd', 1, 0}), false, true},
        {"other signature", Wrap(body, {'b', 'y', 'r', 'd', 1, 1}), false, true},
        {"five bytes", {'b', 'i', 'r', 'd', 1}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(dir / "v.bird", c.file);
        EXPECT_EQ(BirdFile::VerifyFile((dir / "v.bird").c_str()), c.verifies);
        // Any exception other than runtime_error fails this check.
        EXPECT_NO_THROW({
            try {
                BirdFile loaded((dir / "v.bird").c_str());
                EXPECT_TRUE(c.loads);
            } catch (const std::runtime_error& e) {
                EXPECT_FALSE(c.loads);
                EXPECT_STREQ(e.what(), "Failed to load bird data");
            }
        });
    }
    // VerifyFile on a missing path logs the path it could not open.
    LogCapture log(DEBUG_BirdFile);
    EXPECT_FALSE(BirdFile::VerifyFile((dir / "missing.bird").c_str()));
    EXPECT_NE(log.Text().find("BIRDFILE: Error - cannot open bird file: '" + (dir / "missing.bird") + "'"),
              std::string::npos);
}

// Each file holds a second INFO block with different values; every expectation matches the first
// one, so only the first INFO block is read. Leading spaces are skipped ("  12345" gives 12345),
// the version stops at a space, the serial is hex read up to the first non-hex character ("12G4"
// gives 0x12), and the model test is a prefix test.
TEST(BirdFileLoad, InfoFieldsAreReadAsTheirWriterMeantThem) {
    TempDir dir;
    struct Case {
        const char* name;
        Bytes info;
        uint32_t build;
        std::string version;
        uint32_t serial;
        const char* model;
        bool matches;
    } cases[] = {
        {"padded build, version with trailing text", Info("  12345", "1.2.3 beta", "40f5849a", "ABCD"), 12345,
         "1.2.3", 0x40F5849A, "AB", true},
        {"model is a prefix test", Info("1", "1", "1", "ABCD"), 1, "1", 1, "ABCDE", false},
        {"empty model matches any", Info("1", "1", "1", "ABCD"), 1, "1", 1, "", true},
        {"serial stops at a non-hex character", Info("1", "1", "12G4", "X"), 1, "1", 0x12, "X", true},
        {"eight non-hex characters give 0", Info("x", "", "zzzzzzzz", "X"), 0, "", 0, "X", true},
        {"16th build byte does not count", Info("123456789012345", "123456789012345", "0", "M"),
         static_cast<uint32_t>(123456789012345ull), "123456789012345", 0, "M", true},
        {"INFO block shorter than its fields",
         Bytes{'9', '9', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '2', '.', '1'},
         99, "2.1", 0, "M", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes second = Info("777", "9.9.9", "FFFFFFFF", "OTHER");
        WriteAll(dir / "i.bird", Wrap(Body({Record(4, c.info), Record(4, second)})));
        BirdFile bird((dir / "i.bird").c_str());
        EXPECT_EQ(bird.GetBuild(), c.build);
        EXPECT_EQ(bird.GetVersion(), c.version);
        EXPECT_EQ(bird.GetSerialNumber(), c.serial);
        EXPECT_EQ(bird.ValidateModel(c.model), c.matches);
        EXPECT_TRUE(bird.ValidateSerialNumber(c.serial));
    }
}

// Every damaged input ends in a refusal or a load with a logged mismatch, never a read outside the data.
TEST(BirdFileLoad, DamagedFilesAreRefusedWithALogLine) {
    TempDir dir;
    std::string good = dir / "good.bird";
    ASSERT_TRUE(MakeBird(good, "--firmware 0:8192"));
    Bytes whole = ReadAll(good);
    Bytes half(whole.begin(), whole.begin() + whole.size() / 2);
    Bytes fw = Record(1, AddressedData(0x100, Bytes(16, 0xAB)));
    Bytes runsPast = Record(1, AddressedData(0x100, Bytes(16, 0xAB)));
    // Byte 4 is the low byte of the big-endian length; 40 is claimed where only 20 bytes (4
    // address plus 16 data) follow.
    runsPast[4] = 40; // claims 40 bytes, 20 follow
    Bytes intoChecksum = fw;
    // 23 is 20 real bytes plus the first 3 bytes of the checksum.
    intoChecksum[4] = 23; // its last 3 bytes would be the checksum's first
    // Highly compressible, so most of the body stays inside zlib's window when cut.
    Bytes paddedFile = Wrap(Body({Record(1, AddressedData(0x100, Bytes(100000, 0xFF)))}));
    Bytes notZlib{'b', 'i', 'r', 'd', 1, 1, 'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'};
    // A directory with a .bird name must be reported like a missing file.
    mkdir((dir / "folder.bird").c_str(), 0755);

    struct Case {
        const char* name;
        std::string path; // empty: write `file` to a fresh path
        Bytes file;
        bool loads;
        const char* logged;
    } cases[] = {
        {"missing file", dir / "nowhere.bird", {}, false, "BIRDFILE: BIRD file not found"},
        {"directory in place of the file", dir / "folder.bird", {}, false, "BIRDFILE: BIRD file not found"},
        {"empty file", "", {}, false, "too short for a bird file"},
        {"shorter than the header", "", {'b', 'i', 'r'}, false, "too short for a bird file"},
        {"header only", "", {'b', 'i', 'r', 'd', 1, 1}, false, "decompressing bird file."},
        {"truncated file", "", half, false, "decompressing bird file."},
        {"body is not zlib", "", notZlib, false, "BIRDFILE: Error (-3) decompressing bird file."},
        {"inflates past the body size cap", "", Wrap(Bytes(uint64_t{BirdFile::kMaxBodySize} + 1, 0)), false,
         "BIRDFILE: Error (-5) decompressing bird file."},
        {"stream cut before its end", "", Bytes(paddedFile.begin(), paddedFile.end() - 5), false,
         "BIRDFILE: Error (-3) decompressing bird file."},
        {"body too short for its block count", "", Wrap({0, 0}), false, "holds no block count"},
        {"block runs past the body", "", Wrap(Body({fw, runsPast})), false, "claims 40 bytes, only"},
        {"firmware block without a load address", "", Wrap(Body({Record(1, {1, 2})})), false,
         "has no load address"},
        {"fewer blocks than reported", "", Wrap(Body({fw}, 3)), true,
         "BIRDFILE: Block parsing mismatch in number of blocks. (1 != 3)"},
        // The checksum and what follows it read as one more record, which cannot fit.
        {"bytes after the checksum", "", Wrap(Body({fw}, -1, {9, 9})), false, "only 1 left in the data"},
        {"last block runs into the checksum", "", Wrap(Body({fw, intoChecksum})), false,
         "no room for the file checksum"},
        {"no room left for the checksum", "", Wrap(Bytes{0, 0, 0, 1, 1, 0, 0, 0, 4, 0, 0, 0, 0}), false,
         "no room for the file checksum"},
        {"serial offsets block shorter than its fields", "", Wrap(Body({Record(2, {0, 0, 0, 8, 0, 0}), fw})),
         true, "serial offsets block holds 6 bytes"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.path;
        if (path.empty()) {
            path = dir / ("bad" + std::to_string(n++) + ".bird");
            WriteAll(path, c.file);
        }
        LogCapture log(DEBUG_BirdFile);
        BirdFile bird;
        bool loaded = false;
        try {
            BirdFile f(path.c_str());
            loaded = true;
            bird = std::move(f);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to load bird data");
        }
        EXPECT_EQ(loaded, c.loads);
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
        // In every file that loads, each block must lie inside Data() through Data() + DataSize().
        if (loaded) {
            for (const BirdBlock& b : bird.Blocks()) {
                EXPECT_GE(b.data, bird.Data());
                EXPECT_LE(b.data + b.length, bird.Data() + bird.DataSize());
            }
        }
    }
}

// A six-byte serial offsets block still counts as a serial record, but its offset reads as 0 and
// the serial cannot be replaced.
TEST(BirdFileLoad, ShortSerialOffsetsMakeTheFileUnpatchable) {
    TempDir dir;
    Bytes fw = Record(1, AddressedData(0x100, Bytes(64, 0)));
    WriteAll(dir / "s.bird", Wrap(Body({Record(2, {0, 0, 1, 8, 0, 0}), fw})));
    BirdFile bird((dir / "s.bird").c_str());
    EXPECT_TRUE(bird.HasSerialRecord());
    EXPECT_EQ(bird.SerialNumberOffset(), 0u);
    EXPECT_FALSE(bird.ReplaceSerialNumber(0x1234ABCD));
}

namespace {
// Shows information lines on standard output, as the console does.
struct ConsoleLines : UpdaterDisplayInterface {
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    // Information lines go to stdout so CaptureStdout can collect the dump.
    void info_message(const char* text) override { printf("%s\n", text); }
    void error_message(const char* text) override { fprintf(stderr, "%s\n", text); }
};
} // namespace

// The dump prints a heading, a six-digit offset, the bytes in hex, then the same bytes as text
// with non-printable ones shown as spaces, so 'A', 0, 'B' gives "A B". Asking for LOADER, of which
// the file has none, prints only the heading.
TEST(BirdFileDump, PrintsOffsetsHexAndPrintableText) {
    ConsoleLines console;
    TempDir dir;
    WriteAll(dir / "d.bird", Wrap(Body({Record(3, {'A', 0, 'B'}), Record(1, AddressedData(0, {}))})));
    BirdFile bird((dir / "d.bird").c_str());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(bird.DumpBlocks(static_cast<BirdFile::BLOCK_TYPE>(3), console));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "BIRDFILE: BLOCK DUMP [" + (dir / "d.bird") + "]\n \r\n000000: 41 00 42  A B\n\n");
    testing::internal::CaptureStdout();
    bird.DumpBlocks(BirdFile::LOADER, console);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "BIRDFILE: BLOCK DUMP [" + (dir / "d.bird") + "]\n\n");
}

// 51 bytes give a full row of 50, then a new row labelled 000050: offsets are in decimal, since 50
// in hex would read 000032.
TEST(BirdFileDump, BreaksLinesEveryFiftyBytes) {
    ConsoleLines console;
    TempDir dir;
    WriteAll(dir / "d.bird", Wrap(Body({Record(3, Bytes(51, 'z'))})));
    BirdFile bird((dir / "d.bird").c_str());
    testing::internal::CaptureStdout();
    bird.DumpBlocks(static_cast<BirdFile::BLOCK_TYPE>(3), console);
    std::string out = testing::internal::GetCapturedStdout();
    std::string row;
    for (int i = 0; i < 50; ++i)
        row += "7A ";
    EXPECT_NE(out.find("000000: " + row + " " + std::string(50, 'z') + "\r\n000050: 7A  z\n"),
              std::string::npos)
        << out;
}

} // namespace
