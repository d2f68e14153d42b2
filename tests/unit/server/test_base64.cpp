/*
 * Checks the base64 encoder and decoder through two helpers that take ownership of the buffers
 * they return and turn them into strings, so every case compares plain text. Known pairs are
 * checked both ways, random data of every length up to 299 must round-trip, and the decoder must
 * refuse text whose length is no multiple of four, any character outside the alphabet, and fill
 * anywhere but the end of the last group.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "server/base64.h"

namespace {

// Lets unique_ptr release the returned buffers with std::free instead of delete.
struct Freed {
    void operator()(void* p) const { std::free(p); }
};

// The decoded bytes as a string, or "<null>" when the decoder refused the text.
std::string decode(const std::string& text) {
    // Starts far from any real length, so an empty decode only passes if the decoder itself writes
    // 0 into n.
    size_t n = 12345;
    std::unique_ptr<unsigned char, Freed> out(base64_decode(text.data(), text.size(), &n));
    if (!out) return "<null>";
    // Reading out[n] requires the decoder to allocate one byte past the data.
    EXPECT_EQ(out.get()[n], 0) << "decoded data must be followed by a zero byte";
    return std::string(reinterpret_cast<char*>(out.get()), n);
}

std::string encode(const std::string& data) {
    size_t n = 0;
    std::unique_ptr<char, Freed> out(base64_encode(data.data(), data.size(), &n));
    EXPECT_EQ(out.get()[n], '\0');
    return std::string(out.get(), n);
}

} // namespace

TEST(Base64, KnownVectorsDecodeAndEncode) {
    const struct {
        const char* plain;
        const char* coded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"\xff\xfe\xfd", "//79"},
                 {"\xfb\xef", "++8="}};
    // The empty pair also requires empty text to decode to a non-null buffer, since "<null>" would
    // not equal "".
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.coded), c.plain) << c.coded;
        EXPECT_EQ(encode(c.plain), c.coded) << c.coded;
    }
}

TEST(Base64, EveryLengthAndByteValueRoundTrips) {
    std::mt19937 rng(7);
    // Lengths 0 to 299 hit every remainder modulo 3, so no fill, one '=' and two '=' are all
    // encoded and decoded; the fixed seed keeps failures repeatable.
    for (size_t length = 0; length < 300; ++length) {
        std::string data(length, '\0');
        for (auto& ch : data)
            ch = static_cast<char>(rng());
        ASSERT_EQ(decode(encode(data)), data) << "length " << length;
    }
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    EXPECT_EQ(decode(encode(all)), all);
}

TEST(Base64, TextWhoseLengthIsNoMultipleOfFourIsRefused) {
    for (const char* text : {"Z", "Zm", "Zm9", "Zm9vY", "Zm9vYg=", "Zm9vYg==\n", "Zm9v\r"})
        EXPECT_EQ(decode(text), "<null>") << text;
}

TEST(Base64, CharacterOutsideTheAlphabetIsRefusedWhereverItStands) {
    // A damaged reply must never turn into bytes of a firmware file.
    const std::string good = encode("firmware image bytes, 36 of them...");
    ASSERT_EQ(good.size() % 4, 0u);
    for (char bad : {'*', '-', '_', ' ', '\n', '\r', '.', '\0', '\x80', '\xff', '='}) {
        for (size_t at = 0; at < good.size(); ++at) {
            std::string text = good;
            text[at] = bad;
            // A group may end in one or two '=', so those two positions are skipped for '=';
            // everywhere else '=' must be refused.
            if (bad == '=' && at >= good.size() - 2) continue; // fill at the end is legal
            EXPECT_EQ(decode(text), "<null>") << "character " << int(bad) << " at " << at;
        }
    }
}

TEST(Base64, FillOnlyAtTheEndOfTheLastGroup) {
    const struct {
        const char* text;
        const char* plain;
    } cases[] = {
        {"Zg==Zm9v", "<null>"}, // fill inside the text
        {"Zm=v", "<null>"},     // fill followed by data
        {"Z===", "<null>"},     // three fill characters
        {"====", "<null>"},     {"=Zm9", "<null>"}, {"Zg==", "f"}, {"Zm8=", "fo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.text), c.plain) << c.text;
}

// A null pointer with length 4 must give null back.
TEST(Base64, NullTextIsRefusedUnlessEmpty) {
    size_t n = 0;
    EXPECT_EQ(base64_decode(nullptr, 4, &n), nullptr);
}
